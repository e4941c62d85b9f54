#include "shell/shell_commands/shell_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace sc = shell::shell_commands;

// What a call got back: "ok:{json}" or "err:{text}"; empty while unanswered.
struct Captured final : shell::bridge::ReplySink {
  std::string answer;
  void resolve(std::string json_text) override { answer = "ok:" + json_text; }
  void reject(std::string text) override { answer = "err:" + text; }
};

struct FakeDialogs final : shell::dialog::FileDialogs {
  std::vector<std::string> seen;
  void pick_open(shell::dialog::OpenOptions o, std::function<void(std::vector<fs::path>)> done) override {
    seen.push_back("open " + o.title.value_or("") + (o.multiple ? " multiple" : "") +
                   (o.directory ? " directory" : ""));
    if (o.multiple) return done({"/a.csv", "/b.csv"});
    done({"/a.csv"});
  }
  void pick_save(shell::dialog::SaveOptions o, std::function<void(std::optional<fs::path>)> done) override {
    seen.push_back("save " + o.default_path.value_or("").string());
    done(std::nullopt);
  }
};

struct FakeOpener final : shell::opener::Opener {
  std::vector<std::string> opened;
  velto_base::Status open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  velto_base::Status reveal(const fs::path&) override { return velto_base::fail("not here"); }
};

struct FakeUpdates final : shell::updater::UpdateCheck {
  void check(
      std::function<void(velto_base::Result<std::optional<shell::updater::UpdateOffer>>)> done) override {
    done(std::optional<shell::updater::UpdateOffer>(
        shell::updater::UpdateOffer{"0.0.62", "0.0.61", std::nullopt, "Fixes."}));
  }
};

struct Routed {
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::vector<std::string> core_calls;
  shell::bridge::CommandHandler handler;

  explicit Routed(bool with_services = true) {
    sc::Services services;
    if (with_services) services = {dialogs, opener, std::make_shared<FakeUpdates>()};
    handler =
        sc::route(shell::acl::access_tables(), std::move(services), [this](shell::bridge::Invocation& call) {
          core_calls.push_back(call.command);
          if (call.command != "list_trades") return false;
          call.reply.resolve("[]");
          return true;
        });
  }

  std::string call(std::string command, std::string args = "{}", std::string window = "main",
                   bool local = true) {
    auto sink = std::make_shared<Captured>();
    shell::bridge::Invocation inv;
    inv.command = std::move(command);
    inv.payload = shell::bridge::JsonPayload{std::move(args)};
    inv.window_label = std::move(window);
    inv.origin = "velto://app";
    inv.local_origin = local;
    inv.reply = shell::bridge::Reply(sink);
    if (!handler(inv)) return "unhandled";
    return sink->answer;
  }
};

// Environment variables set for one test and taken away after.
struct Env {
  std::vector<std::string> names;
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names.push_back(name);
  }
  ~Env() {
    for (const auto& n : names)
      ::unsetenv(n.c_str());
  }
};

TEST(ShellCommands, AdmitsRoutesAndAnswersTheFourBodies) {
  Routed r;
  EXPECT_EQ(r.call("list_trades"), "ok:[]");
  EXPECT_EQ(r.call("unknown_command"), "unhandled");
  EXPECT_EQ(r.core_calls, (std::vector<std::string>{"list_trades", "unknown_command"}));

  const struct {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"plugin:dialog|open", R"({"options":{"title":"Import","multiple":true}})",
       R"(ok:["/a.csv","/b.csv"])"},
      {"plugin:dialog|open", R"({"options":{"directory":true}})", R"(ok:"/a.csv")"},
      {"plugin:dialog|open", "{}", R"(ok:"/a.csv")"},
      {"plugin:dialog|save", R"({"options":{"defaultPath":"/tmp/velto-trades.csv"}})", "ok:null"},
      {"plugin:dialog|open", R"({"options":{"multiple":"yes"}})",
       "err:invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected "
       "a "
       "boolean"},
      {"plugin:dialog|open", R"({"options":[1]})",
       "err:invalid args `options` for command `plugin:dialog|open`: invalid type: sequence, expected a map"},
      {"plugin:opener|open_url", R"({"url":"https://velto.app/guide?x=1#y"})", "ok:null"},
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})",
       "err:Not allowed to open url file:///etc/passwd"},
      {"plugin:opener|open_url", R"({"url":"https://velto.app","with":"firefox"})",
       "err:Not allowed to open url https://velto.app"},
      {"plugin:opener|open_url", "{}",
       "err:invalid args `url` for command `plugin:opener|open_url`: missing required key url"},
      {"plugin:updater|check", "{}",
       R"(ok:{"version":"0.0.62","currentVersion":"0.0.61","date":null,"body":"Fixes."})"},
      // Admitted without a body here.
      {"plugin:updater|download", "{}", "err:plugin:updater|download is not available in this shell"},
      {"plugin:event|listen", "{}", "err:plugin:event|listen is not available in this shell"},
      {"plugin:window|title", "{}", "err:plugin:window|title is not available in this shell"},
      // Refused before anything runs.
      {"plugin:opener|open_path", R"({"path":"/bin/sh"})",
       "err:Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:window|set_title", "{}", "err:Command plugin:window|set_title not allowed by ACL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.call(c.command, c.args), c.answer) << c.command << " " << c.args;
  EXPECT_EQ(r.opener->opened, std::vector<std::string>{"https://velto.app/guide?x=1#y"});
  EXPECT_EQ(r.dialogs->seen.size(), 4u);

  // Another window, or a page that is not the program's own, gets nothing of the shell.
  EXPECT_EQ(r.call("plugin:dialog|open", "{}", "identify-0"),
            "err:Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(r.call("plugin:opener|open_url", R"({"url":"https://x.test"})", "main", false),
            "err:Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(r.dialogs->seen.size(), 4u);
  EXPECT_EQ(r.opener->opened.size(), 1u);
}

TEST(ShellCommands, MissingServicesFailExceptTheUpdateCheck) {
  Routed r(false);
  EXPECT_EQ(r.call("plugin:dialog|open"), "err:plugin:dialog|open is not available in this shell");
  EXPECT_EQ(r.call("plugin:opener|open_url", R"({"url":"https://velto.app"})"),
            "err:plugin:opener|open_url is not available in this shell");
  EXPECT_EQ(r.call("plugin:updater|check"), "ok:null");
}

// Links the page follows meet the same scope as the page's open_url: refused ones are logged
// and never reach the opener.
TEST(ShellCommands, FollowedLinksOpenOnlyInsideTheOpenerScope) {
  auto opener = std::make_shared<FakeOpener>();
  auto services = std::make_shared<sc::ServiceSet>(sc::Services{nullptr, opener, nullptr});
  const auto follow = sc::link_opener(shell::acl::access_tables(), services);
  const struct {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://velto.app/docs/guides/getting-trades-in/#tradovate", true},
      {"http://example.com/a?b=c", true},
      {"mailto:help@velto.app", true},
      {"tel:+15550100", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"velto-helper://run?cmd=sh", false},
      {"ftp://example.com/x", false},
      {"HTTPS://example.com/", false},
      {"data:text/html,<script>1</script>", false},
      {"", false},
  };
  velto_log::testing::Capture log;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    log.clear();
    follow(c.url);
    if (c.opens) want.emplace_back(c.url);
    EXPECT_EQ(opener->opened, want) << c.url;
    const auto refused = fmt::format("Not allowed to open url {}", c.url);
    EXPECT_EQ(log.contains(velto_log::Level::Warn, refused), !c.opens) << c.url;
  }
  // A control character in a refused address cannot break the log line.
  log.clear();
  follow("file:///x\nforged");
  EXPECT_EQ(log.messages(velto_log::Level::Warn),
            std::vector<std::string>{"Not allowed to open url file:///x\\nforged"});
  EXPECT_EQ(opener->opened, want);
}

#if VELTO_TEST_KIT
TEST(ShellCommands, TestHooksAnswerDialogsAndRecordOpenedAddresses) {
  velto_testing::TempDir tmp;
  Env env;
  const auto answers = tmp / "answers";
  const auto opened = tmp / "opened";
  velto_testing::write_file(answers, "/home/t/a.csv\r\ncancel\n[\"/x\",\"/y\"]\n[not a list\n");
  env.set("VELTO_TEST_DIALOG_ANSWERS", answers.string());
  env.set("VELTO_TEST_OPENED_URLS", opened.string());
  Routed r;
  EXPECT_EQ(r.call("plugin:dialog|open", R"({"options":{"title":"Import"}})"), R"(ok:"/home/t/a.csv")");
  EXPECT_EQ(r.call("plugin:dialog|save", "{}"), "ok:null");
  EXPECT_EQ(r.call("plugin:dialog|open", R"({"options":{"multiple":true}})"), R"(ok:["/x","/y"])");
  EXPECT_EQ(r.call("plugin:dialog|open", "{}"), "err:test hook: answer [not a list is not a list of paths");
  EXPECT_EQ(r.call("plugin:dialog|open", "{}"), "ok:null");  // no line left: cancelled
  EXPECT_EQ(velto_testing::read_file(fs::path(answers.string() + ".log")),
            "{\"title\":\"Import\"}\n{}\n{\"multiple\":true}\n{}\n{}\n");
  // The hooks stand after admission and the scope: a refused address is not recorded.
  EXPECT_EQ(r.call("plugin:opener|open_url", R"({"url":"mailto:help@velto.app"})"), "ok:null");
  EXPECT_EQ(r.call("plugin:opener|open_url", R"({"url":"file:///x"})"),
            "err:Not allowed to open url file:///x");
  // So do links the page follows.
  const auto follow =
      sc::link_opener(shell::acl::access_tables(),
                      std::make_shared<sc::ServiceSet>(sc::Services{nullptr, r.opener, nullptr}));
  follow("https://velto.app/followed");
  follow("file:///y");
  EXPECT_EQ(velto_testing::read_file(opened), "mailto:help@velto.app\nhttps://velto.app/followed\n");
  EXPECT_TRUE(r.dialogs->seen.empty());
  EXPECT_TRUE(r.opener->opened.empty());
}
#endif

}  // namespace
