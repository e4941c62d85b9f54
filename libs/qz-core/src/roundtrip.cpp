#include "qz_core/roundtrip.hpp"

#include <algorithm>

namespace qz_core::roundtrip {

RootTable default_roots() {
  RootTable roots;
  for (const char* root : {"NQ", "ES", "CL", "GC", "RTY", "YM", "MNQ", "MES"})
    roots.emplace(root, 1.0);
  return roots;
}

RoundTripEngine engine_new(RootTable roots) {
  RoundTripEngine engine;
  engine.roots = std::move(roots);
  return engine;
}

std::vector<OpenPosition> open_positions(const RoundTripEngine& engine) {
  std::vector<OpenPosition> list;
  list.reserve(engine.positions.size());
  for (const auto& [key, pos] : engine.positions) {
    // |net| without overflow at INT64_MIN, then its low 32 bits.
    std::uint64_t magnitude =
        pos.net < 0 ? 0 - static_cast<std::uint64_t>(pos.net) : static_cast<std::uint64_t>(pos.net);
    list.push_back(OpenPosition{pos.instrument, pos.account, pos.direction,
                                static_cast<std::uint32_t>(magnitude), pos.entry_ts});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const OpenPosition& a, const OpenPosition& b) { return a.entry_ts > b.entry_ts; });
  return list;
}

}  // namespace qz_core::roundtrip
