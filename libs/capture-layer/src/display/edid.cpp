#include "display/edid.hpp"

#include <algorithm>
#include <array>

#include "velto_unicode/unicode.hpp"

namespace capture_layer::display {

std::optional<Edid> parse_edid(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> kHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (bytes.size() < 128 || !std::equal(kHeader.begin(), kHeader.end(), bytes.begin())) return std::nullopt;
  Edid edid;
  edid.manufacturer = static_cast<std::uint16_t>(bytes[8] << 8 | bytes[9]);
  edid.product = static_cast<std::uint16_t>(bytes[10] | bytes[11] << 8);
  // Four 18-byte descriptors; a display descriptor starts with three zero bytes and its tag.
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 0 || bytes[at + 3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = at + 5; i < at + 18 && bytes[i] != 0x0A; ++i)
      velto_unicode::append_utf8(name, bytes[i]);  // code page 437 in theory, ASCII in practice
    while (!name.empty() && name.back() == ' ')
      name.pop_back();
    edid.name = std::move(name);
    break;
  }
  return edid;
}

}  // namespace capture_layer::display
