#pragma once

#include <string>
#include <string_view>

namespace velto_base {

// A random version-4 UUID in lower-case hyphenated form, from the system's secure random source.
std::string uuid_v4();

// True for a hyphenated version-4 UUID (variant 10xx), either letter case.
bool is_uuid_v4(std::string_view text);

// Fills `out` with secure random bytes.
void random_bytes(void* out, std::size_t size);

}  // namespace velto_base
