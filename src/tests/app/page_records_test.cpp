// The command door's records as the real page sees them: page script in the program's own
// WebKitGTK view calls the commands through the page's bridge, over a journal seeded with real
// fills through the local HTTP API, and checks what each argument record accepts and refuses
// and the keys and kinds of every answer record.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "local_api.hpp"
#include "page_script.hpp"
#include "recordable_window.hpp"
#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_start.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using shell_test::pump_until;

// The keys and kinds of a JSON text, keys in the order written: {k:S,...}, lists as the
// distinct shapes of their elements in order of first appearance ("[S|T]", "[]" when empty),
// "int" for a number written without fraction or exponent, "real" otherwise.
class Shape {
 public:
  static std::string of(std::string_view text) {
    Shape s{text};
    std::string out = s.value();
    s.blank();
    return s.at_ == text.size() ? out : "unreadable";
  }

 private:
  explicit Shape(std::string_view t) : t_(t) {}
  void blank() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\t' || t_[at_] == '\r'))
      ++at_;
  }
  bool eat(char c) {
    blank();
    if (at_ < t_.size() && t_[at_] == c) return ++at_, true;
    return false;
  }
  std::string string() {
    std::string s;
    ++at_;
    while (at_ < t_.size() && t_[at_] != '"') {
      if (t_[at_] == '\\') ++at_;
      s += t_[at_++];
    }
    ++at_;
    return s;
  }
  std::string value() {
    blank();
    if (at_ >= t_.size()) return "?";
    const char c = t_[at_];
    if (c == '"') return string(), "text";
    if (c == '{') {
      ++at_;
      std::string out = "{";
      if (eat('}')) return "{}";
      do {
        blank();
        if (out.size() > 1) out += ',';
        out += string();
        eat(':');
        out += ":" + value();
      } while (eat(','));
      eat('}');
      return out + "}";
    }
    if (c == '[') {
      ++at_;
      std::vector<std::string> seen;
      if (!eat(']')) {
        do {
          auto s = value();
          if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
        } while (eat(','));
        eat(']');
      }
      std::string out = "[";
      for (std::size_t i = 0; i < seen.size(); ++i)
        out += (i ? "|" : "") + seen[i];
      return out + "]";
    }
    for (std::string_view word : {"null", "true", "false"}) {
      if (t_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return word == "null" ? "null" : "bool";
      }
    }
    bool real = false;
    while (at_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[at_]) != std::string_view::npos) {
      real = real || t_[at_] == '.' || t_[at_] == 'e' || t_[at_] == 'E';
      ++at_;
    }
    return real ? "real" : "int";
  }
  std::string_view t_;
  std::size_t at_ = 0;
};

TEST(PageShape, KeysInOrderKindsAndDistinctListElements) {
  EXPECT_EQ(Shape::of(R"({"b":1,"a":1.0,"c":[{"x":null},{"x":"s"},{"x":null}],"d":[],"e":true})"),
            "{b:int,a:real,c:[{x:null}|{x:text}],d:[],e:bool}");
  EXPECT_EQ(Shape::of(R"("a\"b")"), "text");
  EXPECT_EQ(Shape::of("1e16"), "real");
}

using app_test::post_fill;

struct Fill {
  std::string id, instrument, account, side;
  int size;
  double price;
  std::string timestamp;
};

std::string fill_json(const Fill& f) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("fill_id")
      .string(f.id)
      .key("instrument")
      .string(f.instrument)
      .key("account")
      .string(f.account)
      .key("side")
      .string(f.side)
      .key("size")
      .integer(f.size)
      .key("price")
      .number(f.price)
      .key("timestamp")
      .string(f.timestamp)
      .end_object();
  return out;
}

// The real program with page scripts taken from a folder of the test.
class PageRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    SHELL_REQUIRE_SERVICES();
    app_ = std::make_unique<app_test::VeltoProcess>(
        tmp_.path(),
        std::vector<std::pair<std::string, std::string>>{scripts_.env(), {"VELTO_TOKEN", kToken}});
    // Another program of this user holds the single instance: nothing of this test would run.
    const auto handed_over = [&] {
      return logs(data_ / "logs").find("handed over to the running instance") != std::string::npos;
    };
    ASSERT_TRUE(pump_until([&] { return app_test::page_loads(data_) > 0 || handed_over(); }, 90s))
        << logs(data_ / "logs");
    ASSERT_FALSE(handed_over()) << "another Velto runs for this user";
    // The page's own start-up calls may still be running; the helpers go in once it is ready.
    ASSERT_EQ(page(kHelpers), "ok true") << logs(data_ / "logs");
  }
  void TearDown() override {
    if (app_) {
      app_->send_signal(SIGINT);
      app_->wait_exit();
    }
  }

  // Runs one expression in the main page: "ok {json}" or "error {text}".
  std::string page(const std::string& script) { return scripts_.run(script); }

  // The port of the local HTTP API, once it listens.
  std::uint16_t api_port() {
    std::smatch m;
    std::string endpoint;
    pump_until(
        [&] {
          if (!fs::exists(data_ / "sidecar.json")) return false;
          endpoint = velto_testing::read_file(data_ / "sidecar.json");
          return std::regex_search(endpoint, m, std::regex(R"(127\.0\.0\.1:(\d+))"));
        },
        30s);
    return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  // T.call(cmd, args) answers "=" and the answer text, or "!" and the refusal's text when the
  // page got a string, "?{type}:" and its text when it got something else. T.events keeps
  // every event the page received.
  static constexpr const char* kHelpers = R"js((async () => {
    const h = window.webkit.messageHandlers.velto;
    const T = window.T = { events: [] };
    const before = window.__veltoEvent;
    window.__veltoEvent = (name, payload) => {
      T.events.push([name, payload]);
      if (before) return before(name, payload);
    };
    T.call = async (cmd, args) => {
      try {
        const r = await h.postMessage({cmd, args});
        if (typeof r !== 'string') return '?' + typeof r + ':' + JSON.stringify(r);
        JSON.parse(r);
        return '=' + r;
      } catch (e) {
        return typeof e === 'string' ? '!' + e : '?' + typeof e + ':' + String(e);
      }
    };
    return true;
  })())js";

  static constexpr const char* kToken = "page-records-token";
  velto_testing::TempDir tmp_;
  fs::path data_ = tmp_.path() / "Velto";
  app_test::PageScripts scripts_{tmp_.path() / "page-scripts"};
  std::unique_ptr<app_test::VeltoProcess> app_;
};

// One call of the table: the command, its arguments as page script (T holds what earlier rows
// kept), what must come back, and a statement run on the parsed answer `r` to keep values for
// later rows.
struct Row {
  std::string cmd, args, expect, keep = "";
};

// "=" and the exact answer, "!" and the exact refusal, "~" and the answer's shape.
std::string row_script(const std::vector<Row>& rows) {
  std::string js = "(async () => { const out = []; let got, r;\n";
  for (const auto& row : rows) {
    std::string cmd;
    velto_json::Writer(cmd).string(row.cmd);
    js += "got = await T.call(" + cmd + ", " + row.args + "); out.push(got);\n";
    if (!row.keep.empty()) js += "if (got[0] === '=') { r = JSON.parse(got.slice(1)); " + row.keep + "; }\n";
  }
  return js + "return out; })()";
}

void check_rows(const std::vector<Row>& rows, const std::string& answer) {
  ASSERT_EQ(answer.rfind("ok [", 0), 0u) << answer;
  auto got = velto_json::parse_value(std::string_view(answer).substr(3));
  ASSERT_TRUE(got && got->is_array()) << answer;
  ASSERT_EQ(got->elements().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string& text = got->elements()[i].as_string();
    if (row.expect.starts_with('~')) {
      ASSERT_EQ(text.substr(0, 1), "=") << row.cmd << " " << row.args << ": " << text;
      EXPECT_EQ(Shape::of(std::string_view(text).substr(1)), row.expect.substr(1))
          << row.cmd << " " << row.args << ": " << text;
    } else {
      EXPECT_EQ(text, row.expect) << row.cmd << " " << row.args;
    }
  }
}

const std::string kTradeSummary =
    "{id:text,instrument:text,account:text,direction:text,entry_ts:text,exit_ts:text,pnl_points:real,"
    "pnl_estimated:bool,size_peak:int,duration_secs:int,note:null,clips:[],tags:[],clip_status:text,"
    "mfe_points:null,mae_points:null,mfe_at:null,mae_at:null,excursion_partial:bool,watched_at:null}";
const std::string kTradeSummaryTagged =
    "{id:text,instrument:text,account:text,direction:text,entry_ts:text,exit_ts:text,pnl_points:real,"
    "pnl_estimated:bool,size_peak:int,duration_secs:int,note:null,clips:[],tags:[{id:text,name:text,"
    "color:text}],clip_status:text,mfe_points:null,mae_points:null,mfe_at:null,mae_at:null,"
    "excursion_partial:bool,watched_at:text}";
const std::string kNoNotes =
    R"(={"general_assessment":null,"entry_exit":null,"emotions":null,"process_vs_outcome":null,)"
    R"("learning":null,"mood_rating":null})";

std::string refusal(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "!invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

TEST_F(PageRecords, ArgumentAndAnswerRecordsThroughTheRealPage) {
  // Two round trips and one position left open, minutes ago, through the local API.
  const auto port = api_port();
  ASSERT_NE(port, 0) << logs(data_ / "logs");
  const auto at = [](int minutes_ago, int secs) {
    const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                   std::chrono::minutes(minutes_ago) + std::chrono::seconds(secs);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", t);
  };
  const Fill fills[] = {
      {"nq-open", "NQ 03-25", "SIM101", "buy", 1, 18000.25, at(30, 0)},
      {"nq-close", "NQ 03-25", "SIM101", "sell", 1, 18002.5, at(30, 40)},
      {"es-open", "ES 03-25", "SIM202", "sell", 2, 5000.0, at(20, 0)},
      {"es-close", "ES 03-25", "SIM202", "buy", 2, 5001.25, at(20, 75)},
      {"mes-open", "MES 03-25", "SIM101", "buy", 3, 5002.0, at(10, 0)},
  };
  for (const auto& f : fills)
    ASSERT_EQ(post_fill(port, kToken, fill_json(f)), 202) << f.id;
  ASSERT_TRUE(pump_until(
      [&] {
        return page(
                   "T.call('list_trades', {filter: {}, sortKey: 'time', sortDir: 'asc'}).then(t => "
                   "t[0] === '=' ? JSON.parse(t.slice(1)).length : -1)") == "ok 2";
      },
      30s))
      << logs(data_ / "logs");

  const std::string today = at(0, 0).substr(0, 10);
  const std::vector<Row> rows = {
      // The name is matched exactly.
      {"List_tags", "{}", "!Command List_tags not found"},
      {"list_tags ", "{}", "!Command list_tags  not found"},
      {"", "{}", "!Command  not found"},
      // Trades: the keys of a summary, the sort and the filter as the page sends them.
      {"list_trades", "{filter: {}, sortKey: 'time', sortDir: 'asc'}", "~[" + kTradeSummary + "]",
       "T.nq = r[0].id; T.es = r[1].id"},
      {"list_trades", "{filter: {direction: 'short'}, sortKey: {time: null}, sortDir: 'desc'}",
       "~[" + kTradeSummary + "]", "T.short = r.map(t => t.id).join()"},
      {"list_trades", "{filter: {}, sortKey: 'time'}",
       refusal("sortDir", "list_trades", "command list_trades missing required key sortDir")},
      {"list_trades", "{filter: {}, sort_key: 'time', sortDir: 'asc'}",
       refusal("sortKey", "list_trades", "command list_trades missing required key sortKey")},
      {"list_trades", "{filter: {}, sortKey: 'Time', sortDir: 'asc'}",
       refusal("sortKey", "list_trades",
               "unknown variant `Time`, expected one of `time`, `pnl_points`, `instrument`, `duration`, "
               "`size_peak`, `direction`")},
      {"list_trades", "{filter: {}, sortKey: 'time', sortDir: 'down'}",
       refusal("sortDir", "list_trades", "unknown variant `down`, expected `asc` or `desc`")},
      {"list_trades", "{filter: {}, sortKey: 3, sortDir: 'asc'}",
       refusal("sortKey", "list_trades", "invalid type: integer `3`, expected string or map")},
      {"list_trades", "{filter: {}, sortKey: {time: 1}, sortDir: 'asc'}",
       refusal("sortKey", "list_trades", "invalid type: integer `1`, expected unit")},
      {"list_trades", "{filter: null, sortKey: 'time', sortDir: 'asc'}",
       refusal("filter", "list_trades", "invalid type: null, expected struct ClipFilter")},
      {"list_trades", "{filter: {direction: 'Long'}, sortKey: 'time', sortDir: 'asc'}",
       refusal("filter", "list_trades", "unknown variant `Long`, expected `long` or `short`")},
      {"list_trades", "{filter: {min_duration_secs: 30.5}, sortKey: 'time', sortDir: 'asc'}",
       refusal("filter", "list_trades", "invalid type: floating point `30.5`, expected i64")},
      {"list_trades",
       "{filter: {minDurationSecs: 'x', min_pnl_points: -2, max_duration_secs: 60}, "
       "sortKey: 'duration', sortDir: 'asc'}",
       "~[" + kTradeSummary + "]", "T.short_hold = r.map(t => t.id).join()"},
      {"list_trades", "{filter: Array(12).fill(null), sortKey: 'time', sortDir: 'asc'}",
       refusal("filter", "list_trades", "invalid length 12, expected struct ClipFilter with 13 elements")},
      {"list_trades", "{filter: Array(13).fill(null), sortKey: 'pnl_points', sortDir: 'desc'}",
       "~[" + kTradeSummary + "]"},
      // Notes: six keys, null without a notes row; camelCase argument keys only.
      {"get_trade_notes", "{tradeId: T.nq}", kNoNotes},
      {"get_trade_notes", "{trade_id: T.nq}",
       refusal("tradeId", "get_trade_notes", "command get_trade_notes missing required key tradeId")},
      {"set_trade_notes", "{tradeId: T.nq, notes: {mood_rating: 4.5}}",
       refusal("notes", "set_trade_notes", "invalid type: floating point `4.5`, expected i64")},
      {"set_trade_notes", "{tradeId: T.nq, notes: [null, null, null, null, null]}",
       refusal("notes", "set_trade_notes", "invalid length 5, expected struct TradeNotes with 6 elements")},
      // No range on the rating while reading; the journal keeps 1 to 5 only, trimmed texts, and
      // replaces the row whole.
      {"set_trade_notes", "{tradeId: T.nq, notes: {learning: 'wait for the retest', mood_rating: -2}}",
       "=null"},
      {"get_trade_notes", "{tradeId: T.nq}",
       R"(={"general_assessment":null,"entry_exit":null,"emotions":null,"process_vs_outcome":null,)"
       R"("learning":"wait for the retest","mood_rating":null})"},
      {"set_trade_notes", "{tradeId: T.nq, notes: [' steady ', null, null, null, null, 4]}", "=null"},
      {"get_trade_notes", "{tradeId: T.nq}",
       R"(={"general_assessment":"steady","entry_exit":null,"emotions":null,"process_vs_outcome":null,)"
       R"("learning":null,"mood_rating":4})"},
      // Baselines: integer count, real or null averages.
      {"trade_baselines", "{instrumentRoot: null, account: null}",
       "~{trades:int,avg_size:real,avg_hold_secs:real,avg_pnl_points:real,win_rate:real,avg_mfe_points:null,"
       "avg_mae_points:null}",
       "T.baseline_trades = r.trades"},
      {"trade_baselines", "{instrumentRoot: 'ZB'}",
       R"(={"trades":0,"avg_size":null,"avg_hold_secs":null,"avg_pnl_points":null,"win_rate":null,)"
       R"("avg_mfe_points":null,"avg_mae_points":null})"},
      {"trade_baselines", "{instrumentRoot: 5}",
       refusal("instrumentRoot", "trade_baselines", "invalid type: integer `5`, expected a string")},
      // The position left open.
      {"list_open_positions", "{}", "~[{instrument:text,account:text,direction:text,size:int,entry_ts:text}]",
       "T.open = r[0].instrument + '/' + r[0].direction + '/' + r[0].size"},
      // Tags and moment tags.
      {"create_tag", "{name: 'A setup', color: 'amber'}", "~{id:text,name:text,color:text}", "T.tag = r.id"},
      {"update_tag", "{id: T.tag, name: 5}",
       refusal("name", "update_tag", "invalid type: integer `5`, expected a string")},
      {"update_tag", "{id: T.tag, name: null, color: 'lime'}", "=null"},
      {"set_trade_tags", "{tradeId: T.es, tagIds: [T.tag]}", "=null"},
      {"mark_trade_watched", "{tradeId: T.es}", "=null"},
      {"list_trades", "{filter: {tag_id: T.tag, unwatched: false}, sortKey: 'time', sortDir: 'asc'}",
       "~[" + kTradeSummaryTagged + "]", "T.tagged = r.map(t => t.id + ':' + t.tags[0].color).join()"},
      {"add_moment_tag", "{tradeId: T.nq, tSecs: 12, label: 'entry'}",
       "~{id:text,trade_id:text,t_secs:real,label:text,created_at:text}", "T.moment = r.trade_id"},
      {"add_moment_tag", "{tradeId: T.nq, tSecs: '12', label: 'entry'}",
       refusal("tSecs", "add_moment_tag", "invalid type: string \"12\", expected f64")},
      // Reals as the page's numbers come: the shortest text, exponents from 1e16 and below 1e-5.
      {"add_moment_tag", "{tradeId: T.es, tSecs: 1e16, label: 'far'}",
       "~{id:text,trade_id:text,t_secs:real,label:text,created_at:text}"},
      {"add_moment_tag", "{tradeId: T.es, tSecs: 1e15, label: 'near'}",
       "~{id:text,trade_id:text,t_secs:real,label:text,created_at:text}"},
      {"add_moment_tag", "{tradeId: T.es, tSecs: 1.5e-7, label: 'tiny'}",
       "~{id:text,trade_id:text,t_secs:real,label:text,created_at:text}"},
      {"list_moment_tags", "{tradeId: T.nq}",
       "~[{id:text,trade_id:text,t_secs:real,label:text,created_at:text}]"},
      {"list_moment_tags", "{}",
       refusal("tradeId", "list_moment_tags", "command list_moment_tags missing required key tradeId")},
      // Retro clips: required keys of the request, then the body's own refusal.
      {"generate_retro_clip", "{req: {start_rfc3339: 'x'}}",
       refusal("req", "generate_retro_clip", "missing field `date`")},
      {"generate_retro_clip", "{req: {date: 'x', start_rfc3339: 'x', end_rfc3339: 'x'}}",
       refusal("req", "generate_retro_clip", "missing field `source_ids`")},
      {"generate_retro_clip", "{req: ['" + today + "', 'x', 'y', []]}",
       refusal("req", "generate_retro_clip",
               "invalid length 4, expected struct RetroClipRequest with 5 elements")},
      {"generate_retro_clip",
       "{req: {date: '" + today + "', start_rfc3339: '" + at(5, 0) + "', end_rfc3339: '" + at(4, 0) +
           "', source_ids: [], note: null}}",
       "!no sources selected"},
      // Account masking.
      {"set_account_mask", "{mask: true, mode: 'Nicknames'}",
       refusal("mode", "set_account_mask", "unknown variant `Nicknames`, expected `all` or `nicknames`")},
      {"set_account_mask", "{mask: true, mode: {nicknames: null}}", "=null"},
      {"set_account_mask", "{mask: false, mode: 'all'}", "=null"},
      // Footage, storage and status records.
      {"list_footage", "{date: '2020-01-01'}", R"(={"sources":[]})"},
      {"get_storage_paths", "{}", "~{app_data:text,raw_footage:text,final_clips:text}"},
      {"get_storage_usage", "{}", "~{raw_footage_bytes:int,final_clips_bytes:int}"},
      {"delete_clips", "{tradeIds: []}", R"(={"deleted":0,"failed":0})"},
      {"delete_clips", "{tradeIds: 'x'}",
       refusal("tradeIds", "delete_clips", "invalid type: string \"x\", expected a sequence")},
      {"list_sessions", "{date: '2020-01-01'}", "=[]"},
      {"list_markers", "{date: '" + today + "'}", "=[]"},
      {"start_loopback", "{}", "~{port:int,state:text}"},
      {"get_settings", "{}",
       "~{lead_in_secs:int,lead_out_secs:int,max_clip_secs:int,retention_days:int,retention_size_gb:int,"
       "storage_root:text,raw_footage_root:text,final_clips_root:text,tag_hotkey:text,tag_window_secs:int,"
       "capture_presets:[],auto_resume_enabled:bool,auto_rehook_enabled:bool,resume_sources:[],favorites:[],"
       "source_aliases:[],account_aliases:[],sidecars_seen:[],monitor_order:[],source_order:[],"
       "auto_send_crash_reports:bool,telemetry_enabled:bool,telemetry_notice_shown:bool,"
       "show_new_trade_badge:bool,record_desktop_audio:bool,record_microphone:bool,microphone_device_id:text,"
       "audio_desktop_muted:bool,audio_mic_muted:bool,mask_accounts:bool,account_mask_mode:text,"
       "last_whats_new_version:text,setup_offered_platforms:[]}"},
      // Recording commands while idle.
      {"recording_active", "{}", "=false"},
      {"start_recording", "{sourceIds: []}", "!no sources selected"},
      {"start_recording", "{}",
       refusal("sourceIds", "start_recording", "command start_recording missing required key sourceIds")},
      {"start_recording", "{sourceIds: 'monitor-0'}",
       refusal("sourceIds", "start_recording", "invalid type: string \"monitor-0\", expected a sequence")},
      {"drop_marker", "{}", "!not recording"},
      {"list_audio_input_devices", "{}", "~[{id:text,name:text}]"},
      {"suspend_marker_hotkey", "{}", "=null"},
      {"resume_marker_hotkey", "{}", "=null"},
      {"telemetry_set_user", "{userId: 5}",
       refusal("userId", "telemetry_set_user", "invalid type: integer `5`, expected a string")},
      {"stop_recording", "{}", "=null"},
  };
  check_rows(rows, page(row_script(rows)));

  // What the rows kept: the filters chose the trades they name, the records carry the seeded
  // values.
  EXPECT_EQ(page("T.short === T.es && T.short_hold === T.nq"), "ok true");
  EXPECT_EQ(page("T.baseline_trades"), "ok 2");
  EXPECT_EQ(page("T.open"), R"(ok "MES 03-25/long/3")");
  EXPECT_EQ(page("T.tagged === T.es + ':lime'"), "ok true");
  EXPECT_EQ(page("T.moment === T.nq"), "ok true");
  // The journal's instants are copied as it keeps them; a whole real keeps its ".0".
  const auto stored = [](std::string t) { return t.substr(0, t.size() - 1) + "+00:00"; };
  const std::string trades =
      page("T.call('list_trades', {filter: {}, sortKey: 'time', sortDir: 'asc'}).then(t => t.slice(1))");
  EXPECT_NE(
      trades.find(R"(\"instrument\":\"NQ 03-25\",\"account\":\"SIM101\",\"direction\":\"long\",)"
                  R"(\"entry_ts\":\")" +
                  stored(fills[0].timestamp) + R"(\",\"exit_ts\":\")" + stored(fills[1].timestamp) +
                  R"(\",\"pnl_points\":2.25,\"pnl_estimated\":false,\"size_peak\":1,\"duration_secs\":40,)"),
      std::string::npos)
      << trades;
  EXPECT_NE(trades.find(R"(\"direction\":\"short\",\"entry_ts\":\")" + stored(fills[2].timestamp)),
            std::string::npos)
      << trades;
  EXPECT_NE(trades.find(R"(\"size_peak\":2,\"duration_secs\":75,)"), std::string::npos) << trades;
  EXPECT_EQ(page("T.call('list_open_positions', {})"),
            R"(ok "=[{\"instrument\":\"MES 03-25\",\"account\":\"SIM101\",\"direction\":\"long\",)"
            R"(\"size\":3,\"entry_ts\":\")" +
                fills[4].timestamp + R"(\"}]")");
  EXPECT_NE(page("T.call('list_moment_tags', {tradeId: T.nq})").find(R"(\"t_secs\":12.0,)"),
            std::string::npos);
  const std::string moments = page("T.call('list_moment_tags', {tradeId: T.es})");
  for (const char* real :
       {R"(\"t_secs\":1e16,)", R"(\"t_secs\":1000000000000000.0,)", R"(\"t_secs\":1.5e-7,)"})
    EXPECT_NE(moments.find(real), std::string::npos) << real << " in " << moments;
  // The stop's event reached the page with its null payload.
  EXPECT_TRUE(pump_until(
      [&] {
        return page("T.events.some(([n, p]) => n === 'recording://stopped' && p === 'null')") == "ok true";
      },
      10s));
}

std::string local_day() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string utc_now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// A recording of one monitor with the desktop track, a marker and a trade inside it: the
// recording commands' answers and events, then the footage, session, marker and clip records
// the recording left.
TEST_F(PageRecords, RecordingCommandsAndTheRecordsARecordingLeaves) {
  const auto port = api_port();
  ASSERT_NE(port, 0) << logs(data_ / "logs");
  const std::string day = local_day();
  const std::string kSpan = "{session_id:text,start_ts:text,end_ts:text}";
  const std::string kMarker = "{id:text,ts:text,note:null,clipped:bool,created_at:text}";
  const std::vector<Row> before = {
      {"list_monitors", "{}",
       "~[{index:int,name:text,width:int,height:int,nickname:null,device_path:text,ordinal:int}]",
       "T.monitor = 'monitor-' + r[0].index"},
      {"get_settings", "{}", "~{}", "T.settings = r"},
      // Settings keys are snake_case inside the record and typed.
      {"set_settings", "{settings: {...T.settings, lead_in_secs: '2'}}",
       refusal("settings", "set_settings", "invalid type: string \"2\", expected i64")},
      {"set_settings",
       "{settings: {...T.settings, lead_in_secs: 2, lead_out_secs: 2, record_desktop_audio: true, "
       "record_microphone: true, microphone_device_id: 'no-such-microphone', leadOutSecs: 'ignored'}}",
       "=null"},
      // A monitor that is not there stops the one that started, and warns.
      {"start_recording", "{sourceIds: [T.monitor, 'monitor-9']}", "!Failed to find the specified monitor."},
      {"recording_active", "{}", "=false"},
      // The microphone that is not there warns and the recording goes on without it.
      {"start_recording", "{sourceIds: [T.monitor, 'audio-mic']}", "~[text]", "T.started = r.join()"},
      {"start_recording", "{sourceIds: [T.monitor]}", "!recording already in progress"},
      {"recording_active", "{}", "=true"},
      {"get_settings", "{}", "~{}", "T.resume = JSON.stringify(r.resume_sources)"},
      {"drop_marker", "{}", "~" + kMarker, "T.marker = r.id"},
  };
  // The settings answer's shape is checked with the other records; here only its value is kept.
  std::string answer = page(row_script(before));
  {
    ASSERT_EQ(answer.rfind("ok [", 0), 0u) << answer;
    auto got = velto_json::parse_value(std::string_view(answer).substr(3));
    ASSERT_TRUE(got && got->is_array() && got->elements().size() == before.size()) << answer;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i].expect == "~{}") continue;
      const auto& row = before[i];
      const std::string& text = got->elements()[i].as_string();
      if (row.expect.starts_with('~')) {
        EXPECT_EQ(Shape::of(std::string_view(text).substr(1)), row.expect.substr(1))
            << row.cmd << ": " << text;
      } else {
        EXPECT_EQ(text, row.expect) << row.cmd << " " << row.args;
      }
    }
  }
  // The desktop track joins the monitor; a microphone id in the request is never launched from it.
  EXPECT_EQ(page("T.started === T.monitor + ',audio-desktop'"), "ok true") << page("T.started");
  // The saved sources of the next start: the monitor with its name and device path.
  EXPECT_EQ(page("T.resume"),
            R"(ok "[{\"kind\":\"monitor\",\"label\":\"Monitor 1\",\"monitor_index\":1,)"
            R"(\"monitor_path\":\"randr-monitor:MON-A\",\"process_name\":null,\"title\":null}]")");
  // Both warnings reached the page as {kind, detail}.
  const auto warnings = velto_json::parse_value(
      std::string_view(page("T.events.filter(([n]) => n === 'recording://warning').map(([, p]) => p)"))
          .substr(3));
  ASSERT_TRUE(warnings && warnings->is_array());
  std::vector<std::string> seen;
  for (const auto& w : warnings->elements()) {
    EXPECT_EQ(Shape::of(w.as_string()), "{kind:text,detail:text}") << w.as_string();
    seen.push_back(w.as_string());
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"kind":"source-lost","detail":"Failed to find the specified monitor."})");
  EXPECT_EQ(
      seen[1].rfind(R"({"kind":"audio-unavailable","detail":"Microphone unavailable — recording continues )"
                    R"(without it. ()",
                    0),
      0u)
      << seen[1];
  // The marker's event reached the page with the same record.
  EXPECT_TRUE(pump_until(
      [&] {
        return page(
                   "T.events.some(([n, p]) => n === 'marker-added' && JSON.parse(p).id === T.marker && "
                   "JSON.parse(p).note === null)") == "ok true";
      },
      10s));

  // A trade inside the recording, with time for its lead-out to be recorded.
  shell_test::pump_for(3s);
  ASSERT_EQ(
      post_fill(port, kToken, fill_json({"rec-open", "NQ 03-25", "SIM101", "buy", 1, 18000.0, utc_now()})),
      202);
  shell_test::pump_for(3s);
  ASSERT_EQ(
      post_fill(port, kToken, fill_json({"rec-close", "NQ 03-25", "SIM101", "sell", 1, 18001.0, utc_now()})),
      202);
  shell_test::pump_for(8s);
  EXPECT_EQ(page("T.call('stop_recording', {})"), R"(ok "=null")");
  EXPECT_TRUE(pump_until(
      [&] {
        return page("T.events.some(([n, p]) => n === 'recording://stopped' && p === 'null')") == "ok true";
      },
      10s));
  EXPECT_EQ(page("T.call('recording_active', {})"), R"(ok "=false")");

  // The clip of the trade, once it is cut.
  std::string trades;
  EXPECT_TRUE(pump_until(
      [&] {
        trades = page(
            "T.call('list_trades', {filter: {}, sortKey: 'time', sortDir: 'desc'}).then(t => { const l = "
            "JSON.parse(t.slice(1)); return l.length === 1 && l[0].clip_status !== 'pending' ? t : ''; })");
        return trades != R"(ok "")";
      },
      60s))
      << logs(data_ / "logs");
  ASSERT_EQ(trades.rfind("ok \"=", 0), 0u) << trades;
  auto listed = velto_json::parse_value(std::string_view(trades).substr(3));
  ASSERT_TRUE(listed && listed->is_string());
  EXPECT_EQ(
      Shape::of(std::string_view(listed->as_string()).substr(1)),
      "[{id:text,instrument:text,account:text,direction:text,entry_ts:text,exit_ts:text,pnl_points:real,"
      "pnl_estimated:bool,size_peak:int,duration_secs:int,note:null,clips:[{source_id:text,path:text,"
      "label:text,source_label:null,footage_start_ts:text,process_name:null}|{source_id:text,path:text,"
      "label:text,source_label:text,footage_start_ts:text,process_name:null}],tags:[],clip_status:text,"
      "mfe_points:null,mae_points:null,mfe_at:null,mae_at:null,excursion_partial:bool,watched_at:null}]")
      << listed->as_string();
  EXPECT_NE(listed->as_string().find(R"("clip_status":"ready")"), std::string::npos) << listed->as_string();

  // What the recording left on disk, as the timeline, the sessions view and the storage view
  // read it. Footage instants are written in Z with the fewest fraction digits, sessions with
  // +00:00.
  const std::vector<Row> after = {
      {"list_footage", "{date: '" + day + "'}",
       "~{sources:[{source_id:text,spans:[" + kSpan + "],label:null}|{source_id:text,spans:[" + kSpan +
           "],label:text}]}",
       "T.footage = r"},
      {"list_sessions", "{date: '" + day + "'}",
       "~[{session_id:text,start_ts:text,end_ts:text,source_count:int,size_bytes:int,blocked:null}]",
       "T.sessions = r"},
      {"list_markers", "{date: '" + day + "'}", "~[" + kMarker + "]", "T.markers = r.map(m => m.id).join()"},
      {"get_storage_usage", "{}", "~{raw_footage_bytes:int,final_clips_bytes:int}", "T.usage = r"},
  };
  check_rows(after, page(row_script(after)));
  EXPECT_EQ(page("T.markers === T.marker"), "ok true");
  EXPECT_EQ(page("T.usage.raw_footage_bytes > 0 && T.usage.final_clips_bytes > 0"), "ok true");
  const std::regex z(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z)");
  const std::regex offset(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  const auto texts = [&](const std::string& js) {
    const auto v = velto_json::parse_value(std::string_view(page(js)).substr(3));
    std::vector<std::string> out;
    if (v && v->is_array())
      for (const auto& e : v->elements())
        out.push_back(e.is_string() ? e.as_string() : "?");
    return out;
  };
  const auto spans = texts("T.footage.sources.flatMap(s => s.spans.flatMap(p => [p.start_ts, p.end_ts]))");
  EXPECT_FALSE(spans.empty());
  for (const auto& t : spans)
    EXPECT_TRUE(std::regex_match(t, z)) << t;
  const auto sessions = texts("T.sessions.flatMap(s => [s.start_ts, s.end_ts])");
  EXPECT_FALSE(sessions.empty());
  for (const auto& t : sessions)
    EXPECT_TRUE(std::regex_match(t, offset)) << t;
  EXPECT_EQ(page("T.footage.sources.map(s => s.source_id).sort().join() === "
                 "['audio-desktop', T.monitor].sort().join()"),
            "ok true")
      << page("T.footage");
}

// The door's own texts for the payload forms only the page can send (bytes, an array), and the
// settings sub-records as the sources, accounts and settings views write and read them.
TEST_F(PageRecords, PayloadFormsAndTheSettingsSubRecords) {
  const std::string kAliasMonitor =
      "{id:text,kind:text,process_name:null,keyword:null,monitor_index:int,monitor_path:text,nickname:text}";
  const std::vector<Row> rows = {
      // A byte payload carries no keys; an array lets commands without arguments run.
      {"telemetry_set_user", "new Uint8Array([1, 2, 3])",
       refusal("userId", "telemetry_set_user",
               "command telemetry_set_user expected a value for key userId but the IPC call used a bytes "
               "payload")},
      {"list_moment_tags", "new Uint8Array([1, 2, 3]).buffer",
       refusal("tradeId", "list_moment_tags",
               "command list_moment_tags expected a value for key tradeId but the IPC call used a bytes "
               "payload")},
      {"list_moment_tags", "new DataView(new ArrayBuffer(2))",
       refusal("tradeId", "list_moment_tags",
               "command list_moment_tags expected a value for key tradeId but the IPC call used a bytes "
               "payload")},
      {"recording_active", "new Uint8Array(0)", "=false"},
      {"recording_active", "[]", "=false"},
      {"list_tags", "[]", "=[]"},
      {"list_moment_tags", "['x']",
       refusal("tradeId", "list_moment_tags", "command list_moment_tags missing required key tradeId")},
      // An asynchronous row refuses with the same text.
      {"list_sessions", "{}",
       refusal("date", "list_sessions", "command list_sessions missing required key date")},
      {"report_js_error", "{message: 'boom', stack: null}", "=null"},
      // Source aliases.
      {"set_source_alias",
       "{alias: {id: 'alias-1', kind: 'monitor', monitor_index: 1, monitor_path: 'randr-monitor:MON-A', "
       "nickname: 'Left'}}",
       "=null"},
      {"set_source_alias", "{alias: {id: 'alias-2', kind: 'screen', nickname: 'x'}}",
       refusal("alias", "set_source_alias", "unknown variant `screen`, expected `monitor` or `window`")},
      {"set_source_alias", "{alias: {id: 'alias-3', kind: 'monitor', monitor_index: -1, nickname: 'x'}}",
       refusal("alias", "set_source_alias", "invalid value: integer `-1`, expected usize")},
      {"set_source_alias", "{alias: 'alias-1'}",
       refusal("alias", "set_source_alias", "invalid type: string \"alias-1\", expected struct SourceAlias")},
      {"list_source_aliases", "{}", "~[" + kAliasMonitor + "]"},
      {"list_monitors", "{}",
       "~[{index:int,name:text,width:int,height:int,nickname:text,device_path:text,ordinal:int}|{index:int,"
       "name:text,width:int,height:int,nickname:null,device_path:text,ordinal:int}]",
       "T.nick = r[0].nickname"},
      // Account aliases.
      {"set_account_alias", "{alias: {id: 'acct-1', account: 'SIM101', nickname: 'Main', tags: ['eval']}}",
       "=null"},
      {"set_account_alias", "{alias: {id: 'acct-2', account: 'SIM202', nickname: 'Other', tags: 'eval'}}",
       refusal("alias", "set_account_alias", "invalid type: string \"eval\", expected a sequence")},
      // The alias keeps the account's own tags, which only set_account_tags changes.
      {"list_account_aliases", "{}", "~[{id:text,account:text,nickname:text,tags:[]}]"},
      {"set_account_tags", "{account: 'SIM101', tags: ['eval']}", "=null"},
      {"list_account_aliases", "{}",
       R"(=[{"id":"acct-1","account":"SIM101","nickname":"Main","tags":["eval"]}])"},
      // The source order: tagged by kind, two or three keys.
      {"set_source_order",
       "{entries: [{kind: 'window', process_name: 'chart', keyword: 'ES'}, {kind: 'monitor', device_path: "
       "'randr-monitor:MON-B'}]}",
       "=null"},
      {"set_source_order", "{entries: [{kind: 'screen', device_path: 'x'}]}",
       refusal("entries", "set_source_order", "unknown variant `screen`, expected `monitor` or `window`")},
      {"saved_source_order", "{}",
       R"(=[{"kind":"window","process_name":"chart","keyword":"ES"},)"
       R"({"kind":"monitor","device_path":"randr-monitor:MON-B"}])"},
      {"source_order", "{}",
       "~[{position:int,source_id:text,kind:text,process_name:null,keyword:null,device_path:text}]"},
      // Favourites and capture presets inside the settings document.
      {"get_settings", "{}", "~{}", "T.settings = r"},
      {"set_settings",
       "{settings: {...T.settings, favorites: [{id: 'fav-1', kind: 'window', label: 'Chart', process_name: "
       "'chart', keyword: 'ES'}], capture_presets: [{name: 'desk', monitor_indices: [1, 2], window_titles: "
       "['Chart']}]}}",
       "=null"},
      {"set_settings",
       "{settings: {...T.settings, capture_presets: [{name: 'desk', monitor_indices: [1.5]}]}}",
       refusal("settings", "set_settings", "invalid type: floating point `1.5`, expected usize")},
      {"set_settings", "{settings: {...T.settings, sidecars_seen: [{platform: 'x', heartbeats: 'yes'}]}}",
       refusal("settings", "set_settings", "invalid type: string \"yes\", expected a boolean")},
      {"set_settings", "{settings: {...T.settings, account_mask_mode: 'Nicknames'}}",
       refusal("settings", "set_settings", "unknown variant `Nicknames`, expected `all` or `nicknames`")},
      {"get_settings", "{}",
       "~{lead_in_secs:int,lead_out_secs:int,max_clip_secs:int,retention_days:int,retention_size_gb:int,"
       "storage_root:text,raw_footage_root:text,final_clips_root:text,tag_hotkey:text,tag_window_secs:int,"
       "capture_presets:[{name:text,monitor_indices:[int],window_titles:[text]}],auto_resume_enabled:bool,"
       "auto_rehook_enabled:bool,resume_sources:[],favorites:[{id:text,kind:text,label:text,monitor_index:"
       "null,"
       "monitor_path:null,process_name:text,keyword:text}],source_aliases:[" +
           kAliasMonitor +
           "],account_aliases:[{id:text,account:text,nickname:text,tags:[text]}],sidecars_seen:[],"
           "monitor_order:[],source_order:[{kind:text,process_name:text,keyword:text}|{kind:text,"
           "device_path:text}],auto_send_crash_reports:bool,telemetry_enabled:bool,telemetry_notice_shown:"
           "bool,"
           "show_new_trade_badge:bool,record_desktop_audio:bool,record_microphone:bool,"
           "microphone_device_id:text,audio_desktop_muted:bool,audio_mic_muted:bool,mask_accounts:bool,"
           "account_mask_mode:text,last_whats_new_version:text,setup_offered_platforms:[]}"},
      {"auto_resume", "{}", R"(={"resumed":[],"skipped":[]})"},
      // A combination the shortcut service cannot take is refused as the hotkey, the kept one stored
      // again, and told.
      {"set_settings", "{settings: {...T.settings, tag_hotkey: 'Ctrl+NoSuchKey'}}", "=null"},
  };
  std::vector<Row> checked = rows;
  const std::string answer = page(row_script(rows));
  // The first settings read only keeps the document.
  const auto skip =
      std::find_if(checked.begin(), checked.end(), [](const Row& r) { return r.expect == "~{}"; });
  ASSERT_NE(skip, checked.end());
  const auto at = static_cast<std::size_t>(skip - checked.begin());
  auto got = velto_json::parse_value(std::string_view(answer).substr(3));
  ASSERT_TRUE(got && got->is_array() && got->elements().size() == rows.size()) << answer;
  ASSERT_EQ(got->elements()[at].as_string().rfind("={", 0), 0u);
  checked[at].expect = got->elements()[at].as_string();
  check_rows(checked, answer);
  EXPECT_EQ(page("T.nick"), R"(ok "Left")");
  EXPECT_TRUE(pump_until(
      [&] {
        return page(
                   "T.events.some(([n, p]) => n === 'settings://hotkey-rejected' && p === "
                   "'{\"attempted\":\"Ctrl+NoSuchKey\",\"kept\":\"CmdOrCtrl+Shift+T\"}')") == "ok true";
      },
      10s))
      << page("T.events");

  // A window: its list entry, its nickname from a window alias, and its saved source.
  app_test::RecordableWindow chart(tmp_.path(), "Page Chart");
  const std::string xid = chart.xid();
  ASSERT_FALSE(xid.empty());
  const std::string kWindow = "{hwnd:int,title:text,process_name:text,width:int,height:int,nickname:";
  const std::vector<Row> windows = {
      {"list_windows", "{}", "~[" + kWindow + "null}]",
       "T.window = r.find(w => w.title === 'Page Chart'); T.window_id = 'window:' + T.window.hwnd"},
      {"set_source_alias",
       "{alias: {id: 'alias-w', kind: 'window', process_name: T.window.process_name, keyword: 'Page', "
       "nickname: 'Chart'}}",
       "=null"},
      {"list_windows", "{}", "~[" + kWindow + "text}]", "T.window_nick = r[0].nickname"},
      {"start_recording", "{sourceIds: [T.window_id]}", "~[text]", "T.started = r.join()"},
      {"get_settings", "{}", "~{}", "T.resume = r.resume_sources"},
      {"stop_recording", "{}", "=null"},
  };
  std::vector<Row> window_checked = windows;
  window_checked[4].expect = "";
  const std::string window_answer = page(row_script(windows));
  auto window_got = velto_json::parse_value(std::string_view(window_answer).substr(3));
  ASSERT_TRUE(window_got && window_got->is_array() && window_got->elements().size() == windows.size())
      << window_answer;
  window_checked[4].expect = window_got->elements()[4].as_string();
  check_rows(window_checked, window_answer);
  EXPECT_EQ(
      page("T.window.hwnd === Number(" + xid + ") && T.window.width === 640 && T.window.height === 480"),
      "ok true")
      << page("T.window");
  EXPECT_EQ(page("T.window_nick"), R"(ok "Chart")");
  EXPECT_EQ(page("T.started === T.window_id"), "ok true") << page("T.started");
  EXPECT_EQ(page("JSON.stringify(T.resume) === JSON.stringify([{kind: 'window', label: 'Page Chart', "
                 "monitor_index: null, monitor_path: null, process_name: T.window.process_name, title: "
                 "'Page Chart'}])"),
            "ok true")
      << page("T.resume");
}

}  // namespace
