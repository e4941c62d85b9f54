#pragma once

// A minisign key made at test time, and signatures in minisign's file format made with it.
#include <sodium.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace shell_test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the NUL
  return out;
}

// The trusted comment an update's signature carries: the version and the file it was made for,
// in minisign's tab-separated fields.
inline std::string update_comment(std::string_view version, std::string_view file = "velto") {
  return "timestamp:1700000000\tfile:" + std::string(file) + "\tversion:" + std::string(version);
}

struct MinisignKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id = std::string(8, '\0');

  MinisignKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id.data(), id.size());
  }

  // The key line: base64 of "Ed", the key id and the public key.
  std::string key_line() const {
    return base64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
  }
  // The setting form: base64 of the two-line public key file.
  std::string pubkey_setting() const {
    return base64("untrusted comment: minisign public key\n" + key_line() + "\n");
  }

  std::string raw_sign(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // The text of a .sig file for `data`: prehashed ("ED", BLAKE2b-512) or legacy ("Ed").
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string comment = "timestamp:1700000000") const {
    std::string message(data);
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    const std::string signature = raw_sign(message);
    const std::string global = raw_sign(signature + comment);
    return "untrusted comment: signature from minisign secret key\n" +
           base64((prehashed ? "ED" : "Ed") + id + signature) + "\ntrusted comment: " + comment + "\n" +
           base64(global) + "\n";
  }
};

}  // namespace shell_test
