#include "qz_core/sidecar/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "sidecar/test_server.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

using qz_core::sidecar::HttpClient;
using qz_core::sidecar::HttpResponse;
using qz_core::sidecar::HttpSettings;
using sidecar_testing::HttpsServer;
using sidecar_testing::Reply;

class SidecarHttp : public ::testing::Test {
 protected:
  velto_testing::TempDir dir;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  HttpsServer server{ca};

  HttpClient client(std::chrono::milliseconds total = std::chrono::seconds(10), std::uint64_t cap = 1 << 20) {
    return HttpClient(sidecar_testing::client_settings(ca, total, cap));
  }
};

TEST_F(SidecarHttp, GetsOverHttpsTrustingTheGivenCaAndSendsHeaders) {
  server.route("/a", sidecar_testing::body_reply("hello"));
  auto r = client().get(server.url("/a"), {{"Cache-Control", "no-cache"}});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->content_type, "application/json");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].headers.at("cache-control"), "no-cache");
}

TEST_F(SidecarHttp, RefusesAServerItCannotVerify) {
  server.route("/a", sidecar_testing::body_reply("hello"));
  HttpClient system_store{HttpSettings{}};
  auto r = system_store.get(server.url("/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.hits("/a"), 0);
}

TEST_F(SidecarHttp, SpeaksHttpsOnlyAlsoInRedirects) {
  server.route("/final", sidecar_testing::body_reply("landed"));
  server.route("/to-https", sidecar_testing::redirect_reply(server.url("/final")));
  std::string http_final = "http://127.0.0.1:" + std::to_string(server.port()) + "/final";
  server.route("/to-http", sidecar_testing::redirect_reply(http_final));

  auto followed = client().get(server.url("/to-https"));
  ASSERT_TRUE(followed) << followed.error().chain();
  EXPECT_EQ(followed->body, "landed");

  auto downgraded = client().get(server.url("/to-http"));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(server.hits("/final"), 1);

  for (std::string url : {http_final, std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                          std::string("not a url"), std::string()}) {
    auto r = client().get(url);
    EXPECT_FALSE(r) << url;
  }
}

TEST_F(SidecarHttp, ErrorStatusesFailOnlyThroughGetOk) {
  server.route("/gone", sidecar_testing::status_reply(404, "no"));
  server.route("/broken", sidecar_testing::status_reply(503));
  server.route("/moved", sidecar_testing::status_reply(304));
  auto plain = client().get(server.url("/gone"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  auto gone = client().get_ok(server.url("/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "HTTP status 404 for url (" + server.url("/gone") + ")");
  EXPECT_FALSE(client().get_ok(server.url("/broken")));
  EXPECT_TRUE(client().get_ok(server.url("/moved")));
}

TEST_F(SidecarHttp, CapsTheBody) {
  server.route("/big", sidecar_testing::body_reply(std::string(2000, 'x')));
  server.route("/fits", sidecar_testing::body_reply(std::string(1000, 'x')));
  auto big = client(std::chrono::seconds(10), 1000).get(server.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than the limit of 1000 bytes"), std::string::npos)
      << big.error().message();
  EXPECT_TRUE(client(std::chrono::seconds(10), 1000).get(server.url("/fits")));
}

TEST_F(SidecarHttp, TheOverallTimeOutEndsAStalledRequest) {
  // Shared with the handler, which may still be starting when the test body returns: the server
  // thread is joined only after it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  server.route("/stall", [gate](const sidecar_testing::Request&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->released; });
    return sidecar_testing::body_reply("late");
  });
  auto r = client(std::chrono::milliseconds(300)).get(server.url("/stall"));
  {
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("imed out"), std::string::npos) << r.error().message();
}

TEST(SidecarBodyText, DecodesTheNamedCharset) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"application/json; charset=UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"application/json; charset=\"ISO-8859-1\"", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"application/json; charset=no-such-charset", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"application/json; charset=ISO-8859-1", "\xEF\xBB\xBF{}", "{}"},  // the mark decides
      {"", std::string("\xFF\xFE{\0}\0", 6), "{}"},
  };
  for (const auto& c : cases) {
    HttpResponse r{.status = 200, .content_type = c.content_type, .body = c.body};
    EXPECT_EQ(qz_core::sidecar::body_text(r), c.text) << c.content_type;
  }
}

}  // namespace
