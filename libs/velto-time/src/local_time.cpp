#include "velto_time/local_time.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

namespace velto_time {

namespace {

constexpr std::int64_t kSampleStep = 3 * 3600;
constexpr int kSamples = 16;  // each side: two days

// The UTC offset in force at `secs`, or nullopt outside the C library's range. The caller has
// called tzset().
std::optional<std::int32_t> offset_at(std::int64_t secs) {
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max())
    return std::nullopt;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// The distinct offsets in force within two days of `wall` read as UTC; a transition pair closer
// than the sampling step does not occur in the tz database.
std::vector<std::int32_t> offsets_near(std::int64_t wall) {
  std::vector<std::int32_t> offsets;
  for (int k = -kSamples; k <= kSamples; ++k) {
    auto off = offset_at(wall + k * kSampleStep);
    if (off && std::find(offsets.begin(), offsets.end(), *off) == offsets.end()) offsets.push_back(*off);
  }
  return offsets;
}

}  // namespace

std::optional<LocalTime> to_local(const Instant& t) {
  ::tzset();  // localtime_r alone need not notice a changed TZ
  auto off = offset_at(t.secs);
  if (!off) return std::nullopt;
  // The wall clock from the offset rather than from struct tm, which may carry a leap second.
  return LocalTime{to_civil(Instant{t.secs + *off, t.nanos}), *off};
}

CivilDate local_date(const Instant& t) {
  auto local = to_local(t);
  CivilTime c = local ? local->civil : to_civil(t);
  return CivilDate{c.year, c.month, c.day};
}

std::string format_local(const Instant& t, std::string_view format) {
  auto local = to_local(t);
  std::int32_t off = local ? local->offset_secs : 0;
  // Shifting by the offset makes the UTC formatter print the wall clock.
  return format_utc(Instant{t.secs + off, t.nanos}, format);
}

std::vector<std::int64_t> local_to_unix(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                        unsigned minute, unsigned second) {
  ::tzset();
  const std::int64_t wall = civil_to_unix(year, month, day, hour, minute, second);
  std::vector<std::int64_t> found;
  for (std::int32_t off : offsets_near(wall)) {
    if (offset_at(wall - off) == off) found.push_back(wall - off);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::optional<std::int64_t> local_gap_end(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                          unsigned minute, unsigned second) {
  if (!local_to_unix(year, month, day, hour, minute, second).empty()) return std::nullopt;
  const std::int64_t wall = civil_to_unix(year, month, day, hour, minute, second);
  auto offsets = offsets_near(wall);
  if (offsets.size() < 2) return std::nullopt;
  auto [min_off, max_off] = std::minmax_element(offsets.begin(), offsets.end());
  // Before the jump the wall clock reads earlier than `wall`, from the jump on later.
  auto reads_later = [&](std::int64_t t) {
    auto off = offset_at(t);
    return off && t + *off >= wall;
  };
  std::int64_t lo = wall - *max_off, hi = wall - *min_off;
  if (reads_later(lo) || !reads_later(hi)) return std::nullopt;
  while (hi - lo > 1) {
    std::int64_t mid = lo + (hi - lo) / 2;
    (reads_later(mid) ? hi : lo) = mid;
  }
  return hi;
}

CivilDate next_day(const CivilDate& d) {
  Instant next{civil_to_unix(d.year, d.month, d.day, 0, 0, 0) + 86400, 0};
  CivilTime c = to_civil(next);
  return CivilDate{c.year, c.month, c.day};
}

}  // namespace velto_time
