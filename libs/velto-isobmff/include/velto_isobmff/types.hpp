#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"

namespace velto_isobmff {

// A four-character code (box types, brands, handler types).
struct FourCC {
  std::array<char, 4> chars{};

  constexpr FourCC() = default;
  constexpr FourCC(const char (&s)[5]) : chars{s[0], s[1], s[2], s[3]} {}
  static constexpr FourCC from_u32(std::uint32_t v) {
    FourCC f;
    f.chars = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
    return f;
  }
  constexpr std::uint32_t to_u32() const {
    return (std::uint32_t{static_cast<unsigned char>(chars[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(chars[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(chars[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(chars[3])};
  }
  std::string_view view() const { return {chars.data(), chars.size()}; }
  // Printable form for messages: other bytes as \xNN.
  std::string str() const;

  friend constexpr bool operator==(const FourCC&, const FourCC&) = default;
};

// The file-type box.
struct FileType {
  FourCC major_brand;
  std::uint32_t minor_version = 0;
  std::vector<FourCC> compatible_brands;

  friend bool operator==(const FileType&, const FileType&) = default;
};

// One coded sample. start_time is the decode time in ticks of the track's timescale; the writer
// derives decode times from the durations and ignores it.
struct Sample {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start_time = 0;
  std::uint32_t duration = 0;
  std::int32_t rendering_offset = 0;  // composition time minus decode time
  bool is_sync = false;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The values of an AudioSpecificConfig that a sample entry carries (ISO/IEC 14496-3).
struct AacConfig {
  std::uint8_t object_type = 2;     // audio object type, 2 = AAC LC
  std::uint8_t freq_index = 3;      // sampling frequency index, 3 = 48000 Hz
  std::uint8_t channel_config = 2;  // 2 = stereo
  std::uint32_t bitrate = 0;        // bits per second, for the descriptor

  friend bool operator==(const AacConfig&, const AacConfig&) = default;
};

// Sampling frequency of an index 0-12; 0 for the reserved and explicit values.
std::uint32_t sampling_frequency(std::uint8_t freq_index);

// The two-or-more bytes of the AudioSpecificConfig for these values (no explicit frequency, no
// extensions): 0x11 0x90 for AAC LC, 48 kHz, stereo.
std::vector<std::uint8_t> audio_specific_config(std::uint8_t object_type, std::uint8_t freq_index,
                                                std::uint8_t channel_config);

// The avcC record the writer builds: version 1, profile, compatibility and level from bytes 1-3
// of the SPS, 4-byte NAL lengths (the length byte written as 0xFF), one SPS and one PPS.
// Fails for an SPS shorter than 4 bytes or a parameter set longer than 65535 bytes.
velto_base::Result<std::vector<std::uint8_t>> avc_decoder_configuration(std::span<const std::uint8_t> sps,
                                                                        std::span<const std::uint8_t> pps);

}  // namespace velto_isobmff
