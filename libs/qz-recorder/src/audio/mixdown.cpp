#include "qz_recorder/audio/mixdown.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "qz_recorder/audio/mft.hpp"
#include "qz_recorder/audio/writer.hpp"
#include "velto_isobmff/file.hpp"
#include "velto_isobmff/reader.hpp"

namespace qz_recorder::audio::mixdown {

namespace fs = std::filesystem;
using velto_base::Result;
using velto_base::Status;

namespace {

// 4,800 stereo frames: 100 ms at 48 kHz.
constexpr std::size_t kEncodeBlockBytes = 19'200;

// Little-endian 16-bit samples out of the decoder's byte stream; a byte left over waits for the
// next chunk, and one left at the very end is dropped.
class SampleCollector {
 public:
  void add(const std::vector<mft::Chunk>& chunks) {
    for (const mft::Chunk& c : chunks) {
      for (std::uint8_t byte : *c) {
        if (low_) {
          samples_.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(*low_ | (byte << 8))));
          low_.reset();
        } else {
          low_ = byte;
        }
      }
    }
  }
  std::vector<std::int16_t> take() { return std::move(samples_); }

 private:
  std::vector<std::int16_t> samples_;
  std::optional<std::uint8_t> low_;
};

}  // namespace

Result<std::vector<std::int16_t>> decode_to_pcm(const fs::path& path) {
  {
    auto file = velto_isobmff::InputFile::open(path);
    if (!file)
      return velto_base::fail(std::move(file.error()).context(fmt::format("open {}", path.string())));
    VELTO_TRY(file->length());
  }
  auto reader = velto_isobmff::Reader::open(path);
  if (!reader)
    return velto_base::fail(std::move(reader.error()).context(fmt::format("read {}", path.string())));

  const velto_isobmff::Track* sound = nullptr;
  for (const auto& [id, track] : reader->tracks()) {
    if (track.handler_type() == velto_isobmff::FourCC("soun")) {
      sound = &track;
      break;
    }
  }
  if (!sound) return velto_base::fail("no audio track to decode");
  const std::uint32_t track_id = sound->track_id();
  const std::uint32_t count = sound->sample_count();

  auto decoder = VELTO_TRY(mft::Transform::new_aac_decoder());
  SampleCollector pcm;
  for (std::uint32_t i = 1; i <= count; ++i) {
    auto sample = VELTO_TRY(reader->read_sample(track_id, i));
    if (!sample) continue;
    auto chunks = VELTO_TRY(decoder->process_input(sample->bytes));
    pcm.add(chunks);
  }
  auto rest = VELTO_TRY(decoder->drain());
  pcm.add(rest);
  return pcm.take();
}

std::vector<std::int16_t> mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  const std::size_t n = std::max(a.size(), b.size());
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int x = i < a.size() ? a[i] : 0;
    const int y = i < b.size() ? b[i] : 0;
    out[i] = static_cast<std::int16_t>(std::clamp(x + y, -32768, 32767));
  }
  return out;
}

Status mixdown(const fs::path& first, const fs::path& second, const fs::path& output) {
  std::vector<std::int16_t> mixed;
  {
    auto a = VELTO_TRY(decode_to_pcm(first));
    auto b = VELTO_TRY(decode_to_pcm(second));
    mixed = mix_saturating(a, b);
  }  // the inputs go before the encoding starts

  auto encoder = VELTO_TRY(mft::Transform::new_aac_encoder());
  std::vector<mft::Chunk> frames;
  std::vector<std::uint8_t> block;
  block.reserve(kEncodeBlockBytes);
  for (std::size_t at = 0; at < mixed.size(); at += kEncodeBlockBytes / 2) {
    const std::size_t n = std::min(kEncodeBlockBytes / 2, mixed.size() - at);
    block.clear();
    for (std::size_t i = at; i < at + n; ++i) {
      const auto u = static_cast<std::uint16_t>(mixed[i]);
      block.push_back(static_cast<std::uint8_t>(u & 0xFF));
      block.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    auto out = VELTO_TRY(encoder->process_input(block));
    frames.insert(frames.end(), out.begin(), out.end());
  }
  auto rest = VELTO_TRY(encoder->drain());
  frames.insert(frames.end(), rest.begin(), rest.end());
  return writer::write_m4a(frames, output);
}

}  // namespace qz_recorder::audio::mixdown
