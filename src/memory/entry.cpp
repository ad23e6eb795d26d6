#include "memory/entry.h"

#include <fmt/core.h>

namespace zolt::memory {

std::string ValueKey::text() const { return fmt::format("{}.{}", group, message); }

std::optional<ValueKey> split_value_key(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot != key.rfind('.')) return std::nullopt;
  return ValueKey{key.substr(0, dot), key.substr(dot + 1)};
}

std::optional<ValueKey> parse_memory_key(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return split_value_key(key);
  const auto page = page_of_key(key);
  if (!page) return std::nullopt;
  return ValueKey{key.substr(0, slash), key.substr(page->size() + 1)};
}

std::optional<std::string_view> page_of_key(std::string_view key) {
  const size_t dot = key.find('.', key.find('/'));
  if (dot == std::string_view::npos) return std::nullopt;
  return key.substr(0, dot);
}

}  // namespace zolt::memory
