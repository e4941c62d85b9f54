#include "velto_curl/easy.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "velto_testing/http_server.hpp"

namespace {

using velto_testing::HttpServer;
using velto_testing::Reply;

CURLcode get(const velto_curl::Easy& easy, velto_curl::BodySink& sink, const std::string& url) {
  sink.attach(easy);
  easy.set(CURLOPT_URL, url.c_str());
  return curl_easy_perform(easy.get());
}

TEST(Easy, KeepsTheBodyAndReportsEachChunk) {
  HttpServer server;
  const std::string body(200'000, 'x');
  server.answer_all(Reply::text(201, body, "text/plain; charset=utf-8"));
  velto_curl::Easy easy;
  velto_curl::BodySink sink;
  std::vector<std::size_t> chunks;
  sink.on_chunk = [&](std::size_t n) { chunks.push_back(n); };

  ASSERT_EQ(get(easy, sink, server.base_url() + "/a"), CURLE_OK);
  EXPECT_EQ(sink.body, body);
  EXPECT_FALSE(sink.over_limit);
  EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), std::size_t{0}), body.size());
  EXPECT_EQ(easy.response_code(), 201);
  EXPECT_EQ(easy.content_type(), "text/plain; charset=utf-8");
}

TEST(Easy, ABodyOverTheLimitStopsTheTransfer) {
  struct Case {
    const char* name;
    bool announced_limit;  // CURLOPT_MAXFILESIZE_LARGE refuses the Content-Length up front
    CURLcode expected;
  };
  const Case cases[] = {
      {"counted by the sink", false, CURLE_WRITE_ERROR},
      {"refused by its length", true, CURLE_FILESIZE_EXCEEDED},
  };
  HttpServer server;
  server.answer_all(Reply::text(200, std::string(10'000, 'y')));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto_curl::Easy easy;
    velto_curl::BodySink sink;
    sink.limit = 9'999;
    if (c.announced_limit) easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    const CURLcode rc = get(easy, sink, server.base_url() + "/big");
    EXPECT_EQ(rc, c.expected);
    EXPECT_TRUE(sink.too_large(rc));
    EXPECT_LE(sink.body.size(), sink.limit);
  }

  velto_curl::Easy easy;
  velto_curl::BodySink exact;
  exact.limit = 10'000;
  EXPECT_EQ(get(easy, exact, server.base_url() + "/big"), CURLE_OK);
  EXPECT_EQ(exact.body.size(), 10'000u);
}

TEST(Easy, SendsTheHeaderLinesInOrder) {
  HttpServer server;
  server.answer_all(Reply::text(200, "ok"));
  velto_curl::Easy easy;
  velto_curl::HeaderList list;
  EXPECT_TRUE(list.empty());
  list.append("X-One: 1");
  list.append("X-Two: two words");
  easy.set(CURLOPT_HTTPHEADER, list.get());
  velto_curl::BodySink sink;
  ASSERT_EQ(get(easy, sink, server.base_url() + "/h"), CURLE_OK);

  ASSERT_EQ(server.count(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.header("x-one"), "1");
  EXPECT_EQ(request.header("x-two"), "two words");
}

TEST(Easy, ErrorTextIsLibcurlsDetailedMessage) {
  std::uint16_t port = 0;
  {
    HttpServer gone;
    port = gone.port();
  }
  velto_curl::Easy easy;
  velto_curl::BodySink sink;
  const CURLcode rc = get(easy, sink, "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_EQ(rc, CURLE_COULDNT_CONNECT);
  // The buffer names the peer; the code's own text does not.
  EXPECT_NE(easy.error_text(rc).find(std::to_string(port)), std::string::npos) << easy.error_text(rc);
  EXPECT_EQ(velto_curl::Easy().error_text(CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

}  // namespace
