#include "qz_report/prompt/prompt.hpp"

#include "qz_core/paths.hpp"
#include "qz_report/crash/crash.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_report::prompt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "qz_report::prompt";

// The longest prefix of at most `limit` bytes that ends at a character boundary.
std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Back up over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

}  // namespace

void PreviousRunSlot::fill(PreviousRun previous) {
  std::lock_guard lock(mu_);
  held_ = std::move(previous);
}

std::optional<PreviousRun> PreviousRunSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(held_, std::nullopt);
}

std::string to_json(const PendingCrash& p) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object().key("crash_kind").string_or_null(p.crash_kind).key("has_minidump").boolean(p.has_minidump);
  w.end_object();
  return out;
}

std::optional<PendingCrash> pending_crash_report(PreviousRunSlot& slot) {
  return slot.with([](const std::optional<PreviousRun>& held) -> std::optional<PendingCrash> {
    if (!held || !held->unclean) return std::nullopt;
    PendingCrash pending;
    if (!held->crash_metas.empty()) {
      if (auto meta = crash::read_crash_meta(held->crash_metas.front()))
        pending.crash_kind = std::string(crash::crash_kind_name(meta->kind));
    }
    pending.has_minidump = !held->minidumps.empty();
    return pending;
  });
}

void dismiss_crash_report(PreviousRunSlot& slot) {
  if (auto taken = slot.take()) run_state::remove_crash_files(*taken);
}

bool JsErrorBudget::reserve() {
  std::size_t used = used_.load();
  while (used < kMaxJsErrorRecords) {
    if (used_.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}

void JsErrorBudget::release() {
  used_.fetch_sub(1);
}

bool JsErrorBudget::first_refusal() {
  return !refused_.exchange(true);
}

JsErrorBudget& process_js_error_budget() {
  static JsErrorBudget budget;
  return budget;
}

velto_base::Status report_js_error(std::string_view message, std::optional<std::string_view> stack,
                                   JsErrorBudget& budget, const fs::path& crashes_folder) {
  if (!budget.reserve()) {
    if (budget.first_refusal())
      VLOG_WARN(kLog, "diagnostics: {} script error reports written this run; further reports are dropped",
                kMaxJsErrorRecords);
    return {};
  }
  crash::CrashMeta meta;
  meta.kind = crash::CrashKind::Webview;
  meta.ts = crash::now_ts();
  meta.component = "webview";
  meta.version = crash::crash_version();
  meta.message = cut_text(message, kMaxJsErrorTextBytes);
  if (stack) meta.backtrace = cut_text(*stack, kMaxJsErrorTextBytes);
  auto written = crash::write_crash_meta_in(crashes_folder, meta);
  if (!written) {
    budget.release();
    return velto_base::fail(std::move(written.error()));
  }
  return {};
}

velto_base::Status report_js_error(std::string_view message, std::optional<std::string_view> stack) {
  return report_js_error(message, stack, process_js_error_budget(), crash::crashes_dir());
}

velto_base::Status reveal_logs_folder(const Reveal& reveal) {
  // The opener takes text: anything that is not valid Unicode becomes U+FFFD.
  fs::path dir = velto_unicode::from_utf8_lossy(qz_core::paths::logs_dir().string());
  return reveal(dir);
}

}  // namespace qz_report::prompt
