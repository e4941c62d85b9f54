#pragma once

// A certificate authority made at test time, and a server certificate it signed for 127.0.0.1
// and localhost. Link velto_testing_tls.

#include <filesystem>
#include <string>

namespace velto_testing {

struct TestCa {
  std::filesystem::path ca_file;  // PEM of the authority, for the client to trust
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A fresh CA, written as ca.pem into `dir`, and a server certificate it signed. Throws when
// OpenSSL fails.
TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace velto_testing
