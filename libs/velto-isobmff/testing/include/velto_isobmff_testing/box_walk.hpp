#pragma once

// A trusting box walker for tests: finds boxes by path in a file we wrote ourselves, so tests can
// compare exact bytes without going through the reader under test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace box_walk {

struct Box {
  std::string type;
  std::uint64_t offset = 0;  // of the header, in the file
  std::uint64_t header = 8;
  std::uint64_t size = 0;    // whole box
  std::string_view payload;  // after the header
};

inline std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
inline std::uint64_t be64(std::string_view b, std::size_t at) {
  return (std::uint64_t(be32(b, at)) << 32) | be32(b, at + 4);
}

// The boxes directly inside `data` (which starts at file offset `base`).
inline std::vector<Box> children(std::string_view data, std::uint64_t base = 0) {
  std::vector<Box> out;
  std::size_t pos = 0;
  while (pos + 8 <= data.size()) {
    Box b;
    b.offset = base + pos;
    std::uint64_t size = be32(data, pos);
    b.type = std::string(data.substr(pos + 4, 4));
    if (size == 1) {
      size = be64(data, pos + 8);
      b.header = 16;
    } else if (size == 0) {
      size = data.size() - pos;
    }
    if (size < b.header || pos + size > data.size()) break;
    b.size = size;
    b.payload = data.substr(pos + b.header, size - b.header);
    out.push_back(b);
    pos += size;
  }
  return out;
}

// Bytes to skip at the start of a container's payload before its child boxes.
inline std::size_t child_skip(std::string_view type) {
  if (type == "stsd") return 8;  // full box header + entry count
  if (type == "dref") return 8;
  if (type == "avc1") return 78;  // visual sample entry fields
  if (type == "mp4a") return 28;  // audio sample entry fields
  return 0;
}

// The first box along a path such as "moov/trak/mdia/minf/stbl/stsd/avc1/avcC"; `index` picks
// the n-th match of the first path element (for the n-th "trak", say, use "moov" then index).
inline std::optional<Box> find(std::string_view file, std::string_view path, int nth_last = 0) {
  std::string_view data = file;
  std::uint64_t base = 0;
  std::optional<Box> cur;
  std::string parent;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    std::size_t skip = child_skip(parent);
    if (skip > data.size()) return std::nullopt;
    int want = path.empty() ? nth_last : 0;
    cur.reset();
    for (const auto& b : children(data.substr(skip), base + skip)) {
      if (b.type == name && want-- == 0) {
        cur = b;
        break;
      }
    }
    if (!cur) return std::nullopt;
    data = cur->payload;
    base = cur->offset + cur->header;
    parent = std::string(name);
  }
  return cur;
}

// The n-th "trak" of the movie, as a string_view of the whole file so that paths continue from it.
inline std::optional<Box> trak(std::string_view file, int n) {
  return find(file, "moov/trak", n);
}

// Same as find(), starting inside a box found earlier.
inline std::optional<Box> find_in(const Box& from, std::string_view path) {
  std::string_view data = from.payload;
  std::uint64_t base = from.offset + from.header;
  std::optional<Box> cur;
  std::string parent = from.type;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    std::size_t skip = child_skip(parent);
    if (skip > data.size()) return std::nullopt;
    cur.reset();
    for (const auto& b : children(data.substr(skip), base + skip)) {
      if (b.type == name) {
        cur = b;
        break;
      }
    }
    if (!cur) return std::nullopt;
    data = cur->payload;
    base = cur->offset + cur->header;
    parent = std::string(name);
  }
  return cur;
}

// The entries of a table box (stts, ctts, stsc, stss, stsz, stco) as 32-bit words after the
// version/flags word and any leading fields: stsz has sample_size and count first.
inline std::vector<std::uint32_t> words(const Box& b, std::size_t skip_words) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = 4 * skip_words; at + 4 <= b.payload.size(); at += 4)
    out.push_back(be32(b.payload, at));
  return out;
}

}  // namespace box_walk
