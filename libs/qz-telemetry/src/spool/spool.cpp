#include "qz_telemetry/spool/spool.hpp"

#include <string>

#include "qz_core/paths.hpp"
#include "qz_report/files/files.hpp"
#include "velto_log/log.hpp"

namespace qz_telemetry::spool {

namespace fs = std::filesystem;
namespace files = qz_report::files;
using velto_base::Status;

namespace {

constexpr std::string_view kLog = "qz_telemetry::spool";

std::string read_or_empty(const fs::path& path) {
  auto text = files::read_text(path);
  return text ? std::move(*text) : std::string();
}

// The lines joined with "\n" and one "\n" after the last; empty for none.
std::string joined(std::vector<std::string_view>::const_iterator first,
                   std::vector<std::string_view>::const_iterator last) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    out.append(*it);
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t eol = text.find('\n', start);
    if (eol == std::string_view::npos) {
      lines.push_back(text.substr(start));  // a non-empty tail
      break;
    }
    std::string_view line = text.substr(start, eol - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = eol + 1;
  }
  return lines;
}

fs::path default_path() {
  return qz_core::paths::app_data_dir() / "telemetry" / "spool.jsonl";
}

Spool::Spool(std::function<fs::path()> path) : path_(std::move(path)) {}

fs::path Spool::temporary_path() const {
  fs::path p = path_();
  p.replace_extension("jsonl.tmp");
  return p;
}

Status Spool::append(const Event& event) {
  std::lock_guard lock(mu_);
  const fs::path file = path_();
  if (auto made = files::create_dirs(file.parent_path()); !made)
    return velto_base::fail(std::move(made.error()).context("create telemetry dir"));

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (!ec && size >= kTrimThreshold) {
    const std::string text = read_or_empty(file);
    const auto lines = split_lines(text);
    std::uint64_t total = 0;
    auto keep_from = lines.end();
    while (keep_from != lines.begin()) {
      const std::uint64_t with = total + std::prev(keep_from)->size() + 1;
      if (with > kTrimBudget) break;  // the first line that does not fit ends the walk
      total = with;
      --keep_from;
    }
    if (auto rewritten = files::replace_through(file, temporary_path(), joined(keep_from, lines.end()));
        !rewritten)
      return rewritten;
    // Lines read before the trim are no longer the first lines: their acknowledgement must not
    // remove what is there now.
    generation_.fetch_add(1);
  }

  std::string line = to_json(event);
  line += '\n';
  return files::append_bytes(file, line);
}

SpoolBatch Spool::read_batch(std::size_t max) {
  std::lock_guard lock(mu_);
  SpoolBatch batch;
  batch.generation = generation_.load();
  const std::string text = read_or_empty(path_());
  for (std::string_view line : split_lines(text)) {
    if (batch.events.size() >= max) break;
    ++batch.consumed;
    auto event = event_from_json(line);
    if (!event) {
      VLOG_DEBUG(kLog, "telemetry spool: skipping corrupt line: {}", event.error().message());
      continue;
    }
    batch.events.push_back(std::move(*event));
  }
  return batch;
}

Status Spool::ack(std::size_t consumed, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation_.load() != generation) return {};
  return drop_first_lines(consumed);
}

Status Spool::drop_first_lines(std::size_t n) {
  const fs::path file = path_();
  const std::string text = read_or_empty(file);
  const auto lines = split_lines(text);
  auto first = n >= lines.size() ? lines.end() : lines.begin() + static_cast<std::ptrdiff_t>(n);
  return files::replace_through(file, temporary_path(), joined(first, lines.end()));
}

void Spool::clear() {
  std::lock_guard lock(mu_);
  generation_.fetch_add(1);
  std::error_code ignored;
  fs::remove(path_(), ignored);
}

Spool& process_spool() {
  static Spool* spool = new Spool();  // used by tasks that outlive main's locals
  return *spool;
}

fs::path path() {
  return process_spool().path();
}
Status append(const Event& event) {
  return process_spool().append(event);
}
SpoolBatch read_batch(std::size_t max) {
  return process_spool().read_batch(max);
}
Status ack(std::size_t consumed, std::uint64_t generation) {
  return process_spool().ack(consumed, generation);
}
void clear() {
  process_spool().clear();
}

}  // namespace qz_telemetry::spool
