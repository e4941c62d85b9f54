// The command table against the protocol's own listing and the page's list of names.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "velto_json/value.hpp"

using namespace app::commands;

namespace {

std::string context_text(Context c) {
  switch (c) {
    case Context::None:
      return "-";
    case Context::State:
      return "state";
    case Context::App:
      return "app";
    case Context::AppState:
      return "app, state";
  }
  return "?";
}

std::string row_text(const CommandRow& row) {
  std::string args;
  for (const ArgSpec& a : row.args) {
    if (!args.empty()) args += ", ";
    args += std::string(a.key) + ": " + std::string(arg_kind_text(a.kind));
  }
  if (args.empty()) args = "-";
  return std::string(row.name) + " | " + context_text(row.context) + " | " + args + " | " +
         (row.runs == Runs::Sync ? "sync" : "async");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(CommandTable, EveryRowAsTheProtocolListsIt) {
  std::vector<std::string> expected;
  std::istringstream golden(read_file(VELTO_TEST_DATA_DIR "/command_table.txt"));
  for (std::string line; std::getline(golden, line);)
    if (!line.empty() && line[0] != '#') expected.push_back(line);
  std::vector<std::string> actual;
  for (const CommandRow& row : command_table())
    actual.push_back(row_text(row));
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual.size(), 92u);
  EXPECT_EQ(std::count_if(command_table().begin(), command_table().end(),
                          [](const CommandRow& r) { return r.runs == Runs::Async; }),
            26);
}

TEST(CommandTable, ThePageCallsExactlyTheseNames) {
  auto names =
      velto_json::parse_value(read_file(VELTO_TEST_DATA_DIR "/../../../web/src/bridge/commands.json"));
  ASSERT_TRUE(names) << names.error().text();
  std::set<std::string> page;
  for (const velto_json::Value& n : names->elements())
    page.insert(n.as_string());
  std::set<std::string> core;
  for (const CommandRow& row : command_table())
    core.insert(std::string(row.name));
  EXPECT_EQ(page, core);
}

TEST(CommandTable, NamesMatchExactly) {
  ASSERT_NE(find_command("list_tags"), nullptr);
  EXPECT_EQ(find_command("list_tags")->name, "list_tags");
  for (const char* name : {"List_tags", "list_tags ", " list_tags", "", "list_tag", "list_tagsx"})
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  for (const CommandRow& row : command_table())
    EXPECT_EQ(find_command(row.name), &row) << row.name;
}
