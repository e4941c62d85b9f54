#include "qz_core/retention/retention.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "retention/common.hpp"
#include "velto_log/log.hpp"

namespace qz_core::retention {

namespace fs = std::filesystem;
using detail::kTarget;
using detail::saturating_add;
using velto_time::Instant;

namespace {

// Saturates at the range of the instants the rules compare.
__int128 nanos_between(const Instant& from, const Instant& to) {
  return (static_cast<__int128>(to.secs) - from.secs) * 1'000'000'000 +
         (static_cast<__int128>(to.nanos) - from.nanos);
}

// The pending ranges sorted and merged, for a binary search per entry.
std::vector<ModifiedRange> merged(std::vector<ModifiedRange> ranges) {
  std::erase_if(ranges, [](const ModifiedRange& r) { return r.until < r.from; });
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  std::vector<ModifiedRange> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.from <= out.back().until)
      out.back().until = std::max(out.back().until, r.until);
    else
      out.push_back(r);
  }
  return out;
}

bool in_ranges(const std::vector<ModifiedRange>& ranges, const Instant& t) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), t,
                             [](const Instant& v, const ModifiedRange& r) { return v < r.from; });
  return it != ranges.begin() && t <= std::prev(it)->until;
}

}  // namespace

std::vector<fs::path> select_victims(std::span<const RetentionEntry> entries,
                                     const settings::RetentionPolicy& policy,
                                     const RetentionProtection& protection, Instant now) {
  const std::vector<ModifiedRange> pending = merged(protection.pending);
  auto is_protected = [&](const RetentionEntry& e) {
    return (protection.active_session && e.session == *protection.active_session) ||
           (protection.cutoff && e.modified >= *protection.cutoff) ||
           (!pending.empty() && in_ranges(pending, e.modified));
  };
  enum Class : char { kPinned, kProtected, kEvictable };
  std::vector<Class> cls(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    cls[i] = entries[i].pinned ? kPinned : is_protected(entries[i]) ? kProtected : kEvictable;

  std::unordered_set<std::string_view> chosen;
  auto is_chosen = [&](std::size_t i) {
    return !chosen.empty() && chosen.contains(entries[i].path.native());
  };

  if (policy.max_age) {
    const __int128 max_age = static_cast<__int128>(policy.max_age->count()) * 1'000'000'000;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (cls[i] == kEvictable && nanos_between(entries[i].modified, now) > max_age)
        chosen.insert(entries[i].path.native());
  }

  if (policy.size_cap_bytes) {
    const std::uint64_t cap = *policy.size_cap_bytes;
    std::uint64_t protected_bytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (cls[i] == kProtected) protected_bytes = saturating_add(protected_bytes, entries[i].size_bytes);
    if (protected_bytes >= cap) {
      VLOG_WARN(kTarget,
                "retention: protected footage ({} bytes) alone meets/exceeds the size cap ({} bytes); not "
                "evicting in-age footage (it can't bring usage under the cap)",
                protected_bytes, cap);
    } else {
      const std::uint64_t headroom = cap - protected_bytes;
      std::uint64_t remaining = 0;
      std::vector<std::size_t> candidates;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (cls[i] != kEvictable || is_chosen(i)) continue;
        remaining = saturating_add(remaining, entries[i].size_bytes);
        candidates.push_back(i);
      }
      if (remaining > headroom) {
        std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
          if (entries[a].modified != entries[b].modified) return entries[a].modified < entries[b].modified;
          return entries[a].path.compare(entries[b].path) < 0;
        });
        for (std::size_t i : candidates) {
          if (remaining <= headroom) break;
          chosen.insert(entries[i].path.native());
          remaining -= std::min(remaining, entries[i].size_bytes);
        }
      }
    }
  }

  std::vector<fs::path> victims;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (is_chosen(i)) victims.push_back(entries[i].path);
  return victims;
}

}  // namespace qz_core::retention
