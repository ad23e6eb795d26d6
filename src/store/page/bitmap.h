// The bit sets of the allocators.
//
// Their stored form is fixed by their capacity except for the words themselves. So each type
// describes it once, in `code`, which a `StateWriter` turns into bytes and a `StateReader` checks
// and loads from bytes.
#pragma once

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "store/page/encoding.h"

namespace zolt::store {

struct StateWriter {
  std::string bytes;

  void constant(size_t value) { append(bytes, static_cast<uint32_t>(value)); }
  void words(std::span<const uint64_t> words) {
    bytes.append(reinterpret_cast<const char*>(words.data()), words.size_bytes());
  }
};

// Into bytes of the state's stored size, which the caller has checked; it writes nothing beyond.
struct StateOverwriter {
  std::span<char> rest;

  void constant(size_t value) {
    const auto word = static_cast<uint32_t>(value);
    copy({reinterpret_cast<const char*>(&word), sizeof word});
  }
  void words(std::span<const uint64_t> words) {
    copy({reinterpret_cast<const char*>(words.data()), words.size_bytes()});
  }

 private:
  void copy(Bytes bytes) {
    const size_t count = std::min(bytes.size(), rest.size());
    std::memcpy(rest.data(), bytes.data(), count);
    rest = rest.subspan(count);
  }
};

struct StateReader {
  Bytes rest;
  bool sound = true;

  void constant(size_t value) {
    const char* at = take(4);
    sound = at != nullptr && load<uint32_t>(at) == value;
  }
  void words(std::span<uint64_t> words) {
    if (const char* at = take(words.size_bytes()))
      std::memcpy(words.data(), at, words.size_bytes());
  }

 private:
  const char* take(size_t count) {
    sound = sound && count <= rest.size();
    return sound ? std::exchange(rest, rest.substr(count)).data() : nullptr;
  }
};

template <class State>
std::string serialize_state(State& state) {
  StateWriter writer;
  writer.bytes.reserve(state.stored_size());
  state.code(writer);
  return std::move(writer.bytes);
}

class U64GroupedBitmap {
 public:
  U64GroupedBitmap(uint32_t len, bool all_set)
      : len_(len), words_(ceil_div(len, 64), all_set ? UINT64_MAX : 0) {}

  uint32_t len() const { return len_; }
  std::span<const uint64_t> words() const { return words_; }
  bool get(uint32_t bit) const { return (words_[bit / 64] >> bit % 64 & 1) != 0; }
  void assign(uint32_t bit, bool value) {
    const uint64_t mask = uint64_t{1} << bit % 64;
    uint64_t& word = words_[bit / 64];
    word = value ? word | mask : word & ~mask;
  }

  // The bits of the last word beyond `len` mean nothing in the file; this gives them a value.
  void pad(bool value) {
    for (uint32_t bit = len_; bit % 64 != 0; ++bit) assign(bit, value);
  }

  // Calls `visit` with every bit that equals `value`, until it returns false.
  template <class Visit>
  bool all_of(bool value, Visit visit) const {
    const uint64_t flip = value ? 0 : UINT64_MAX;
    const size_t count = words_.size();
    for (size_t index = 0; index < count; ++index) {
      // Most words have no such bit, so runs of them are passed four at a time.
      while (index + 4 <= count && ((words_[index] ^ flip) | (words_[index + 1] ^ flip) |
                                    (words_[index + 2] ^ flip) | (words_[index + 3] ^ flip)) == 0) {
        index += 4;
      }
      if (index == count) break;
      for (uint64_t word = words_[index] ^ flip; word != 0; word &= word - 1) {
        if (!visit(static_cast<uint32_t>(index * 64 + std::countr_zero(word)))) return false;
      }
    }
    return true;
  }

  static size_t stored_size(uint32_t len) { return 4 + 8 * ceil_div(len, 64); }
  void code(auto& coder) {
    coder.constant(len_);
    coder.words(words_);
  }

  bool operator==(const U64GroupedBitmap&) const = default;

 private:
  uint32_t len_;
  std::vector<uint64_t> words_;
};

// A set bit means "unavailable". Each level above the leaves has a bit per word of the level below,
// set when that word is all ones.
class BtreeBitmap {
 public:
  explicit BtreeBitmap(uint32_t capacity);  // all set

  const U64GroupedBitmap& leaves() const { return levels_.back(); }
  // Bits beyond the capacity read as set.
  bool get(uint32_t bit) const { return bit >= leaves().len() || leaves().get(bit); }
  void set(uint32_t bit) { assign(bit, true); }
  void clear(uint32_t bit) { assign(bit, false); }
  std::optional<uint32_t> find_first_unset() const;

  // After loading: whether the upper levels agree with the leaves.
  bool settle();

  static size_t stored_size(uint32_t capacity);
  void code(auto& coder) {
    coder.constant(levels_.size());
    size_t end = 4 + 4 * levels_.size();
    for (auto& level : levels_) coder.constant(end += U64GroupedBitmap::stored_size(level.len()));
    for (auto& level : levels_) level.code(coder);
  }

 private:
  void assign(uint32_t bit, bool value);

  std::vector<U64GroupedBitmap> levels_;  // the root first
};

}  // namespace zolt::store
