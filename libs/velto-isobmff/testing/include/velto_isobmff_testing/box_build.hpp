#pragma once

// Builds MP4 bytes box by box, for tests that need files no writer would make: malformed sizes,
// missing boxes, odd tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace box_build {

inline std::string u8(std::uint8_t v) {
  return std::string(1, static_cast<char>(v));
}
inline std::string u16(std::uint16_t v) {
  return u8(static_cast<std::uint8_t>(v >> 8)) + u8(static_cast<std::uint8_t>(v));
}
inline std::string u24(std::uint32_t v) {
  return u8(static_cast<std::uint8_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v));
}
inline std::string u32(std::uint32_t v) {
  return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v));
}
inline std::string u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
inline std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}
inline std::string bytes(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

inline std::string box(std::string_view type, std::string_view payload) {
  return u32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}
inline std::string full(std::string_view type, std::uint8_t version, std::uint32_t flags,
                        std::string_view payload) {
  return box(type, u8(version) + u24(flags) + std::string(payload));
}
// `levels` boxes of `type`, each inside the one before, around `inner`; built in one pass, so
// that deep nests stay cheap.
inline std::string nested(std::string_view type, std::size_t levels, std::string_view inner) {
  std::string out;
  out.reserve(levels * 8 + inner.size());
  for (std::size_t i = 0; i < levels; ++i)
    out += u32(static_cast<std::uint32_t>(8 * (levels - i) + inner.size())) + std::string(type);
  return out + std::string(inner);
}
// A box whose size field says `declared` whatever its content.
inline std::string box_sized(std::uint32_t declared, std::string_view type, std::string_view payload) {
  return u32(declared) + std::string(type) + std::string(payload);
}

inline std::string ftyp(std::string_view major = "isom", std::uint32_t minor = 512,
                        std::vector<std::string> brands = {"isom", "mp41"}) {
  std::string p = std::string(major) + u32(minor);
  for (const auto& b : brands)
    p += b;
  return box("ftyp", p);
}

inline std::string mvhd(std::uint32_t timescale = 1000, std::uint32_t duration = 0) {
  return full("mvhd", 0, 0, u32(0) + u32(0) + u32(timescale) + u32(duration) + zeros(80));
}

inline std::string tkhd(std::uint32_t track_id, std::uint16_t width = 0, std::uint16_t height = 0) {
  return full("tkhd", 0, 3,
              u32(0) + u32(0) + u32(track_id) + u32(0) + u32(0) + zeros(8 + 8 + 36) +
                  u32(std::uint32_t{width} << 16) + u32(std::uint32_t{height} << 16));
}

inline std::string mdhd(std::uint32_t timescale) {
  return full("mdhd", 0, 0, u32(0) + u32(0) + u32(timescale) + u32(0) + u16(0x55C4) + u16(0));
}

inline std::string hdlr(std::string_view handler) {
  return full("hdlr", 0, 0, u32(0) + std::string(handler) + zeros(12) + std::string("test", 5));
}

inline std::string avcc(const std::vector<std::vector<std::uint8_t>>& sps,
                        const std::vector<std::vector<std::uint8_t>>& pps) {
  std::string p =
      u8(1) + u8(100) + u8(0) + u8(30) + u8(0xFF) + u8(static_cast<std::uint8_t>(0xE0 | sps.size()));
  for (const auto& s : sps)
    p += u16(static_cast<std::uint16_t>(s.size())) + bytes(s);
  p += u8(static_cast<std::uint8_t>(pps.size()));
  for (const auto& s : pps)
    p += u16(static_cast<std::uint16_t>(s.size())) + bytes(s);
  return box("avcC", p);
}

inline std::string avc1(std::uint16_t width, std::uint16_t height, std::string_view children) {
  return box("avc1", zeros(24) + u16(width) + u16(height) + zeros(50) + std::string(children));
}

// An "esds" whose AudioSpecificConfig holds the given bytes.
inline std::string esds(const std::vector<std::uint8_t>& asc, std::uint32_t bitrate = 128000) {
  std::string dsi = u8(0x05) + u8(static_cast<std::uint8_t>(asc.size())) + bytes(asc);
  std::string dcd_body = u8(0x40) + u8(0x15) + u24(0) + u32(bitrate) + u32(bitrate) + dsi;
  std::string dcd = u8(0x04) + u8(static_cast<std::uint8_t>(dcd_body.size())) + dcd_body;
  std::string es_body = u16(0) + u8(0) + dcd + u8(0x06) + u8(1) + u8(2);
  return full("esds", 0, 0, u8(0x03) + u8(static_cast<std::uint8_t>(es_body.size())) + es_body);
}

inline std::string mp4a(std::string_view children, std::uint16_t channels = 2, std::uint32_t rate = 48000) {
  return box("mp4a", zeros(6) + u16(1) + zeros(8) + u16(channels) + u16(16) + zeros(4) + u32(rate << 16) +
                         std::string(children));
}

// One sample entry, or none when `entry` is empty.
inline std::string stsd(std::string_view entry) {
  return full("stsd", 0, 0, u32(entry.empty() ? 0 : 1) + std::string(entry));
}

// A table box: entry count, then the 32-bit words of every entry.
inline std::string table(std::string_view type, std::uint32_t count, const std::vector<std::uint32_t>& words,
                         std::uint8_t version = 0) {
  std::string p = u32(count);
  for (auto w : words)
    p += u32(w);
  return full(type, version, 0, p);
}
inline std::string stsz(std::uint32_t common, std::uint32_t count, const std::vector<std::uint32_t>& sizes) {
  std::string p = u32(common) + u32(count);
  for (auto s : sizes)
    p += u32(s);
  return full("stsz", 0, 0, p);
}

inline std::string trak(std::uint32_t track_id, std::string_view handler, std::uint32_t timescale,
                        std::string_view stbl_children, std::uint16_t width = 0, std::uint16_t height = 0) {
  return box("trak", tkhd(track_id, width, height) +
                         box("mdia", mdhd(timescale) + hdlr(handler) +
                                         box("minf", box("stbl", std::string(stbl_children)))));
}

}  // namespace box_build
