/*
 * Fills key lists whose views point either into strings the list stores or into an owner's bytes.
 */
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

KeyList KeyList::keeping(std::shared_ptr<const void> owner) {
  KeyList list;
  list.owner_ = std::move(owner);
  return list;
}

void KeyList::addCopy(std::string key) {
  // The view is taken from the stored string, since `key` itself dies on return.
  views_.push_back(copies_.emplace_back(std::move(key)));
}

KeyList KeyList::clone() const {
  KeyList copy;
  copy.views_.reserve(views_.size());
  // Owner-backed keys are copied too, so the clone needs no `owner_`.
  for (std::string_view key : views_)
    copy.addCopy(std::string(key));
  return copy;
}

std::vector<std::string> KeyList::strings() const {
  return {views_.begin(), views_.end()};
}

} // namespace haldrin
