#include "velto_isobmff/types.hpp"

#include <fmt/format.h>

namespace velto_isobmff {

std::string FourCC::str() const {
  std::string out;
  for (char c : chars) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

std::uint32_t sampling_frequency(std::uint8_t freq_index) {
  static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
  return freq_index < std::size(kRates) ? kRates[freq_index] : 0;
}

std::vector<std::uint8_t> audio_specific_config(std::uint8_t object_type, std::uint8_t freq_index,
                                                std::uint8_t channel_config) {
  // Bits: object type (5, or 31 and 6 more), frequency index (4), channel configuration (4),
  // then the GASpecificConfig flags frameLength, dependsOnCoreCoder and extension, all 0.
  std::uint64_t bits = 0;
  int n = 0;
  auto put = [&](std::uint64_t v, int width) {
    bits = (bits << width) | (v & ((std::uint64_t{1} << width) - 1));
    n += width;
  };
  if (object_type >= 31) {
    put(31, 5);
    put(object_type - 32u, 6);
  } else {
    put(object_type, 5);
  }
  put(freq_index, 4);
  put(channel_config, 4);
  put(0, 3);
  int padded = (n + 7) / 8 * 8;
  bits <<= (padded - n);
  std::vector<std::uint8_t> out;
  for (int shift = padded - 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  return out;
}

velto_base::Result<std::vector<std::uint8_t>> avc_decoder_configuration(std::span<const std::uint8_t> sps,
                                                                        std::span<const std::uint8_t> pps) {
  if (sps.size() < 4) {
    return velto_base::fail(fmt::format("SPS of {} bytes is too short for an avcC record", sps.size()));
  }
  if (sps.size() > 0xFFFF || pps.size() > 0xFFFF)
    return velto_base::fail("parameter set longer than 65535 bytes");
  std::vector<std::uint8_t> out;
  out.reserve(11 + sps.size() + pps.size());
  out.push_back(1);       // configurationVersion
  out.push_back(sps[1]);  // AVCProfileIndication
  out.push_back(sps[2]);  // profile_compatibility
  out.push_back(sps[3]);  // AVCLevelIndication
  out.push_back(0xFF);    // reserved bits and lengthSizeMinusOne = 3
  out.push_back(0xE1);    // reserved bits and one SPS
  out.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(sps.size()));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  out.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

}  // namespace velto_isobmff
