#pragma once

// The local calendar day of the day-based commands: read from the page's "%Y-%m-%d" text and
// written back in that form.

#include <expected>
#include <string>
#include <string_view>

#include "velto_time/local_time.hpp"

namespace app::commands {

// A year with an optional sign, a month and a day of one or two digits each; nothing may follow.
// Fails with the date reader's own text ("input contains invalid characters", ...).
std::expected<velto_time::CivilDate, std::string_view> parse_day(std::string_view text);

// "%Y-%m-%d": four-digit year, two-digit month and day.
std::string day_text(const velto_time::CivilDate& day);

}  // namespace app::commands
