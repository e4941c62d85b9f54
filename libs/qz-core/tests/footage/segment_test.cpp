#include "qz_core/footage/segment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_support.hpp"
#include "velto_time/time.hpp"

using namespace qz_core::footage;

using namespace record_support;

TEST(FootageSegment, SegmentLines) {
  struct Case {
    std::string line;
    const char* expect;
  } cases[] = {
      {R"({"Seq":1,"path":"p","start_ts":"2024-05-01T12:00:00Z","end_ts":"2024-05-01T12:00:00Z"})",
       "missing field `seq` at line 1 column 86"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {R"({"seq":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
      {R"({"seq":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"seq":1,"start_ts":"2024-05-01T12:00:00Z"})", "missing field `path` at line 1 column 43"},
      {R"({"seq":1,"path":"p","start_ts":"2024-05-01","end_ts":"x"})",
       "premature end of input at line 1 column 43"},
      {R"({"seq":1,"path":"p","start_ts":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 32"},
      {R"({"seq":1,"path":5})", "invalid type: integer `5`, expected path string at line 1 column 17"},
      {R"([1,"p"])", "invalid length 2, expected struct Segment with 4 elements at line 1 column 7"},
      {R"([1,"p","2024-05-01T12:00:00Z","2024-05-01T12:00:00Z",5])",
       "trailing characters at line 1 column 54"},
      {R"({"seq":1,"seq":1})", "duplicate field `seq` at line 1 column 14"},
      {R"({"seq":1,"path":"p","start_ts":"2024-05-01T12:00:00Z","end_ts":"2024-05-01T12:00:00Z"} {})",
       "trailing characters at line 1 column 88"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct Segment at line 1 column 1"},
      {"{\"zz\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(segment_from_json(c.line)), c.expect) << c.line;
}

TEST(FootageSegment, SegmentReadsAnyKeyOrderOffsetsAndTrailingBlanks) {
  struct Case {
    std::string line;
    std::uint64_t seq;
    const char* start;
    const char* end;
  } cases[] = {
      {R"({"seq":1,"path":"a.mp4","start_ts":"2024-05-01T12:00:00+02:00","end_ts":"2024-05-01 12:00:00Z"})",
       1, "2024-05-01T10:00:00+00:00", "2024-05-01T12:00:00+00:00"},
      {R"({"end_ts":"2024-05-01T12:00:00Z","start_ts":"2024-05-01T12:00:00Z","path":"a.mp4","seq":3,"dur":1.5})",
       3, "2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00+00:00"},
      {R"({"seq":0,"path":"a.mp4","start_ts":"2024-05-01t12:00:00 utc","end_ts":"2024-05-01T12:00:00.5-01:30"})",
       0, "2024-05-01T12:00:00+00:00", "2024-05-01T13:30:00.500+00:00"},
      {R"(  [18446744073709551615,"a.mp4","2024-05-01T12:00:00Z","2024-05-01T11:00:00Z"]  )"
       "\n",
       18446744073709551615ull, "2024-05-01T12:00:00+00:00", "2024-05-01T11:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto s = segment_from_json(c.line);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->seq, c.seq);
    EXPECT_EQ(s->path, "a.mp4");
    EXPECT_EQ(velto_time::to_rfc3339(s->start_ts), c.start);
    EXPECT_EQ(velto_time::to_rfc3339(s->end_ts), c.end);
  }
  // 126 levels inside a skipped value, 127 with the record's own object, still read.
  EXPECT_EQ(outcome(segment_from_json(std::string(R"({"seq":1,"path":"p","start_ts":")") + kTs +
                                      R"(","end_ts":")" + kTs + R"(","zz":)" + nested(126) + "}")),
            "ok");
}

namespace {

velto_time::Instant at_nanos(std::uint32_t nanos) {
  return velto_time::Instant{velto_time::civil_to_unix(2025, 3, 5, 14, 7, 9), nanos};
}

Segment segment(std::uint64_t seq, std::filesystem::path path, velto_time::Instant start,
                velto_time::Instant end) {
  return Segment{seq, std::move(path), start, end};
}

}  // namespace

TEST(IndexLine, Bytes) {
  const velto_time::Instant later{velto_time::civil_to_unix(2025, 3, 5, 14, 7, 13), 33'000'000};
  struct Case {
    Segment seg;
    std::string line;
  } cases[] = {
      {segment(0, "/d/seg_000000.mp4", at_nanos(0), later),
       R"({"seq":0,"path":"/d/seg_000000.mp4","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:13.033Z"})"},
      {segment(1, "/d/a", at_nanos(120'000'000), at_nanos(120'000'000)),
       R"({"seq":1,"path":"/d/a","start_ts":"2025-03-05T14:07:09.120Z","end_ts":"2025-03-05T14:07:09.120Z"})"},
      {segment(2, "/d/a", at_nanos(120'000), at_nanos(1)),
       R"({"seq":2,"path":"/d/a","start_ts":"2025-03-05T14:07:09.000120Z","end_ts":"2025-03-05T14:07:09.000000001Z"})"},
      {segment(3, "/d/a", at_nanos(999'999'999), at_nanos(500'000)),
       R"({"seq":3,"path":"/d/a","start_ts":"2025-03-05T14:07:09.999999999Z","end_ts":"2025-03-05T14:07:09.000500Z"})"},
      {segment(UINT64_MAX, "/d/a", at_nanos(0), at_nanos(0)),
       R"({"seq":18446744073709551615,"path":"/d/a","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
      // A Windows-style path: every backslash doubled.
      {segment(4, "C:\\Users\\t\\Velto\\seg_000004.mp4", at_nanos(0), at_nanos(0)),
       R"({"seq":4,"path":"C:\\Users\\t\\Velto\\seg_000004.mp4","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
      {segment(5, "/d/say \"hi\"/seg.mp4", at_nanos(0), at_nanos(0)),
       R"({"seq":5,"path":"/d/say \"hi\"/seg.mp4","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
      // Text outside ASCII stays UTF-8; '/' and DEL are not escaped.
      {segment(6, "/home/zoë/映像/\x7f.mp4", at_nanos(0), at_nanos(0)),
       "{\"seq\":6,\"path\":\"/home/zoë/映像/\x7f.mp4\",\"start_ts\":\"2025-03-05T14:07:09Z\",\"end_ts\":"
       "\"2025-03-05T14:07:09Z\"}"},
      {segment(7, std::string("/d/\n\t\r\b\f\x01\x1f", 10), at_nanos(0), at_nanos(0)),
       R"({"seq":7,"path":"/d/\n\t\r\b\f\u0001\u001f","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
  };
  for (const auto& c : cases) {
    auto line = index_line(c.seg);
    ASSERT_TRUE(line) << line.error().chain();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(IndexLine, PathThatIsNotUtf8) {
  auto line = index_line(segment(0, "/d/\xFF\xFE.mp4", at_nanos(0), at_nanos(0)));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().chain(), "serialize segment: path contains invalid UTF-8 characters");
}
