#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "qz_core/sidecar/endpoint.hpp"
#include "sidecar/bind.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
namespace asio = boost::asio;
using asio::ip::tcp;
using velto_log::Level;
using velto_testing::read_file;
using velto_testing::TempDir;
using velto_testing::write_file;

namespace {

constexpr const char* kFileToken = "file-token";

std::string endpoint_file(const char* base_url, const char* token, const char* extra = "") {
  return std::string(R"({"base_url":")") + base_url + R"(","token":")" + token + R"(","api_version":"v1")" +
         extra + "}";
}

// A listener on a port the kernel picks, so parallel tests never collide.
struct Taken {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A port that was free a moment ago.
std::uint16_t free_port() {
  Taken t;
  return t.port();
}

}  // namespace

TEST(ApiSidecar, NewTokenIsTwoUuidsWithoutHyphens) {
  std::string t = sidecar::new_token();
  ASSERT_EQ(t.size(), 64u);
  EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}")));
  for (std::size_t pos : {12u, 44u})
    EXPECT_EQ(t[pos], '4');
  for (std::size_t pos : {16u, 48u})
    EXPECT_THAT(std::string("89ab"), testing::HasSubstr(std::string(1, t[pos])));
  EXPECT_NE(sidecar::new_token(), t);
}

TEST(ApiSidecar, ResolveToken) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::optional<std::string> expect;  // nullopt: a new token
  } cases[] = {
      {"env wins", endpoint_file("http://127.0.0.1:8765", kFileToken), "env-token", "env-token"},
      {"env kept with its blanks", std::nullopt, " spaced ", " spaced "},
      {"empty env ignored", endpoint_file("http://127.0.0.1:8765", kFileToken), "", kFileToken},
      {"file token", endpoint_file("http://127.0.0.1:8765", kFileToken), std::nullopt, kFileToken},
      {"empty base_url still gives its token", endpoint_file("", kFileToken), std::nullopt, kFileToken},
      {"empty file token", endpoint_file("http://127.0.0.1:8765", ""), std::nullopt, std::nullopt},
      {"no api_version", R"({"base_url":"u","token":"t"})", std::nullopt, std::nullopt},
      {"trailing text", endpoint_file("u", kFileToken, "") + "x", std::nullopt, std::nullopt},
      {"trailing blanks", endpoint_file("u", kFileToken, "") + " \n", std::nullopt, kFileToken},
      {"unknown member", endpoint_file("u", kFileToken, R"(,"other":1)"), std::nullopt, kFileToken},
      {"not json", "{", std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "sidecar.json", *c.file);
    std::string token = sidecar::resolve_token(dir.path(), c.env);
    if (c.expect) {
      EXPECT_EQ(token, *c.expect) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << c.name << ": " << token;
    }
  }
}

TEST(ApiSidecar, ReadEndpointNeedsBaseUrlAndToken) {
  TempDir dir;
  EXPECT_FALSE(sidecar::read_endpoint(dir.path()));
  write_file(dir / "sidecar.json", endpoint_file("", kFileToken));
  EXPECT_FALSE(sidecar::read_endpoint(dir.path()));
  EXPECT_EQ(sidecar::read_token(dir.path()), kFileToken);
  write_file(dir / "sidecar.json", endpoint_file("http://127.0.0.1:8770", kFileToken));
  EXPECT_EQ(sidecar::read_endpoint(dir.path()),
            (sidecar::EndpointInfo{"http://127.0.0.1:8770", kFileToken, "v1"}));
}

TEST(ApiSidecar, WriteEndpointExactBytesPrivateAndReadBack) {
  TempDir home;
  auto data = home / "Velto";
  std::string token = sidecar::new_token();
  auto written = sidecar::write_endpoint(data, 8765, token);
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(written->path, data / "sidecar.json");
  EXPECT_EQ(read_file(data / "sidecar.json"),
            "{\n  \"base_url\": \"http://127.0.0.1:8765\",\n  \"token\": \"" + token +
                "\",\n  \"api_version\": \"v1\"\n}");
  EXPECT_FALSE(std::filesystem::exists(data / "sidecar.json.tmp"));

  struct stat st {};
  ASSERT_EQ(::stat((data / "sidecar.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(sidecar::read_endpoint(data), written->info);

  // Rewriting replaces the file whole, and a wider temporary left behind is narrowed.
  write_file(data / "sidecar.json.tmp", "old");
  ::chmod((data / "sidecar.json.tmp").c_str(), 0644);
  ASSERT_TRUE(sidecar::write_endpoint(data, 8770, "t"));
  EXPECT_EQ(sidecar::read_endpoint(data), (sidecar::EndpointInfo{"http://127.0.0.1:8770", "t", "v1"}));
  ASSERT_EQ(::stat((data / "sidecar.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ApiSidecar, WriteEndpointFailuresNameTheStep) {
  {
    TempDir home;
    write_file(home / "file", "x");
    auto r = sidecar::write_endpoint(home / "file" / "Velto", 8765, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "create storage dir " + (home / "file" / "Velto").string());
  }
  {
    TempDir data;
    std::filesystem::create_directory(data / "sidecar.json.tmp");
    auto r = sidecar::write_endpoint(data.path(), 8765, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "write " + (data / "sidecar.json.tmp").string());
    EXPECT_THAT(r.error().chain(), testing::HasSubstr(": Is a directory"));
  }
  {
    // An old file stays as it was when the new one cannot take its place.
    TempDir data;
    write_file(data / "sidecar.json" / "keep", "x");
    auto r = sidecar::write_endpoint(data.path(), 8765, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "rename " + (data / "sidecar.json.tmp").string() + " -> " + (data / "sidecar.json").string());
    EXPECT_TRUE(std::filesystem::exists(data / "sidecar.json" / "keep"));
  }
}

TEST(ApiSidecar, BindCandidatesAreTheTenDefaultPorts) {
  std::vector<std::uint16_t> expect;
  for (std::uint16_t p = 8765; p <= 8774; ++p)
    expect.push_back(p);
  EXPECT_EQ(sidecar::bind_candidates(), expect);
}

TEST(ApiSidecar, BindFirstFreeSkipsTakenPorts) {
  velto_log::testing::Capture cap;
  Taken first;
  std::uint16_t next = free_port();
  asio::io_context io;
  std::vector<std::uint16_t> candidates{first.port(), next};
  auto bound = sidecar::bind_first_free(io, "127.0.0.1", candidates);
  ASSERT_TRUE(bound) << bound.error().chain();
  EXPECT_EQ(bound->port, next);
  EXPECT_EQ(bound->acceptor.local_endpoint().port(), next);
  auto warns = cap.messages(Level::Warn, "qz_core::sidecar");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0],
              testing::MatchesRegex("qz-core API: bind 127\\.0\\.0\\.1:" + std::to_string(first.port()) +
                                    " failed \\(.*\\); trying next port"));
}

TEST(ApiSidecar, BindFirstFreeFailsWithTheLastError) {
  velto_log::testing::Capture cap;
  std::vector<std::unique_ptr<Taken>> taken;
  std::vector<std::uint16_t> candidates;
  for (int i = 0; i < 10; ++i) {
    taken.push_back(std::make_unique<Taken>());
    candidates.push_back(taken.back()->port());
  }
  asio::io_context io;
  auto bound = sidecar::bind_first_free(io, "127.0.0.1", candidates);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "Address already in use");
  EXPECT_EQ(cap.messages(Level::Warn, "qz_core::sidecar").size(), 10u);

  auto none = sidecar::bind_first_free(io, "127.0.0.1", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no candidate ports provided");
}
