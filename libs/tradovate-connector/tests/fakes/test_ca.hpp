#pragma once

// A certificate authority made at test time, and a server certificate it signed for 127.0.0.1.

#include <filesystem>
#include <string>

namespace fakes {

struct TestCa {
  std::filesystem::path ca_file;  // PEM of the authority, for the client to trust
  std::string server_cert_pem;
  std::string server_key_pem;
};

TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace fakes
