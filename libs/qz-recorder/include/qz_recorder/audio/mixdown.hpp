#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "velto_base/error.hpp"

// One sound track for a clip out of two: both M4A files decoded to 48 kHz 16-bit stereo, added
// sample by sample with saturation (no gain), encoded to AAC again and written as one M4A.
namespace qz_recorder::audio::mixdown {

// Writes `output` only once both inputs were decoded and the mix encoded: a failed mixdown leaves
// no file behind unless the write itself fails midway. Runs wholly on the calling thread.
velto_base::Status mixdown(const std::filesystem::path& first, const std::filesystem::path& second,
                           const std::filesystem::path& output);

// The samples of the file's sound track ("open {}", "read {}", "no audio track to decode").
velto_base::Result<std::vector<std::int16_t>> decode_to_pcm(const std::filesystem::path& path);

// As long as the longer input; the shorter one counts as silence past its end.
std::vector<std::int16_t> mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b);

// Hands `mixdown` to the clip jobs' mixdown slot; start-up calls it once. The first registration
// in a process stays.
void register_mixdown();

}  // namespace qz_recorder::audio::mixdown
