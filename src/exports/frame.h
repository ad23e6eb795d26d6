// How texts cross the C interface. Every export is defined inside `namespace zolt::exports` and
// `extern "C"`. Each that can throw at all catches at its boundary, with a function-try-block that
// leaves its body as it is:
//
//   int32_t Foo(const char* text) try {
//     ...
//   } catch (...) {
//     platform::pass_thread_end();
//     return export_failure("Foo", -1);
//   }
//
// No exception leaves an export but a thread's forced unwind, from `pthread_exit` or a
// cancellation inside a callback, which passes through to end the host's thread. So no export is
// `noexcept`: the runtime ends the process when a forced unwind reaches a `noexcept` frame
// (platform/unwind.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/per_thread.h"
#include "logger/log.h"
#include "platform/unwind.h"
#include "zoltiolib.h"

namespace zolt::exports {

// A text argument as valid UTF-8; null is empty. It is a copy, because a host may pass an earlier
// result back, which the next result overwrites.
std::string read_c_text(const char* text);

// The same for hot paths: a valid text is used where it lies, unless it lies in the thread's
// return buffer, and one of ordinary length costs no allocation.
class CText {
 public:
  explicit CText(const char* text);
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;

  operator std::string_view() const { return view_; }
  std::string_view view() const { return view_; }

 private:
  // For a text that is not all ASCII or lies in the return buffer: keeps a copy of it, made valid,
  // unless it is valid and lies elsewhere.
  [[gnu::noinline]] void keep_apart();

  std::string_view view_;
  char inline_[256];
  std::optional<std::string> spilled_;
};

// Room for the text that one call builds and returns: the thread's own string, unless an outer call
// on this thread is building its result there (the host called this export from inside a callback
// that the outer call raised), in which case one of this call's own. Either way nothing that runs
// during the call, the host's callbacks included, can change it, and a text of ordinary length
// costs no allocation.
class ResultText {
 public:
  ResultText() {
    Shared& shared = thread_text();
    if (shared.lent) {
      text_ = &own_.emplace();
      return;
    }
    shared.lent = true;
    lent_ = &shared.lent;
    text_ = &shared.text;
  }
  ResultText(const ResultText&) = delete;
  ResultText& operator=(const ResultText&) = delete;
  ~ResultText() {
    if (lent_ != nullptr) *lent_ = false;
  }

  std::string& operator*() { return *text_; }

 private:
  struct Shared {
    std::string text;
    bool lent = false;
  };
  static Shared& thread_text() { return PerThread<Shared, ResultText>::get(); }

  std::optional<std::string> own_;  // only while the thread's string is lent
  std::string* text_;
  bool* lent_ = nullptr;
};

// Copies `text` into the thread's `RETURN_BUFFER`; null when it holds a NUL. Call it after the
// export's last log line, since the host may take a text result inside its log callback.
const char* write_return_buffer(std::string_view text);
// The same through an out-parameter, unless that is null. Returns the length of `text`.
int32_t write_out_text(char** out, std::string_view text);

// What an exception that reached the boundary of the export `name` becomes: one ERROR line, and
// `failure`, the export's documented failure. Call it only inside a catch block. Throws nothing
// but a forced unwind that the log callback starts, since the log line itself may fail for want
// of memory: then the line is lost.
void report_export_failure(std::string_view name);
template <class T>
T export_failure(std::string_view name, T failure) {
  report_export_failure(name);
  return failure;
}
void export_failure(std::string_view name);

// The thread's `LAST_PUSH_ERROR`; a success stores the empty text.
void set_last_push_error(std::string_view text);
const char* get_last_push_error();
// `export_failure` of a push, whose last push error then says why, or is empty when even that
// could not be stored.
int32_t push_failure(std::string_view name, int32_t failure);

}  // namespace zolt::exports
