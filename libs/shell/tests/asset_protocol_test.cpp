#include <gtest/gtest.h>

#include <filesystem>

#include "shell/asset_protocol/asset_protocol.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace ap = shell::asset_protocol;
using ap::ByteRange;
using ap::RangeAnswer;

struct Tree {
  velto_testing::TempDir tmp;
  fs::path clips = tmp / "Velto" / "clips";
  ap::Scope scope;
  Tree() {
    velto_testing::write_file(clips / "t1" / "main.mp4", std::string(1000, 'v'));
    velto_testing::write_file(clips / "t1" / "mic.m4a", "aac");
    velto_testing::write_file(clips / "t1" / "notes.txt", "x");
    velto_testing::write_file(clips / "t1" / "UPPER.MP4", "x");
    velto_testing::write_file(tmp / "Velto" / "app.db", "journal");
    velto_testing::write_file(tmp / "Velto" / "sessions" / "s" / "seg.mp4", "raw");
    fs::create_symlink(tmp / "Velto" / "app.db", clips / "t1" / "db.mp4");
    fs::create_symlink(tmp / "Velto" / "sessions", clips / "linked");
    if (!scope.allow_folder(clips)) throw std::runtime_error("allow_folder");
  }
};

TEST(AssetScope, ServesOnlyClipsCanonicallyUnderTheClipsFolder) {
  Tree t;
  const struct {
    fs::path path;
    bool admitted;
  } cases[] = {
      {t.clips / "t1" / "main.mp4", true},
      {t.clips / "t1" / "mic.m4a", true},
      {t.clips / "t1" / ".." / "t1" / "main.mp4", true},
      {t.clips / "t1" / "notes.txt", false},          // not a clip
      {t.clips / "t1" / "UPPER.MP4", false},          // extensions compare exactly
      {t.clips / "t1" / "db.mp4", false},             // a link out to the journal
      {t.clips / "linked" / "s" / "seg.mp4", false},  // a linked folder outside
      {t.clips / ".." / "sessions" / "s" / "seg.mp4", false},
      {t.clips / "t1" / "missing.mp4", false},
      {"relative/main.mp4", false},
  };
  for (const auto& c : cases) {
    auto r = t.scope.admit(c.path);
    EXPECT_EQ(static_cast<bool>(r), c.admitted) << c.path << (r ? "" : ": " + r.error().message());
  }
  // A sibling whose name extends the folder's is not inside it.
  velto_testing::write_file(t.tmp / "Velto" / "clips2" / "x.mp4", "x");
  EXPECT_FALSE(t.scope.admit(t.tmp / "Velto" / "clips2" / "x.mp4"));
  EXPECT_FALSE(t.scope.allow_folder(t.tmp / "nope"));
  EXPECT_FALSE(t.scope.allow_folder(t.clips / "t1" / "main.mp4"));
}

TEST(AssetUrl, RoundTripsPathsAndRefusesBadEscapes) {
  const fs::path tricky = "/home/ren é/Velto/clips/a b#1?.mp4";
  const std::string base = "http://127.0.0.1:5000/tok/";
  const auto url = ap::url_for_path(base, tricky);
  EXPECT_EQ(url, base + "%2Fhome%2Fren%20%C3%A9%2FVelto%2Fclips%2Fa%20b%231%3F.mp4");
  EXPECT_EQ(*ap::decode_path(std::string_view(url).substr(base.size())), tricky);
  EXPECT_EQ(*ap::decode_path("/tmp/x.mp4?t=1#f"), fs::path("/tmp/x.mp4"));
  EXPECT_EQ(*ap::decode_path("tmp/x.mp4"), fs::path("/tmp/x.mp4"));
  EXPECT_FALSE(ap::decode_path("%2Ftmp%2"));
  EXPECT_FALSE(ap::decode_path("%2Ftmp%00x.mp4"));
  EXPECT_FALSE(ap::decode_path("%2Ftmp%zz"));
}

TEST(AssetRange, AnswersRangeHeaders) {
  using Kind = RangeAnswer::Kind;
  using Ranges = std::vector<ByteRange>;
  const std::string many = "bytes=" + [] {
    std::string specs;
    for (int i = 0; i <= static_cast<int>(ap::kMaxRanges); ++i)
      specs += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
    return specs;
  }();
  const struct {
    std::optional<std::string_view> header;
    std::uint64_t size;
    Kind kind;
    Ranges ranges;
  } cases[] = {
      {std::nullopt, 1000, Kind::Whole, {}},
      // An open-ended range runs to the end of the file, however long.
      {"bytes=0-", 1000, Kind::Partial, {{0, 999}}},
      {"bytes=5-", 300'000'000, Kind::Partial, {{5, 299'999'999}}},
      {"bytes=0-0", 1000, Kind::Partial, {{0, 0}}},
      {"bytes=100-199", 1000, Kind::Partial, {{100, 199}}},
      {"bytes=900-5000", 1000, Kind::Partial, {{900, 999}}},
      {"bytes=-100", 1000, Kind::Partial, {{900, 999}}},
      {"bytes=-5000", 1000, Kind::Partial, {{0, 999}}},
      {"bytes=999-999", 1000, Kind::Partial, {{999, 999}}},
      // Several ranges: each one, in the order asked; those that overlap or touch as one.
      {" bytes=10-20, 30-40", 1000, Kind::Partial, {{10, 20}, {30, 40}}},
      {"bytes=500-599,0-9", 1000, Kind::Partial, {{500, 599}, {0, 9}}},
      {"bytes=0-9,5-19", 1000, Kind::Partial, {{0, 19}}},
      {"bytes=0-9,10-19,-5", 1000, Kind::Partial, {{0, 19}, {995, 999}}},
      {"bytes=30-40,0-9,5-35", 1000, Kind::Partial, {{0, 40}}},
      {"bytes=2000-,0-9", 1000, Kind::Partial, {{0, 9}}},
      {"bytes=,0-9,", 1000, Kind::Partial, {{0, 9}}},
      {"bytes=1000-", 1000, Kind::Unsatisfiable, {}},
      {"bytes=2000-,3000-3001", 1000, Kind::Unsatisfiable, {}},
      {"bytes=-0", 1000, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      // Not understood: the whole file, as if no Range had been sent.
      {"bytes=20-10", 1000, Kind::Whole, {}},
      {"bytes=0-9,20-10", 1000, Kind::Whole, {}},
      {"items=0-10", 1000, Kind::Whole, {}},
      {"bytes=a-b", 1000, Kind::Whole, {}},
      {"bytes=5", 1000, Kind::Whole, {}},
      {"bytes=", 1000, Kind::Whole, {}},
      {"bytes=99999999999999999999-", 1000, Kind::Whole, {}},
      {many, 1000, Kind::Whole, {}},
  };
  for (const auto& c : cases) {
    const auto a = ap::answer_range(c.header, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header.value_or("(none)");
    EXPECT_EQ(a.ranges, c.ranges) << c.header.value_or("(none)");
  }
}

TEST(AssetResponse, PlansStatusHeadersAndBody) {
  Tree t;
  const auto enc = [](const fs::path& p) { return ap::url_for_path("", p); };
  const auto has = [](const ap::Response& r, std::string name, std::string value) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v == value;
    }
    return false;
  };
  const auto bytes_of = [](const ap::Response& r) {
    std::vector<ByteRange> out;
    for (const auto& part : r.body)
      out.push_back(part.bytes);
    return out;
  };
  const auto url = enc(t.clips / "t1" / "main.mp4");
  auto whole = ap::plan_response(t.scope, url, std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.media_type, "video/mp4");
  EXPECT_EQ(bytes_of(whole), (std::vector<ByteRange>{{0, 999}}));
  EXPECT_TRUE(has(whole, "Content-Length", "1000"));
  EXPECT_GE(whole.file.fd(), 0);
  auto part = ap::plan_response(t.scope, url, "bytes=10-19");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(bytes_of(part), (std::vector<ByteRange>{{10, 19}}));
  EXPECT_TRUE(has(part, "Content-Range", "bytes 10-19/1000"));
  EXPECT_TRUE(has(part, "Content-Length", "10"));
  EXPECT_TRUE(has(part, "Accept-Ranges", "bytes"));
  EXPECT_TRUE(has(part, "Content-Type", "video/mp4"));
  auto beyond = ap::plan_response(t.scope, url, "bytes=2000-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_TRUE(has(beyond, "Content-Range", "bytes */1000"));
  EXPECT_TRUE(beyond.body.empty());
  EXPECT_EQ(ap::plan_response(t.scope, enc(t.clips / "t1" / "mic.m4a"), {}).media_type, "audio/mp4");
  EXPECT_EQ(ap::plan_response(t.scope, enc(t.tmp / "Velto" / "app.db"), {}).status, 403);
  EXPECT_EQ(ap::plan_response(t.scope, "%zz", {}).status, 400);

  // Two ranges: one multipart body, each part with its own head, Content-Length over all of it.
  auto two = ap::plan_response(t.scope, url, "bytes=0-4,-3");
  EXPECT_EQ(two.status, 206);
  ASSERT_EQ(bytes_of(two), (std::vector<ByteRange>{{0, 4}, {997, 999}}));
  std::string type;
  for (const auto& [n, v] : two.headers)
    if (n == "Content-Type") type = v;
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(two.body[0].before,
            "--" + b + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-4/1000\r\n\r\n");
  EXPECT_EQ(two.body[1].before,
            "\r\n--" + b + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 997-999/1000\r\n\r\n");
  EXPECT_EQ(two.body_end, "\r\n--" + b + "--\r\n");
  EXPECT_TRUE(has(two, "Content-Length", std::to_string(two.body_length())));
  EXPECT_FALSE(has(two, "Content-Range", "bytes 0-4/1000"));
  EXPECT_NE(two.body_end, ap::plan_response(t.scope, url, "bytes=0-4,-3").body_end);  // a boundary each
}

}  // namespace
