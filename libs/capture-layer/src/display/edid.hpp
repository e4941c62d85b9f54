#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace capture_layer::display {

// What a monitor's EDID block says about it.
struct Edid {
  std::uint16_t manufacturer = 0;  // bytes 8-9, big-endian (the packed three-letter PNP id)
  std::uint16_t product = 0;       // bytes 10-11, little-endian
  // The monitor name descriptor (tag 0xFC), up to its line feed, trailing blanks removed;
  // nullopt when the block has none.
  std::optional<std::string> name;
};

// Reads the 128-byte base block; nullopt when `bytes` is not one (short, or a wrong header).
std::optional<Edid> parse_edid(std::span<const std::uint8_t> bytes);

}  // namespace capture_layer::display
