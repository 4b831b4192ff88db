// A list of keys held as views, with the bytes they look at: a sync of tens
// of thousands of keys reads them straight out of the decoded answer
// instead of making a heap string of each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace haldrin {

// Keys in order, each a view into bytes the list owns: those of one owner it
// keeps alive (the decoded answer), and copies kept apart (a key given by a
// caller). Moving a list keeps every view valid; copying is explicit
// (clone), since it must copy the bytes as well.
class KeyList {
public:
  using value_type = std::string_view;
  using const_iterator = std::vector<std::string_view>::const_iterator;
  using iterator = const_iterator;

  KeyList() = default;
  // Copies of `keys`, in order.
  KeyList(std::initializer_list<std::string_view> keys);
  explicit KeyList(const std::vector<std::string>& keys);
  KeyList(KeyList&&) noexcept = default;
  KeyList& operator=(KeyList&&) noexcept = default;
  KeyList(const KeyList&) = delete;
  KeyList& operator=(const KeyList&) = delete;

  // An empty list that keeps `owner` alive for as long as the list lives:
  // whatever holds the bytes that the views added later look at, which
  // must stay where they are while it lives.
  static KeyList keeping(std::shared_ptr<const void> owner);

  // Appends `key`, which must lie within bytes the owner holds, or be empty.
  void addView(std::string_view key) { views_.push_back(key); }
  // Appends a copy of `key`, kept apart from the owner's bytes.
  void addCopy(std::string key);
  // Replaces the views by `keys`, each of which must lie within bytes the
  // list owns (views it holds, or parts of them), or be empty.
  void assignViews(std::vector<std::string_view> keys) {
    views_ = std::move(keys);
  }

  void reserve(std::size_t count) { views_.reserve(count); }

  std::size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  std::string_view operator[](std::size_t i) const { return views_[i]; }
  std::string_view front() const { return views_.front(); }
  std::string_view back() const { return views_.back(); }
  const_iterator begin() const { return views_.begin(); }
  const_iterator end() const { return views_.end(); }

  // A list with the same keys and bytes of its own.
  KeyList clone() const;
  // The keys as strings.
  std::vector<std::string> strings() const;

  // Equal when the keys are, byte for byte and in order.
  friend bool operator==(const KeyList& a, const KeyList& b) {
    return a.views_ == b.views_;
  }
  friend bool operator==(const KeyList& a, const std::vector<std::string>& b) {
    return std::equal(a.views_.begin(), a.views_.end(), b.begin(), b.end());
  }

private:
  std::shared_ptr<const void> owner_;
  // A deque never moves the strings it holds.
  std::deque<std::string> copies_;
  std::vector<std::string_view> views_;
};

} // namespace haldrin
