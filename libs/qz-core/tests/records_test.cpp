#include <gtest/gtest.h>

#include <string>

#include "qz_core/records.hpp"
#include "velto_time/time.hpp"

using namespace qz_core;

namespace {

template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().message();
}

std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

constexpr const char* kTs = "2024-05-01T12:00:00Z";

}  // namespace

TEST(Records, SegmentLines) {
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

TEST(Records, SegmentReadsAnyKeyOrderOffsetsAndTrailingBlanks) {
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

TEST(Records, RunStateAndEndpoint) {
  struct Case {
    const char* text;
    const char* expect;
  } run_states[] = {
      {R"({"clean":true,"pid":4294967296,"started_at":"x","version":"1"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"clean":0})", "invalid type: integer `0`, expected a boolean at line 1 column 10"},
      {R"({"clean":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {R"({"clean":true,"pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"([true])", "invalid length 1, expected struct RunState with 4 elements at line 1 column 6"},
      {R"({"clean":true,"pid":1,"started_at":"x"})", "missing field `version` at line 1 column 39"},
  };
  for (const auto& c : run_states)
    EXPECT_EQ(outcome(run_state_from_json(c.text)), c.expect) << c.text;
  auto rs = run_state_from_json(R"({"pid":0,"version":"1.2.3","clean":false,"started_at":"not a time"})");
  ASSERT_TRUE(rs);
  EXPECT_EQ(*rs, (RunState{false, 0, "not a time", "1.2.3"}));

  auto ep = endpoint_info_from_json(R"({"base_url":"http://127.0.0.1:8765","token":"","api_version":"99"})");
  ASSERT_TRUE(ep);
  EXPECT_EQ(*ep, (EndpointInfo{"http://127.0.0.1:8765", "", "99"}));
  EXPECT_EQ(outcome(endpoint_info_from_json(R"({"base_url":"u","token":null})")),
            "invalid type: null, expected a string at line 1 column 28");
  EXPECT_EQ(outcome(endpoint_info_from_json("[]")),
            "invalid length 0, expected struct EndpointInfo with 3 elements at line 1 column 2");
}

TEST(Records, SourceMeta) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {R"({"source_id":"x","kind":"Window"})",
       "unknown variant `Window`, expected `monitor` or `window` at line 1 column 32"},
      {"{\"source_id\":\"\xff\",\"kind\":\"monitor\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"source_id\":\"m\",\"kind\":\"monitor\",\"zz\":\"\xff\"}", "ok"},  // a skipped value is not read
      {R"({"source_id":"m","kind":{"window":null}})", "ok"},
      {R"({"source_id":"m","kind":null})", "expected value at line 1 column 25"},
      {R"({"source_id":"m"})", "missing field `kind` at line 1 column 17"},
      {R"({"source_id":"m","kind":"monitor","monitor_index":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 52"},
      {R"({"source_id":"m","kind":"monitor","monitor_index":"1"})",
       "invalid type: string \"1\", expected usize at line 1 column 53"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(source_meta_from_json(c.text)), c.expect) << c.text;

  auto window = source_meta_from_json(
      R"({"source_id":"window:-5","kind":"window","title":null,"process_name":"a.exe"})");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (SourceMeta{"window:-5", SavedKind::Window, "a.exe", std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt}));
  auto positional = source_meta_from_json(R"(["monitor-1","window"])");
  ASSERT_TRUE(positional);
  SourceMeta want;
  want.source_id = "monitor-1";
  want.kind = SavedKind::Window;
  EXPECT_EQ(*positional, want);
  auto full = source_meta_from_json(
      R"({"source_id":"monitor-1","kind":"monitor","process_name":null,"title":null,"monitor_index":0,)"
      R"("monitor_name":"DP-1","monitor_path":"randr:DP-1#edid1234:5678"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->monitor_index, 0u);
  EXPECT_EQ(full->monitor_path, "randr:DP-1#edid1234:5678");
}

TEST(Records, Manifest) {
  struct Case {
    const char* text;
    const char* expect;
  } failures[] = {
      {R"({"platforms":null})", "invalid type: null, expected a map at line 1 column 17"},
      {R"({"platforms":[]})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"platforms":{"x":{"companions":null}}})",
       "invalid type: null, expected a sequence at line 1 column 36"},
      {R"({"platforms":{"x":{"companions":[{"note":null}]}}})",
       "invalid type: null, expected a string at line 1 column 45"},
      {R"({"platforms":{"x":{"size":-1}}})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"platforms":{"x":{"size":1.5}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {R"({"platforms":{"x":{"label":"a","label":"a"}}})", "duplicate field `label` at line 1 column 38"},
      {R"({"schema":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"platforms":{"x":5}})",
       "invalid type: integer `5`, expected struct ManifestEntry at line 1 column 19"},
      {R"({"platforms":{"x":{"companions":[5]}}})",
       "invalid type: integer `5`, expected struct CompanionFile at line 1 column 34"},
      {R"([1,{},3])", "trailing characters at line 1 column 7"},
      {"\"x\"", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
  };
  for (const auto& c : failures)
    EXPECT_EQ(outcome(manifest_from_json(c.text)), c.expect) << c.text;

  auto empty = manifest_from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Manifest{});
  auto one = manifest_from_json(R"({"schema":1,"platforms":{}})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->schema, 1u);
  EXPECT_TRUE(one->platforms.empty());

  auto m = manifest_from_json(
      R"({"zz":1,"platforms":{"b":{"label":"first"},"a":{"SHA256":"abc","zz":[]},"Zeta":{},"b":{"label":"second"},)"
      R"("pos":["L","1"],"comp":{"companions":[["f","u","s",5,"n"],{"zz":{},"file":"g"}],"size":7}}})");
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string> ids;
  for (const auto& [id, _] : m->platforms)
    ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "a", "b", "comp", "pos"}));
  EXPECT_EQ(m->platforms["b"].label, "second");
  EXPECT_EQ(m->platforms["a"], ManifestEntry{});
  EXPECT_EQ(m->platforms["pos"].label, "L");
  EXPECT_EQ(m->platforms["pos"].version, "1");
  const auto& comp = m->platforms["comp"];
  EXPECT_EQ(comp.size, 7u);
  ASSERT_EQ(comp.companions.size(), 2u);
  EXPECT_EQ(comp.companions[0], (CompanionFile{"f", "u", "s", 5, "n"}));
  EXPECT_EQ(comp.companions[1], (CompanionFile{"g", "", "", 0, ""}));
}

TEST(Records, ManifestEntryKeys) {
  const char* keys[] = {"label", "version",          "file",     "url",       "sha256",
                        "size",  "install_dir_hint", "docs_url", "companions"};
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(match_manifest_entry_key(keys[i]), static_cast<ManifestEntryField>(i)) << keys[i];
  for (const char* other : {"SHA256", "Label", "label ", "", "note"})
    EXPECT_EQ(match_manifest_entry_key(other), std::nullopt) << other;
}
