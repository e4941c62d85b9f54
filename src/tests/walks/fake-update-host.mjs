// A stand-in for the update host on 127.0.0.1 over HTTPS with a certificate of a test CA made
// here: the manifest at /latest.json and the package at /velto, signed in minisign's format
// with a key made here, as the offered version. The manifest's answer can be held, and the
// package is sent in slices with a pause between them, so a page sees the download rise.
//   const host = await startFakeUpdateHost(dir); host.offer({ version, package, badSignature });
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";

const b64 = (buf) => Buffer.from(buf).toString("base64");

function makeCertificates(dir) {
  const f = (name) => join(dir, name);
  const ssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
  writeFileSync(f("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=Walk Test CA", "-keyout", f("ca.key"), "-out", f("ca.pem"));
  ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", f("server.key"), "-out", f("server.csr"));
  ssl("x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", f("server.ext"), "-out", f("server.pem"));
  return { caFile: f("ca.pem"), key: f("server.key"), cert: f("server.pem") };
}

function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const id = randomBytes(8);
  const pk = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const keyLine = b64(Buffer.concat([Buffer.from("Ed"), id, pk]));
  return {
    setting: b64(`untrusted comment: minisign public key\n${keyLine}\n`),
    // The .sig text of a prehashed ("ED", BLAKE2b-512) signature; its signed comment names the
    // version and the file it was made for.
    sign(data, version, file = "velto") {
      const comment = `timestamp:1700000000\tfile:${file}\tversion:${version}`;
      const signature = sign(null, createHash("blake2b512").update(data).digest(), privateKey);
      const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), privateKey);
      return (
        "untrusted comment: signature from minisign secret key\n" +
        `${b64(Buffer.concat([Buffer.from("ED"), id, signature]))}\ntrusted comment: ${comment}\n${b64(global)}\n`
      );
    },
  };
}

export async function startFakeUpdateHost(dir, { sliceBytes = 16 * 1024, slicePauseMs = 120 } = {}) {
  const tls = makeCertificates(dir);
  const key = minisignKey();
  let offered = { version: "0.0.1", package: Buffer.alloc(0), badSignature: false };
  let held = null; // a promise the manifest's answers wait on
  let release = () => {};
  const requests = [];
  const server = createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, async (req, res) => {
    requests.push(req.url);
    if (req.url === "/latest.json") {
      if (held) await held;
      const signed = offered.badSignature ? Buffer.concat([offered.package, Buffer.from("x")]) : offered.package;
      const manifest = {
        version: offered.version,
        notes: "Fixes.",
        pub_date: "2026-01-01T00:00:00Z",
        platforms: { "linux-x86_64": { url: `${host.url}/velto`, signature: b64(key.sign(signed, offered.version)) } },
      };
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(manifest));
      return;
    }
    if (req.url === "/velto") {
      const body = offered.package;
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length });
      for (let at = 0; at < body.length; at += sliceBytes) {
        if (at > 0) await new Promise((r) => setTimeout(r, slicePauseMs));
        res.write(body.subarray(at, at + sliceBytes));
      }
      res.end();
      return;
    }
    res.writeHead(404).end("not found");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const host = {
    url: `https://127.0.0.1:${server.address().port}`,
    env: {},
    requests,
    manifestAsks: () => requests.filter((u) => u === "/latest.json").length,
    packageBytes: () => offered.package,
    offer(o) {
      offered = { ...offered, ...o };
    },
    // Manifest answers wait until release().
    hold() {
      held = new Promise((r) => (release = r));
    },
    release() {
      held = null;
      release();
    },
    close: () => new Promise((r) => server.close(r)),
  };
  host.env = { VELTO_UPDATE_ENDPOINT: `${host.url}/latest.json`, VELTO_UPDATE_PUBKEY: key.setting, VELTO_UPDATE_CA_FILE: tls.caFile };
  return host;
}
