#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_time/time.hpp"

namespace velto_time {

// Local time is the machine's current time-zone rules (the TZ variable, else /etc/localtime),
// daylight saving included, as the C library knows them. Every call re-reads TZ, so a change of
// the variable takes effect at the next call.

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31

  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

struct LocalTime {
  CivilTime civil;               // the wall clock
  std::int32_t offset_secs = 0;  // east of UTC, in force at the instant
};

// The wall clock at t; nullopt when the C library cannot represent it (years beyond its range).
std::optional<LocalTime> to_local(const Instant& t);

// The local calendar date of t; the UTC date when t cannot be represented locally.
CivilDate local_date(const Instant& t);

// strftime-like formatting of the local wall clock with the specifiers of format_utc; falls
// back to UTC when t cannot be represented locally.
std::string format_local(const Instant& t, std::string_view format);

// Every instant (seconds since the epoch, ascending) at which the local wall clock reads this
// civil time: none when clocks jump over it, two when they are set back across it.
std::vector<std::int64_t> local_to_unix(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                        unsigned minute, unsigned second);

// When clocks jump over this civil time: the instant of the jump, the first whose wall clock
// reads later. nullopt when the wall clock does read this time at some instant.
std::optional<std::int64_t> local_gap_end(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                          unsigned minute, unsigned second);

// The date after `d` in the proleptic Gregorian calendar.
CivilDate next_day(const CivilDate& d);

}  // namespace velto_time
