// The connector's frame work that runs on the trading session's task between heartbeats: the
// redaction of a logged frame and the parse of a snapshot frame; and the market-data session's
// work on a chart at its size limit.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tradovate_connector/frames/frames.hpp"
#include "tradovate_connector/md/charts.hpp"
#include "tradovate_connector/records/records.hpp"
#include "tradovate_connector/session/redact.hpp"

namespace {

using namespace tradovate_connector;

// A snapshot answer with `fills` fills over 100 accounts and 1,000 contracts.
std::string snapshot_frame(int fills) {
  std::string d = R"({"contracts":[)";
  for (int c = 0; c < 1000; ++c)
    fmt::format_to(std::back_inserter(d), R"({}{{"id":{},"name":"ESZ{}","contractMaturityId":{}}})",
                   c ? "," : "", 3000 + c, c % 10, 40000 + c);
  d += R"(],"accounts":[)";
  for (int a = 0; a < 100; ++a)
    fmt::format_to(std::back_inserter(d), R"({}{{"id":{},"name":"DEMO-{}-{:02}","active":true}})",
                   a ? "," : "", a, 1000 + a, a % 100);
  d += R"(],"fills":[)";
  for (int f = 0; f < fills; ++f)
    fmt::format_to(
        std::back_inserter(d),
        R"({}{{"id":{},"orderId":{},"contractId":{},"timestamp":"2024-05-01T13:{:02}:{:02}.{:03}Z",)"
        R"("tradeDate":{{"year":2024,"month":5,"day":1}},"action":"{}","qty":{},"price":{}.25,)"
        R"("active":true,"accountId":{}}})",
        f ? "," : "", 900000 + f, 500000 + f, 3000 + f % 1000, f / 60 % 60, f % 60, f % 1000,
        f % 2 ? "Buy" : "Sell", 1 + f % 5, 5000 + f % 300, f % 100);
  d += "]}";
  return R"(a[{"i":2,"s":200,"d":)" + d + "}]";
}

std::string props_event() {
  std::string e =
      R"(a[{"e":"props","d":{"entityType":"fill","eventType":"Created","entity":{"id":4123,"orderId":900,)"
      R"("contractId":3517,"timestamp":"2024-05-01T13:45:10.250Z","tradeDate":{"year":2024,"month":5,"day":1},)"
      R"("action":"Buy","qty":1,"price":5201.25,"active":true,"finallyPaired":0,"accountId":11,)"
      R"("accountName":"DEMO-1234-56","token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl"}}}])";
  while (e.size() < 1024)
    e.insert(e.size() - 3, R"(,"note":"a text that no rule touches")");
  return e;
}

void BM_RedactEvent(benchmark::State& state) {
  const std::string text = props_event();
  for (auto _ : state)
    benchmark::DoNotOptimize(session::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactEvent);

void BM_RedactSnapshot200K(benchmark::State& state) {
  std::string text = snapshot_frame(1000);
  text.resize(200 * 1024);
  for (auto _ : state)
    benchmark::DoNotOptimize(session::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactSnapshot200K)->Unit(benchmark::kMicrosecond);

// A run of token characters without dots: linear time shows as the same time per byte at
// every length.
void BM_RedactTokenRun(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'A');
  for (std::size_t i = 0; i < text.size(); i += 7)
    text[i] = "aZ9_-"[i % 5];
  for (auto _ : state)
    benchmark::DoNotOptimize(session::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(state.iterations() * text.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_RedactTokenRun)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A long run of letters before a hyphen and a digit group: the dashed-identifier rule's worst case.
void BM_RedactLetterRun(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  text += "-12345";
  for (auto _ : state)
    benchmark::DoNotOptimize(session::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactLetterRun)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Parsing the frame and reading every fill of its data, as the snapshot does.
void BM_ParseSnapshot10kFills(benchmark::State& state) {
  const std::string text = snapshot_frame(10000);
  for (auto _ : state) {
    auto frame = frames::parse_frame(text);
    std::size_t read = 0;
    for (const auto& v : frame->messages.at(0).d->find("fills")->elements())
      read += records::read_fill(v).has_value();
    if (read != 10000) state.SkipWithError("a fill did not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["frame_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseSnapshot10kFills)->Unit(benchmark::kMillisecond);

// A chart at its cut-off: 200,000 ticks arriving in chart events of 1,000 ticks each, every event
// parsed and its ticks appended, then the extremes of the hold over all of them.
void BM_ChartTicks200K(benchmark::State& state) {
  constexpr int kBatch = 1000;
  constexpr std::size_t kTicks = md::kMaxChartTicks;
  const std::int64_t bt = records::parse_instant("2024-05-01T13:45:10Z")->unix_millis();
  std::vector<std::string> batches;
  for (std::size_t b = 0; b < kTicks / kBatch; ++b) {
    std::string text =
        fmt::format(R"(a[{{"e":"chart","d":{{"charts":[{{"id":10,"bp":20800,"bt":{},"ts":0.25,"tks":[)", bt);
    for (int i = 0; i < kBatch; ++i) {
      const std::size_t n = b * kBatch + static_cast<std::size_t>(i);
      fmt::format_to(std::back_inserter(text), R"({}{{"t":{},"p":{}}})", i ? "," : "", n * 10,
                     static_cast<int>(n % 97) - 48);
    }
    text += "]}]}}]";
    batches.push_back(std::move(text));
  }
  const Instant start = *records::parse_instant("2024-05-01T13:45:10Z");
  const Instant end = *records::parse_instant("2024-05-01T14:20:00Z");
  std::size_t bytes = 0;
  for (const auto& b : batches)
    bytes += b.size();
  for (auto _ : state) {
    std::vector<md::Tick> ticks;
    for (const auto& text : batches) {
      auto frame = frames::parse_frame(text);
      const auto& element = frame->messages.at(0).d->find("charts")->elements().at(0);
      auto batch = md::parse_chart_ticks(element);
      ticks.insert(ticks.end(), batch.begin(), batch.end());
    }
    if (ticks.size() != kTicks) state.SkipWithError("a tick did not read");
    auto x = md::excursion_from_ticks(ticks, start, end);
    if (!x) state.SkipWithError("no excursion");
    benchmark::DoNotOptimize(x);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["ticks"] = static_cast<double>(kTicks);
}
BENCHMARK(BM_ChartTicks200K)->Unit(benchmark::kMillisecond);

// The extremes alone, over a chart at its cut-off.
void BM_ExcursionFromTicks200K(benchmark::State& state) {
  const Instant base = *records::parse_instant("2024-05-01T13:45:10Z");
  std::vector<md::Tick> ticks;
  ticks.reserve(md::kMaxChartTicks);
  for (std::size_t n = 0; n < md::kMaxChartTicks; ++n)
    ticks.push_back(
        md::Tick{Instant::from_unix_millis(base.unix_millis() + static_cast<std::int64_t>(n) * 10),
                 5200.0 + static_cast<double>(static_cast<int>(n % 97) - 48) * 0.25});
  const Instant end = Instant::from_unix_millis(base.unix_millis() + 3'600'000);
  for (auto _ : state) {
    auto x = md::excursion_from_ticks(ticks, base, end);
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ticks.size()));
}
BENCHMARK(BM_ExcursionFromTicks200K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
