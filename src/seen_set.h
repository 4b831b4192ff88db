// The set of texts already met in a walk that keeps the first of equal
// entries: holds views, compares bytes, and is sized once for the walk.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>


namespace haldrin {

// An open-addressing table sized once for all the entries of a walk: with
// tens of thousands of keys, the node allocations and scattered bucket
// chains of std::unordered_set cost more than hashing the keys themselves.
//
// The set holds views, never copies: the bytes of every text claimed must
// stay where they are, unchanged, for as long as the set is used. Texts are
// equal when their bytes are.
//
// Adding a text is a find and a claim, so that a caller may decide where
// the text it adds is to stay after learning that it is new:
//
//   if (SeenSet::Slot* slot = seen.find(text, hash))
//     seen.claim(*slot, text, hash);
class SeenSet {
public:
  // A place in the table, as find hands it to claim.
  class Slot {
    friend class SeenSet;
    // The hash's upper half, to tell most different texts apart without
    // looking at them, and the text's place in texts_ plus one (0: free).
    std::uint32_t tag_ = 0;
    std::uint32_t textPlusOne_ = 0;
  };

  // Room for `capacity` distinct texts. Precondition: capacity < 2^32,
  // checked by an assertion, and in a build without assertions by ending
  // the program (std::abort).
  explicit SeenSet(std::size_t capacity) : capacity_(capacity) {
    if (capacity > UINT32_MAX) {
      assert(false && "SeenSet: capacity out of range");
      std::abort();
    }
    // At most two thirds full once `capacity` texts are in, so that probes
    // stay short and always meet a free slot.
    std::size_t size = 16;
    while (size < capacity + (capacity + 1) / 2)
      size *= 2;
    slots_.resize(size);
    texts_.reserve(capacity);
  }

  // The hash the walks give find and claim. Any function of the bytes would
  // do, as long as equal texts get equal hashes.
  static std::size_t hashOf(std::string_view text) {
    return std::hash<std::string_view>{}(text);
  }

  // Starts fetching the slot where a find for `hash` begins into the cache:
  // a walk that hashes a batch of texts first and prefetches their slots
  // lets the cache misses of the batch overlap instead of queueing.
  void prefetch(std::size_t hash) const {
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // The free slot where `text` goes when the set holds no text equal to it;
  // null when it holds one. `hash` is the text's hash: equal texts must be
  // given equal hashes (different texts with equal hashes only cost time).
  // Never changes the set; the slot stays valid until the next claim.
  // When it holds one and `held` is given, *held is that text's place in
  // texts(): a walk that claims several lists in turn tells by it which
  // list the text came from, without a set per list.
  Slot* find(std::string_view text, std::size_t hash,
             std::size_t* held = nullptr) {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tagOf(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.textPlusOne_ == 0)
        return &slot;
      if (slot.tag_ == tag && texts_[slot.textPlusOne_ - 1] == text) {
        if (held != nullptr)
          *held = slot.textPlusOne_ - 1;
        return nullptr;
      }
    }
  }

  // Adds `text` in `slot`, which find(t, hash) returned for a text t equal
  // to `text` with no claim since; `text` may lie elsewhere than t. The
  // set holds the view `text` from now on.
  // Precondition: size() < capacity(), checked by an assertion, and in a
  // build without assertions by ending the program (std::abort): claims
  // beyond it would in the end take every slot, and find would then search
  // forever.
  void claim(Slot& slot, std::string_view text, std::size_t hash) {
    if (texts_.size() >= capacity_) {
      assert(false && "SeenSet: more texts claimed than announced");
      std::abort();
    }
    texts_.push_back(text);
    slot.tag_ = tagOf(hash);
    slot.textPlusOne_ = static_cast<std::uint32_t>(texts_.size());
  }

  // The texts held, in the order they were claimed.
  const std::vector<std::string_view>& texts() const { return texts_; }
  // texts(), moved out of a set that is not used again.
  std::vector<std::string_view> takeTexts() && { return std::move(texts_); }
  std::size_t size() const { return texts_.size(); }
  std::size_t capacity() const { return capacity_; }

private:
  static std::uint32_t tagOf(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  }

  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
};

} // namespace haldrin
