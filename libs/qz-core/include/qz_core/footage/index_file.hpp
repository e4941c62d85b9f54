#pragma once

#include <string_view>

#include "velto_base/error.hpp"

namespace qz_core::footage {

// Writes all of `bytes` to the open file `fd`, retrying interrupted and partial writes. The
// recorder's appender and retention's rewrite of an index both write through it. The error is
// the system's (errno as its code), or "failed to write whole buffer" when nothing more is taken.
velto_base::Status write_all(int fd, std::string_view bytes);

// Appends `line` and its "\n" to the index open for reading and appending at `fd`, in one write. When the
// append fails part-way (a full disk), the file is cut back to where the line began, so that the
// fragment never swallows the next line; when that cut fails as well, the next append finds no
// "\n" at the end of the file and starts its line with one. The caller holds the index's lock.
// Errors are write_all's.
velto_base::Status append_line(int fd, std::string_view line);

}  // namespace qz_core::footage
