#include "shell/media_server/media_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "gui_support.hpp"
#include "http_client.hpp"
#include "shell/build_settings/build_settings.hpp"
#include "shell/window/webview_window.hpp"
#include "velto_testing/temp_dir.hpp"

namespace shell::page {
const AssetTable& test_page_assets();
}

namespace {
namespace fs = std::filesystem;
namespace ap = shell::asset_protocol;
using shell_test::http_request;
using shell_test::HttpAnswer;

struct Served {
  velto_testing::TempDir tmp;
  fs::path clips = tmp / "Velto" / "clips";
  std::unique_ptr<shell::media_server::MediaServer> server;
  std::string body;

  Served() {
    body.resize(100000);
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>(i % 251);
    velto_testing::write_file(clips / "t 1" / "main.mp4", body);
    velto_testing::write_file(tmp / "Velto" / "app.db", "journal");
    auto scope = std::make_shared<ap::Scope>();
    if (!scope->allow_folder(clips)) throw std::runtime_error("scope");
    auto started = shell::media_server::MediaServer::start(scope);
    if (!started) throw std::runtime_error(started.error().chain());
    server = std::move(*started);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  // The request target of a file: the base without its origin.
  std::string target(const fs::path& p) const {
    return ap::url_for_path(server->base(), p).substr(server->origin().size());
  }
  HttpAnswer get(const std::string& target, std::optional<std::string> range = {}, std::string method = "GET",
                 std::optional<std::string> host_header = {}) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (range) headers.emplace_back("Range", *range);
    return http_request(server->port(), method, target, host_header.value_or(host()), headers);
  }
};

TEST(MediaServer, ServesClipsWithRangesUnderItsTokenAndHostOnly) {
  Served s;
  EXPECT_EQ(s.server->origin(), "http://" + s.host());
  ASSERT_TRUE(s.server->base().starts_with(s.server->origin() + "/"));
  EXPECT_EQ(s.server->base().size(), s.server->origin().size() + 1 + 64 + 1);  // "/{token}/"

  const auto clip = s.target(s.clips / "t 1" / "main.mp4");
  auto whole = s.get(clip);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "");  // the page may play it, not read it
  EXPECT_EQ(whole.body, s.body);

  auto part = s.get(clip, "bytes=251-255");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 251-255/100000");
  EXPECT_EQ(part.body, std::string("\0\1\2\3\4", 5));
  auto tail = s.get(clip, "bytes=-10");
  EXPECT_EQ(tail.header("Content-Range"), "bytes 99990-99999/100000");
  EXPECT_EQ(tail.body, s.body.substr(99990));
  auto beyond = s.get(clip, "bytes=200000-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */100000");
  auto head = s.get(clip, std::nullopt, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "100000");
  EXPECT_EQ(head.body, "");

  // Refusals: what lies outside the scope, another token, another Host, writing methods.
  const std::string token_path = s.server->base().substr(s.server->origin().size());
  const std::string other_token = "/" + std::string(64, 'a') + clip.substr(token_path.size() - 1);
  const struct {
    const char* what;
    HttpAnswer answer;
    int status;
  } refusals[] = {
      {"the journal", s.get(s.target(s.tmp / "Velto" / "app.db")), 403},
      {"a missing clip", s.get(s.target(s.clips / "t 1" / "gone.mp4")), 403},
      {"a bad escape", s.get(token_path + "%2Ftmp%zz.mp4"), 400},
      {"another token", s.get(other_token), 403},
      {"no token", s.get(clip.substr(token_path.size() - 1)), 403},
      {"another host", s.get(clip, std::nullopt, "GET", "localhost:" + std::to_string(s.server->port())),
       403},
      {"a DNS name on the port", s.get(clip, std::nullopt, "GET", "evil.example:80"), 403},
      {"a write", s.get(clip, std::nullopt, "DELETE"), 405},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.answer.status, r.status) << r.what;
    EXPECT_EQ(r.answer.body.find("journal"), std::string::npos) << r.what;
  }
}

TEST(MediaServer, AnswersEachRangeWithExactlyTheBytesAsked) {
  Served s;
  // Longer than one answer of an earlier server (8 MiB): a player that asks for the rest gets it.
  std::string big(20 * 1024 * 1024 + 1234, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 7 + i / 4096) % 256);
  velto_testing::write_file(s.clips / "t 1" / "long.mp4", big);
  const auto clip = s.target(s.clips / "t 1" / "main.mp4");
  const auto long_clip = s.target(s.clips / "t 1" / "long.mp4");
  const auto n = std::to_string(big.size());
  const struct {
    const char* what;
    std::string target;
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"the first byte", clip, "bytes=0-0", 206, "bytes 0-0/100000", s.body.substr(0, 1)},
      {"a suffix", clip, "bytes=-10", 206, "bytes 99990-99999/100000", s.body.substr(99990)},
      {"past the end", clip, "bytes=100000-", 416, "bytes */100000", ""},
      {"from the start, open-ended", long_clip, "bytes=0-", 206,
       "bytes 0-" + std::to_string(big.size() - 1) + "/" + n, big},
      {"from the middle, open-ended", long_clip, "bytes=9000000-", 206,
       "bytes 9000000-" + std::to_string(big.size() - 1) + "/" + n, big.substr(9000000)},
      {"a closed range past the old cap", long_clip, "bytes=1-10000000", 206, "bytes 1-10000000/" + n,
       big.substr(1, 10000000)},
  };
  for (const auto& c : cases) {
    const auto a = s.get(c.target, c.range);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.header("Content-Range"), c.content_range) << c.what;
    if (c.status == 206) {
      EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size())) << c.what;
      EXPECT_TRUE(a.body == c.body) << c.what << ": " << a.body.size() << " bytes, " << c.body.size()
                                    << " asked";
    }
  }

  // Two ranges: one multipart answer holding both, each part with its own range.
  const auto two = s.get(clip, "bytes=0-4,99990-");
  EXPECT_EQ(two.status, 206);
  EXPECT_EQ(two.header("Content-Range"), "");
  const std::string type = two.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(two.body, "--" + b + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-4/100000\r\n\r\n" +
                          s.body.substr(0, 5) + "\r\n--" + b +
                          "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 99990-99999/100000\r\n\r\n" +
                          s.body.substr(99990) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(two.header("Content-Length"), std::to_string(two.body.size()));
}

TEST(MediaServer, EachRunHasItsOwnPortAndToken) {
  Served a, b;
  EXPECT_NE(a.server->port(), b.server->port());
  EXPECT_NE(a.server->base().substr(a.server->origin().size()),
            b.server->base().substr(b.server->origin().size()));
  EXPECT_FALSE(shell::media_server::MediaServer::start(nullptr));
}

// What a <video> in the web view makes of an address: "playing {duration}", "seeked", or the
// media error's code.
std::string play_script(const std::string& url) {
  return "new Promise(done => { const v = document.createElement('video'); v.muted = true;"
         " v.onerror = () => done('error ' + (v.error ? v.error.code : '?'));"
         " v.onseeked = () => done('seeked ' + v.currentTime.toFixed(1));"
         " v.onplaying = () => { v.pause(); v.currentTime = 1.5; };"
         " v.src = '" +
         url + "'; document.body.appendChild(v); v.play().catch(() => {}); })";
}

TEST(MediaServerWebKit, AVideoInTheWebViewPlaysAndSeeksAClipFromTheServer) {
  SHELL_REQUIRE_SERVICES();
  Served s;
  const auto clip = s.clips / "t 1" / "real.mp4";
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 3 -c:v libx264 "
      "-pix_fmt yuv420p '" +
      clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  shell_test::gtk_loop();
  shell::window::WindowConfig wc;
  wc.width = 640;
  wc.height = 480;
  shell::webview::WebViewConfig vc;
  vc.assets = &shell::page::test_page_assets();
  vc.policy.media_sources = s.server->origin();
  vc.build_script = shell::build_settings::script({}, s.server->base());
  auto w = shell::window::open_webview_window(wc, std::move(vc));
  ASSERT_TRUE(w) << w.error().chain();
  auto& view = (*w)->webview();
  ASSERT_TRUE(shell_test::wait_loaded(view));
  // The build script is served on velto:// too, and names the base the page's addresses use.
  EXPECT_EQ(shell_test::value_of(view,
                                 "fetch('/velto-build.js').then(r => r.text()).then(t => t.includes("
                                 "'\"mediaBase\":\"" +
                                     s.server->base() + "\"'))"),
            "true");
  EXPECT_EQ(shell_test::value_of(view, play_script(ap::url_for_path(s.server->base(), clip))),
            "\"seeked 1.5\"");
  // A file the scope refuses does not play (the server answers 403).
  EXPECT_EQ(
      shell_test::value_of(view, play_script(ap::url_for_path(s.server->base(), s.tmp / "Velto" / "app.db"))),
      "\"error 4\"");
}

}  // namespace
