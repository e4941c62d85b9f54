#include "qz_report/intake/intake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

using namespace qz_report::intake;
using namespace std::chrono_literals;

TEST(IntakeClient, ConnectingGivesUpAtTheConnectLimit) {
  // A listener that never accepts: the kernel completes the TCP handshake, nobody answers the TLS
  // hello, so only the connect limit can end the request before its overall limit.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/submit-report";

  auto client = make_client(Transport{}, 300ms);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  auto response = (*client)->request("POST", url, {}, std::string_view("{}"), 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_LT(took, 10s) << response.error().chain();
}
