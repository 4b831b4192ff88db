#include "key_list.h"

#include <utility>

namespace haldrin {

KeyList::KeyList(std::initializer_list<std::string_view> keys) {
  views_.reserve(keys.size());
  for (std::string_view key : keys)
    addCopy(std::string(key));
}

KeyList::KeyList(const std::vector<std::string>& keys) {
  views_.reserve(keys.size());
  for (const std::string& key : keys)
    addCopy(key);
}

KeyList KeyList::over(std::string buffer) {
  KeyList list;
  list.buffer_ = std::make_unique<std::string>(std::move(buffer));
  return list;
}

std::string_view KeyList::buffer() const {
  return buffer_ ? std::string_view(*buffer_) : std::string_view();
}

void KeyList::addCopy(std::string key) {
  hashes_.clear();
  views_.push_back(copies_.emplace_back(std::move(key)));
}

KeyList KeyList::clone() const {
  KeyList copy;
  copy.views_.reserve(views_.size());
  for (std::string_view key : views_)
    copy.addCopy(std::string(key));
  copy.hashes_ = hashes_;
  return copy;
}

std::vector<std::string> KeyList::strings() const {
  return {views_.begin(), views_.end()};
}

} // namespace haldrin
