/*
 * Rewrites a path so that the system takes it at any length, and measures the root that folder
 * creation must skip. The path is made absolute first, because the system does not resolve "." or
 * ".." behind the extended prefix.
 */
#include "platform/windows/long_path.h"

#include "platform/windows/wide.h"

namespace zolt::platform {
namespace {

using namespace std::string_view_literals;

constexpr auto EXTENDED = L"\\\\?\\"sv;
constexpr auto EXTENDED_UNC = L"\\\\?\\UNC\\"sv;
constexpr auto OBJECT = L"\\??\\"sv;
constexpr auto DEVICE = L"\\\\.\\"sv;

bool is_drive_path(std::wstring_view path) {
  return path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

// What the system makes of a path when it takes it the ordinary way.
std::wstring full_path(const std::wstring& path) {
  std::wstring full(std::max<size_t>(path.size() + 1, 260), L'\0');
  while (true) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // A path that the system cannot read goes on as it is, to fail where it is used.
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    // Too small: `length` is now the size needed, with its NUL. The loop asks again, since the
    // current folder may have changed meanwhile.
    full.resize(length);
  }
}

size_t after_components(std::wstring_view path, size_t at, int components) {
  for (int i = 0; i < components; ++i) {
    const size_t end = path.find(L'\\', at);
    if (end == std::wstring_view::npos) return path.size();
    at = end + 1;
  }
  return at;
}

}  // namespace

std::wstring system_path(const Path& path) {
  const std::wstring& given = path.native();
  if (given.empty() || given.starts_with(EXTENDED) || given.starts_with(OBJECT)) return given;
  std::wstring full = full_path(given);
  // Tested before the share case, as a device's prefix also starts with two backslashes.
  if (full.starts_with(EXTENDED) || full.starts_with(DEVICE)) return full;
  // `\\srv\share` loses its two backslashes and becomes `\\?\UNC\srv\share`.
  if (full.starts_with(L"\\\\")) return std::wstring(EXTENDED_UNC) + full.substr(2);
  if (is_drive_path(full)) return std::wstring(EXTENDED) + full;
  return full;
}

size_t root_length(std::wstring_view path) {
  // The longer prefix goes first, since it also starts with EXTENDED. For `\\?\UNC\srv\share\a`
  // the result is 8 + 4 + 6 = 18.
  if (path.starts_with(EXTENDED_UNC)) return after_components(path, EXTENDED_UNC.size(), 2);
  if (path.starts_with(EXTENDED) || path.starts_with(DEVICE) || path.starts_with(OBJECT)) {
    // All three prefixes have four letters; `\\?\C:\a` gives 7.
    return after_components(path, EXTENDED.size(), 1);
  }
  if (is_drive_path(path)) return 3;
  return 0;
}

}  // namespace zolt::platform
