#pragma once

// Pieces of the writer that tests check directly (sizes a test cannot reach by writing).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "velto_base/error.hpp"

namespace velto_isobmff::detail {

// The media data box always starts with 16 reserved bytes: a 32-bit header followed by 8 unused
// bytes inside the box when it stays below 4 GiB, else a 64-bit header. Either way the box list
// stays "ftyp", "mdat", "moov" and the samples need not move. A movie written first keeps the
// same header.
inline constexpr std::uint64_t kMdatHeaderSpace = 16;
std::array<std::uint8_t, 16> mdat_header(std::uint64_t box_size);

// "stco" when every offset fits 32 bits, else "co64".
std::vector<std::uint8_t> chunk_offset_box(std::span<const std::uint64_t> offsets);

// The movie box of a movie written first, at `movie_at`: `build(media_at)` gives the box when the
// samples start at `media_at`, after the box and the media data header; the box's own size
// moves that point, so it is built until its size stays.
velto_base::Result<std::vector<std::uint8_t>> place_movie(
    std::uint64_t movie_at,
    const std::function<velto_base::Result<std::vector<std::uint8_t>>(std::uint64_t)>& build);

}  // namespace velto_isobmff::detail
