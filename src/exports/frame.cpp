#include "exports/frame.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "base/per_thread.h"
#include "base/text.h"
#include "base/ulid.h"
#include "base/version.h"
#include "base/workers.h"
#include "platform/process.h"

namespace zolt::exports {
namespace {

std::string_view c_bytes(const char* text) { return text != nullptr ? text : ""; }

// Made by the thread's first text result and released as the thread ends, or in a later round of
// its end for a call from a key's destructor that made it anew. Constant-initialised and trivially
// destroyed, so that a use costs no guard and finds no destroyed object.
struct ReturnBuffer {
  char* data = nullptr;
  size_t size = 0;
};
constinit thread_local ReturnBuffer RETURN_BUFFER;

void release_return_buffer() {
  delete[] std::exchange(RETURN_BUFFER.data, nullptr);
  RETURN_BUFFER.size = 0;
}
constinit thread_local platform::ThreadRelease RETURN_BUFFER_END{&release_return_buffer};

[[gnu::noinline]] void grow_return_buffer(size_t length) {
  const size_t size = std::max<size_t>(length + 1, 4096);
  auto grown = std::make_unique_for_overwrite<char[]>(size);
  if (!platform::at_thread_exit(RETURN_BUFFER_END)) throw std::bad_alloc();
  delete[] RETURN_BUFFER.data;
  RETURN_BUFFER = {grown.release(), size};
}

bool lies_in_return_buffer(std::string_view bytes) {
  const ReturnBuffer& buffer = RETURN_BUFFER;
  return buffer.data != nullptr && std::less_equal<>()(buffer.data, bytes.data()) &&
         std::less<>()(bytes.data(), buffer.data + buffer.size);
}

struct LastPushErrorTag;
using LastPushError = PerThread<std::string, LastPushErrorTag>;

// Whether no byte has its top bit set, looked at a word at a time: most texts are short and ASCII.
bool is_ascii_text(std::string_view bytes) {
  uint64_t high = 0;
  for_each_word(bytes.size(), [&]<class Word>(Word, size_t at) {
    Word word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    high |= word;
  });
  return (high & 0x8080808080808080) == 0;
}

}  // namespace

std::string read_c_text(const char* text) { return utf8_lossy(c_bytes(text)); }

CText::CText(const char* text) : view_(c_bytes(text)) {
  if (!is_ascii_text(view_) || lies_in_return_buffer(view_)) keep_apart();
}

void CText::keep_apart() {
  const bool valid = is_valid_utf8(view_);
  if (valid && !lies_in_return_buffer(view_)) return;
  if (valid && view_.size() <= sizeof inline_) {
    view_ = {inline_, view_.copy(inline_, view_.size())};
  } else {
    view_ = spilled_.emplace(utf8_lossy(view_));
  }
}

const char* write_return_buffer(std::string_view text) {
  if (RETURN_BUFFER.size <= text.size()) grow_return_buffer(text.size());
  char* const to = RETURN_BUFFER.data;
  if (!copy_unless_nul(to, text)) return nullptr;
  to[text.size()] = '\0';
  return to;
}

int32_t write_out_text(char** out, std::string_view text) {
  if (out != nullptr) *out = const_cast<char*>(write_return_buffer(text));
  return static_cast<int32_t>(text.size());
}

void report_export_failure(std::string_view name) {
  try {
    log.error("{} failed: {}", name, current_exception_text());
  } catch (...) {
    platform::pass_thread_end();
  }
}

void export_failure(std::string_view name) { report_export_failure(name); }

void set_last_push_error(std::string_view text) { LastPushError::get() = text; }

int32_t push_failure(std::string_view name, int32_t failure) {
  report_export_failure(name);
  try {
    set_last_push_error(current_exception_text());
  } catch (...) {
    platform::pass_thread_end();
    if (std::string* error = LastPushError::find()) error->clear();
  }
  return failure;
}

const char* get_last_push_error() {
  const std::string* error = LastPushError::find();
  const std::string_view text = error != nullptr ? std::string_view(*error) : std::string_view();
  return write_return_buffer(is_valid_utf8(text) ? text : "");
}

extern "C" {

const char* GetVersion() try { return write_return_buffer(VERSION); } catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("GetVersion", nullptr);
}

const char* GenerateULID() try { return write_return_buffer(new_ulid_text()); } catch (...) {
  platform::pass_thread_end();
  return export_failure<const char*>("GenerateULID", nullptr);
}

void FreeBytes(void** pointer) {
  if (pointer != nullptr) *pointer = nullptr;
}

void ForceGC() {}

}  // extern "C"
}  // namespace zolt::exports
