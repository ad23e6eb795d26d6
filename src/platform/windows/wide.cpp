/*
 * Converts text between UTF-8 and the system's UTF-16, and writes whole buffers to a handle. The
 * two directions differ in strictness: `to_wide` refuses malformed input, while `from_wide` has no
 * failure result and encodes even a lone surrogate. Such output does not convert back, since
 * `decode` rejects surrogates.
 */
#include "platform/windows/wide.h"

#include <algorithm>
#include <cstdint>

namespace zolt::platform {
namespace {

// The code point that starts at `text[at]` and its length, or nothing for an invalid sequence.
struct Decoded {
  char32_t point;
  size_t length;
};
// `at` must lie inside `text`. The lead byte gives the length and top bits, and each later byte
// adds six: E2 82 AC starts from 2, then gives 0x82, then 0x20AC.
std::optional<Decoded> decode(std::string_view text, size_t at) {
  const auto byte = [&](size_t index) { return static_cast<uint8_t>(text[index]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return Decoded{lead, 1};
  size_t length = 0;
  char32_t point = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  // `least` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{point, length};
}

void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace

std::optional<std::wstring> to_wide(std::string_view utf8) {
  std::wstring out;
  // Enough for any input, as no sequence yields more units than it has bytes.
  out.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    const auto decoded = decode(utf8, at);
    if (!decoded || decoded->point == 0) return std::nullopt;
    if (decoded->point < 0x10000) {
      out += static_cast<wchar_t>(decoded->point);
    } else {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten DE00.
      const char32_t rest = decoded->point - 0x10000;
      out += static_cast<wchar_t>(0xD800 | rest >> 10);
      out += static_cast<wchar_t>(0xDC00 | (rest & 0x3FF));
    }
    at += decoded->length;
  }
  return out;
}

std::string from_wide(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t at = 0; at < utf16.size(); ++at) {
    const char32_t unit = static_cast<uint16_t>(utf16[at]);
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < utf16.size()) {
      const char32_t low = static_cast<uint16_t>(utf16[at + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10 | (low - 0xDC00)));
        ++at;
        continue;
      }
    }
    // A surrogate without its partner lands here and becomes three bytes: D800 gives ED A0 80.
    append_utf8(out, unit);
  }
  return out;
}

OsResult<> write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so a larger buffer goes out in pieces of at most 1 GiB.
    constexpr size_t LARGEST = 1U << 30;
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min(bytes.size(), LARGEST));
    if (!WriteFile(handle, bytes.data(), size, &written, nullptr)) {
      return tl::unexpected(last_error());
    }
    // A write that succeeds without taking a byte would otherwise repeat forever.
    if (written == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace zolt::platform
