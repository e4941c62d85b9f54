#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/large_table.hpp"

namespace qz_core::roundtrip {

// A hash of a short text (fill ids, instruments, accounts: a few to a few dozen bytes), eight
// bytes at a time: std::hash's byte-wise mixing cost more than the table lookups it serves. Held in
// memory only, never stored, so it may change.
inline std::uint64_t short_text_hash(std::string_view text) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL * (text.size() + 1);
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * 0x94d049bb133111ebULL;
    h ^= h >> 29;
  }
  return h;
}

// The ids of the fills an engine has taken, compared as exact texts. Open addressing over each
// id's 64-bit hash with linear probing, the ids' bytes back to back in one buffer. The start-up
// replay puts every stored fill's id in: with a million of them the table is far larger than the
// caches and probed at random, so what a probe costs is its wait for memory. insert_run() looks a
// run of ids up with their slots fetched ahead, so those waits overlap instead of adding up.
class FillIdSet {
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t ref = 0;  // 0: empty; else where the id's bytes are and how many
  };
  using Slots = std::vector<Slot, velto_base::LargeTableAllocator<Slot>>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return set_->id_at(set_->slots_[pos_].ref); }
    const_iterator& operator++() {
      ++pos_;
      skip_empty();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.pos_ == b.pos_; }

   private:
    friend class FillIdSet;
    const_iterator(const FillIdSet* set, std::size_t pos) : set_(set), pos_(pos) { skip_empty(); }
    void skip_empty() {
      while (pos_ < set_->slots_.size() && set_->slots_[pos_].ref == 0)
        ++pos_;
    }
    const FillIdSet* set_ = nullptr;
    std::size_t pos_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(std::string_view id) const;
  // True when `id` was not in the set before.
  bool insert(std::string_view id);
  // Each id of `ids` in their order, as insert() would one after the other; `added[i]` tells
  // whether ids[i] was new. `added` is as long as `ids`.
  void insert_run(std::span<const std::string_view> ids, std::span<bool> added);
  // True when `id` was in the set.
  bool erase(std::string_view id);
  // Room for `n` ids in all without growing.
  void reserve(std::size_t n);
  void clear();

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size()); }

  // The same ids, whatever the order they were put in.
  friend bool operator==(const FillIdSet& a, const FillIdSet& b);

 private:
  static std::uint64_t hash_of(std::string_view id);
  std::string_view id_at(std::uint64_t ref) const;
  // The slot holding `id`, or the empty slot where it would go.
  std::size_t find_slot(std::string_view id, std::uint64_t hash) const;
  void put_at(std::size_t pos, std::string_view id, std::uint64_t hash);
  void grow_for(std::size_t n);
  void rebuild(std::size_t slot_count);

  Slots slots_;        // a power of two of them, or none
  std::string bytes_;  // every id's bytes; byte 0 unused, so no id is at offset 0
  std::size_t size_ = 0;
  std::size_t dead_bytes_ = 0;  // of erased ids, still in bytes_
};

}  // namespace qz_core::roundtrip
