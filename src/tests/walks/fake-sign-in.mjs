// A stand-in for the hosted sign-in service on 127.0.0.1: e-mail codes, an authorize address
// that redirects to the loopback with code and state (or error), the PKCE exchange with its
// S256 check, refresh, logout, user, and the "feature_suggestions" insert. Tokens are
// JWT-shaped (exp, sub, email, app_metadata.provider) so the client's own checks pass.
//   const svc = await startFakeSignIn(); svc.url; svc.lastCode(email); await svc.close();
import { createHash, randomBytes, randomUUID } from "node:crypto";
import { createServer } from "node:http";

const b64url = (buf) => Buffer.from(buf).toString("base64url");

export async function startFakeSignIn({ code = "123456", lifetimeSecs = 3600 } = {}) {
  const codes = new Map(); // email -> code
  const refresh = new Map(); // refresh token -> user
  const grants = new Map(); // auth code -> { user, challenge }
  const users = new Map(); // email -> user
  const suggestions = [];
  const requests = [];

  const userFor = (email, provider) => {
    let u = users.get(email);
    if (!u) {
      u = { id: randomUUID(), aud: "authenticated", role: "authenticated", email, app_metadata: { provider, providers: [provider] }, user_metadata: {}, created_at: new Date().toISOString() };
      users.set(email, u);
    }
    return u;
  };
  const session = (user) => {
    const now = Math.floor(Date.now() / 1000);
    const claims = { sub: user.id, email: user.email, exp: now + lifetimeSecs, iat: now, aud: "authenticated", role: "authenticated", app_metadata: user.app_metadata, session_id: randomUUID() };
    const access = `${b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }))}.${b64url(JSON.stringify(claims))}.${b64url(randomBytes(16))}`;
    const rt = b64url(randomBytes(12));
    refresh.set(rt, user);
    return { access_token: access, token_type: "bearer", expires_in: lifetimeSecs, expires_at: now + lifetimeSecs, refresh_token: rt, user };
  };
  const userOf = (req) => {
    const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    const part = token.split(".")[1];
    if (!part) return null;
    try {
      const claims = JSON.parse(Buffer.from(part, "base64url").toString());
      if (claims.exp * 1000 < Date.now()) return null;
      return [...users.values()].find((u) => u.id === claims.sub) ?? null;
    } catch {
      return null;
    }
  };

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let body = "";
    for await (const chunk of req) body += chunk;
    const json = body ? JSON.parse(body) : {};
    requests.push({ at: Date.now(), method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body: json });
    const send = (status, value, headers = {}) => {
      res.writeHead(status, { "content-type": "application/json", "access-control-allow-origin": "*", "access-control-allow-headers": "*", "access-control-allow-methods": "GET,POST,OPTIONS", ...headers });
      res.end(value === undefined ? "" : JSON.stringify(value));
    };
    if (req.method === "OPTIONS") return send(204);
    const fail = (status, msg) => send(status, { code: status, error_code: "bad_request", msg });

    switch (`${req.method} ${url.pathname}`) {
      case "POST /auth/v1/otp":
        if (!json.email) return fail(400, "email required");
        codes.set(json.email, code);
        return send(200, {});
      case "POST /auth/v1/verify": {
        if (codes.get(json.email) !== json.token) return fail(403, "Token has expired or is invalid");
        codes.delete(json.email);
        return send(200, session(userFor(json.email, "email")));
      }
      case "GET /auth/v1/authorize": {
        const redirect = url.searchParams.get("redirect_to") ?? "";
        const target = new URL(redirect);
        const email = url.searchParams.get("login_hint") ?? "google.user@example.com";
        if (url.searchParams.get("deny")) {
          target.searchParams.set("error", "access_denied");
          target.searchParams.set("error_description", "The user denied access");
        } else {
          const grant = b64url(randomBytes(12));
          grants.set(grant, { user: userFor(email, "google"), challenge: url.searchParams.get("code_challenge") });
          target.searchParams.set("code", grant);
        }
        res.writeHead(302, { location: target.toString() });
        return res.end();
      }
      case "POST /auth/v1/token": {
        const grantType = url.searchParams.get("grant_type");
        if (grantType === "pkce") {
          const grant = grants.get(json.auth_code);
          grants.delete(json.auth_code);
          const expected = grant && b64url(createHash("sha256").update(json.code_verifier ?? "").digest());
          if (!grant || expected !== grant.challenge) return fail(400, "code challenge does not match previously saved code verifier");
          return send(200, session(grant.user));
        }
        if (grantType === "refresh_token") {
          const user = refresh.get(json.refresh_token);
          refresh.delete(json.refresh_token);
          if (!user) return fail(400, "Invalid Refresh Token");
          return send(200, session(user));
        }
        return fail(400, "unsupported grant_type");
      }
      case "POST /auth/v1/logout":
        return send(204);
      case "GET /auth/v1/user": {
        const user = userOf(req);
        return user ? send(200, user) : fail(401, "invalid JWT");
      }
      case "POST /rest/v1/feature_suggestions": {
        if (!userOf(req)) return fail(401, "invalid JWT");
        suggestions.push(...(Array.isArray(json) ? json : [json]));
        return send(201);
      }
      default:
        return fail(404, "not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    key: "sb_publishable_" + "a".repeat(31),
    requests,
    suggestions,
    lastCode: (email) => codes.get(email) ?? null,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
