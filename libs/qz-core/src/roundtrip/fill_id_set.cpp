#include "qz_core/roundtrip/fill_id_set.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace qz_core::roundtrip {
namespace {

// A slot's ref: the offset of the id's bytes shifted over its length. An id too long for the
// length field has its length stored in the 8 bytes before it instead.
constexpr int kLengthBits = 24;
constexpr std::uint64_t kLongId = (std::uint64_t{1} << kLengthBits) - 1;
// How many ids ahead insert_run() fetches slots: enough waits in flight to cover one.
constexpr std::size_t kAhead = 16;

std::size_t stored_length(std::size_t id_length) {
  return id_length >= kLongId ? id_length + 8 : id_length;
}

}  // namespace

std::uint64_t FillIdSet::hash_of(std::string_view id) {
  // The slot is taken from the low bits: mixed so that ids alike in their ends still spread.
  std::uint64_t h = short_text_hash(id);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::string_view FillIdSet::id_at(std::uint64_t ref) const {
  const std::size_t offset = static_cast<std::size_t>(ref >> kLengthBits);
  std::uint64_t length = ref & kLongId;
  if (length != kLongId) return std::string_view(bytes_.data() + offset, static_cast<std::size_t>(length));
  std::memcpy(&length, bytes_.data() + offset, sizeof length);
  return std::string_view(bytes_.data() + offset + 8, static_cast<std::size_t>(length));
}

std::size_t FillIdSet::find_slot(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const Slot& slot = slots_[pos];
    if (slot.ref == 0 || (slot.hash == hash && id_at(slot.ref) == id)) return pos;
  }
}

void FillIdSet::put_at(std::size_t pos, std::string_view id, std::uint64_t hash) {
  if (bytes_.empty()) bytes_.push_back('\0');
  const std::uint64_t offset = bytes_.size();
  if (id.size() >= kLongId) {
    const std::uint64_t length = id.size();
    bytes_.append(reinterpret_cast<const char*>(&length), sizeof length);
    slots_[pos] = Slot{hash, (offset << kLengthBits) | kLongId};
  } else {
    slots_[pos] = Slot{hash, (offset << kLengthBits) | id.size()};
  }
  bytes_.append(id);
  ++size_;
}

void FillIdSet::grow_for(std::size_t n) {
  // At most three quarters full, so that a probe for a missing id ends soon.
  if (!slots_.empty() && n <= slots_.size() / 4 * 3) return;
  std::size_t count = 16;
  while (count / 4 * 3 < n)
    count *= 2;
  rebuild(count);
}

void FillIdSet::rebuild(std::size_t slot_count) {
  Slots slots(slot_count);
  std::string bytes;
  bytes.reserve(bytes_.size() - dead_bytes_ + 1);
  bytes.push_back('\0');
  const std::size_t mask = slot_count - 1;
  for (const Slot& slot : slots_) {
    if (slot.ref == 0) continue;
    std::size_t pos = slot.hash & mask;
    while (slots[pos].ref != 0)
      pos = (pos + 1) & mask;
    const std::uint64_t offset = bytes.size();
    const std::string_view id = id_at(slot.ref);
    if (id.size() >= kLongId) {
      const std::uint64_t length = id.size();
      bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    }
    bytes.append(id);
    slots[pos] = Slot{slot.hash, (offset << kLengthBits) | (slot.ref & kLongId)};
  }
  slots_ = std::move(slots);
  bytes_ = std::move(bytes);
  dead_bytes_ = 0;
}

bool FillIdSet::contains(std::string_view id) const {
  if (slots_.empty()) return false;
  return slots_[find_slot(id, hash_of(id))].ref != 0;
}

bool FillIdSet::insert(std::string_view id) {
  grow_for(size_ + 1);
  const std::uint64_t hash = hash_of(id);
  const std::size_t pos = find_slot(id, hash);
  if (slots_[pos].ref != 0) return false;
  put_at(pos, id, hash);
  return true;
}

void FillIdSet::insert_run(std::span<const std::string_view> ids, std::span<bool> added) {
  if (ids.empty()) return;
  // Room for all of them first: no slot moves while the run is looked up.
  grow_for(size_ + ids.size());
  const std::size_t mask = slots_.size() - 1;
  std::array<std::uint64_t, kAhead> hashes{};
  auto fetch = [&](std::size_t i) {
    const std::uint64_t hash = hash_of(ids[i]);
    hashes[i % kAhead] = hash;
    __builtin_prefetch(&slots_[hash & mask], 1);
  };
  for (std::size_t i = 0; i < std::min(kAhead, ids.size()); ++i)
    fetch(i);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t hash = hashes[i % kAhead];
    if (i + kAhead < ids.size()) fetch(i + kAhead);
    const std::size_t pos = find_slot(ids[i], hash);
    added[i] = slots_[pos].ref == 0;
    if (added[i]) put_at(pos, ids[i], hash);
  }
}

bool FillIdSet::erase(std::string_view id) {
  if (slots_.empty()) return false;
  std::size_t hole = find_slot(id, hash_of(id));
  if (slots_[hole].ref == 0) return false;
  dead_bytes_ += stored_length(id.size());
  // Later ids of the same probe run move up into the hole, unless their own slot lies after it.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j].ref != 0; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    const bool home_after_hole = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (home_after_hole) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --size_;
  // The bytes of erased ids are dropped once they are the larger part.
  if (dead_bytes_ > 4096 && dead_bytes_ * 2 > bytes_.size()) rebuild(slots_.size());
  return true;
}

void FillIdSet::reserve(std::size_t n) {
  grow_for(n);
  if (n > size_) {
    const std::size_t live = bytes_.size() > dead_bytes_ ? bytes_.size() - dead_bytes_ : 0;
    const std::size_t per_id = size_ > 0 ? live / size_ + 1 : 16;
    bytes_.reserve(bytes_.size() + (n - size_) * per_id);
  }
}

void FillIdSet::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  bytes_.clear();
  size_ = 0;
  dead_bytes_ = 0;
}

bool operator==(const FillIdSet& a, const FillIdSet& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](std::string_view id) { return b.contains(id); });
}

}  // namespace qz_core::roundtrip
