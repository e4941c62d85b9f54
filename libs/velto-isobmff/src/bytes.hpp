#pragma once

// Big-endian byte building and bounded reading, shared by the box reader and writer.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "velto_isobmff/types.hpp"

namespace velto_isobmff::detail {

// Appends big-endian values to a byte vector; boxes are opened and closed around their content.
class ByteWriter {
 public:
  std::vector<std::uint8_t>& bytes() { return out_; }
  std::size_t size() const { return out_.size(); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u24(std::uint32_t v) {
    u8(static_cast<std::uint8_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void fourcc(FourCC c) {
    for (char ch : c.chars)
      u8(static_cast<std::uint8_t>(ch));
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // Opens a box: writes a size placeholder and the type; returns where the box starts.
  std::size_t begin(FourCC type) {
    std::size_t at = out_.size();
    u32(0);
    fourcc(type);
    return at;
  }
  std::size_t begin_full(FourCC type, std::uint8_t version, std::uint32_t flags) {
    std::size_t at = begin(type);
    u8(version);
    u24(flags);
    return at;
  }
  // Closes the box opened at `at` by writing its size (boxes built in memory stay far below 4 GiB).
  void end(std::size_t at) { put_u32(at, static_cast<std::uint32_t>(out_.size() - at)); }

  void put_u32(std::size_t at, std::uint32_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 24);
    out_[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out_[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 3] = static_cast<std::uint8_t>(v);
  }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads big-endian values from a byte span without ever going past it: a read beyond the end
// yields zeros and marks the reader as overrun, which the caller checks once per box.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool overrun() const { return overrun_; }
  bool has(std::uint64_t n) const { return n <= remaining(); }

  std::uint8_t u8() {
    if (!take(1)) return 0;
    return data_[pos_ - 1];
  }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    return static_cast<std::uint16_t>((data_[pos_ - 2] << 8) | data_[pos_ - 1]);
  }
  std::uint32_t u24() {
    if (!take(3)) return 0;
    const auto* p = &data_[pos_ - 3];
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    const auto* p = &data_[pos_ - 4];
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  FourCC fourcc() { return FourCC::from_u32(u32()); }
  std::span<const std::uint8_t> bytes(std::uint64_t n) {
    if (!take(n)) return {};
    return data_.subspan(pos_ - static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  void skip(std::uint64_t n) { (void)take(n); }
  // The rest of the data, consumed.
  std::span<const std::uint8_t> rest() { return bytes(remaining()); }
  // A NUL-terminated string (or up to the end when there is no NUL).
  std::string cstring() {
    std::string s;
    while (pos_ < data_.size()) {
      char c = static_cast<char>(data_[pos_++]);
      if (c == '\0') return s;
      s.push_back(c);
    }
    return s;
  }

 private:
  bool take(std::uint64_t n) {
    if (overrun_ || n > remaining()) {
      overrun_ = true;
      pos_ = data_.size();
      return false;
    }
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

}  // namespace velto_isobmff::detail
