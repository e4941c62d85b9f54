// BGRA to YUV 4:2:0 per 1080p frame, pinned to one core: libyuv (the encoder's converter),
// libswscale (the converter it replaced) and a plain copy of the frame as the floor. Every
// iteration reads another of 200 distinct frames and writes another of 8 outputs, so neither side
// is served from the cache. The time per iteration is the time per frame.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "affinity.hpp"
#include "capture_layer/image_scale.hpp"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
constexpr int kFrames = 200;
constexpr int kOutputs = 8;

// 200 frames of different content (a cheap generator: the cost of converting does not depend on it).
const std::vector<std::vector<std::uint8_t>>& frames() {
  static const auto all = [] {
    std::vector<std::vector<std::uint8_t>> out(kFrames);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& f : out) {
      f.resize(kFrameBytes);
      for (std::size_t i = 0; i < kFrameBytes; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&f[i], &x, 8);
      }
    }
    return out;
  }();
  return all;
}

struct I420 {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight);
  std::vector<std::uint8_t> u = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight / 4);
  std::vector<std::uint8_t> v = std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight / 4);
};

void BM_Libyuv(benchmark::State& state) {
  const auto& in = frames();
  CpuPin pin(1);
  std::vector<I420> out(kOutputs);
  std::size_t n = 0;
  for (auto _ : state) {
    I420& o = out[n % kOutputs];
    const capture_layer::I420Planes planes{.y = o.y.data(),
                                           .y_stride = kWidth,
                                           .u = o.u.data(),
                                           .u_stride = kWidth / 2,
                                           .v = o.v.data(),
                                           .v_stride = kWidth / 2};
    if (!capture_layer::bgra_to_i420(in[n % kFrames].data(), kWidth * 4, kWidth, kHeight, planes)) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::ClobberMemory();
    ++n;
  }
}

void BM_Libswscale(benchmark::State& state) {
  const auto& in = frames();
  CpuPin pin(1);
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(sws, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
  std::vector<I420> out(kOutputs);
  std::size_t n = 0;
  for (auto _ : state) {
    I420& o = out[n % kOutputs];
    const std::uint8_t* src[1] = {in[n % kFrames].data()};
    const int src_stride[1] = {kWidth * 4};
    std::uint8_t* dst[3] = {o.y.data(), o.u.data(), o.v.data()};
    const int dst_stride[3] = {kWidth, kWidth / 2, kWidth / 2};
    sws_scale(sws, src, src_stride, 0, kHeight, dst, dst_stride);
    benchmark::ClobberMemory();
    ++n;
  }
  sws_freeContext(sws);
}

void BM_Memcpy(benchmark::State& state) {
  const auto& in = frames();
  CpuPin pin(1);
  std::vector<std::vector<std::uint8_t>> out(kOutputs, std::vector<std::uint8_t>(kFrameBytes));
  std::size_t n = 0;
  for (auto _ : state) {
    std::memcpy(out[n % kOutputs].data(), in[n % kFrames].data(), kFrameBytes);
    benchmark::ClobberMemory();
    ++n;
  }
}

}  // namespace

BENCHMARK(BM_Libyuv)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Libswscale)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
