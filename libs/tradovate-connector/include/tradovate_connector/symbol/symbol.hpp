#pragma once

#include <string>
#include <string_view>

namespace tradovate_connector::symbol {

// The instrument name of a platform contract symbol: root, blank, two-digit month, hyphen and the
// year digits as given ("ESZ4" is "ES 12-4", "NQU24" is "NQ 09-24"). Unicode white space around
// the name is trimmed; of dot-separated pieces the last that fits decides ("CME.ESZ4"). A name
// that does not fit comes back unchanged, blanks included. Never fails.
std::string normalize(std::string_view name);

}  // namespace tradovate_connector::symbol
