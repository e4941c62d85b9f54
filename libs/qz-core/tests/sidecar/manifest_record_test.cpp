#include "qz_core/sidecar/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_support.hpp"
#include "velto_time/time.hpp"

using namespace qz_core::sidecar;

using namespace record_support;

TEST(SidecarManifestRecord, Manifest) {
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

  // A null install_dir_hint or docs_url reads as if the key were absent, on both reading roads.
  for (const char* text : {R"({"platforms":{"x":{"label":"L","install_dir_hint":null,"docs_url":null}}})",
                           R"({"platforms":{"x":["L","","","","",0,null,null]}})"}) {
    auto nulls = manifest_from_json(text);
    ASSERT_TRUE(nulls) << text << ": " << nulls.error().message();
    ManifestEntry want;
    want.label = "L";
    EXPECT_EQ(nulls->platforms["x"], want) << text;
  }
  EXPECT_EQ(outcome(manifest_from_json(R"({"platforms":{"x":{"docs_url":5}}})")),
            "invalid type: integer `5`, expected a string at line 1 column 31");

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

TEST(SidecarManifestRecord, ManifestEntryKeys) {
  const char* keys[] = {"label", "version",          "file",     "url",       "sha256",
                        "size",  "install_dir_hint", "docs_url", "companions"};
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(match_manifest_entry_key(keys[i]), static_cast<ManifestEntryField>(i)) << keys[i];
  for (const char* other : {"SHA256", "Label", "label ", "", "note"})
    EXPECT_EQ(match_manifest_entry_key(other), std::nullopt) << other;
}
