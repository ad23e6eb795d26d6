// Pushing message and enum definitions into the project database. Each push opens the file and
// closes it again, because the server needs it too; none waits or retries. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/folders.h"
#include "base/result.h"

namespace zolt::message {

struct PushError {
  // Each is the host's result code. -5, a failed encoding, cannot happen: all texts are valid.
  enum class Kind : int32_t {
    HomeDirectoryNotFound = -3,
    DirCreateFailed = -4,
    DbOpenFailed = -6,
    DbWriteFailed = -7,
  };

  Kind kind;
  std::string text;

  int32_t code() const { return static_cast<int32_t>(kind); }
  // [code -6] text
  std::string report() const;
  // DbOpenFailed("text")
  std::string debug() const;
};

// The path of the project's database, whose folder is created. A name that could lead out of the
// folder is refused.
Result<Path, PushError> resolve_db_path(std::string_view project);

// Stores the definition that `line` gives under the row key "page.message", and logs the outcome.
Result<void, PushError> push_message(std::string_view project, std::string_view page,
                                     std::string_view message, std::string_view line);

// Appends the enumeration in `json` to the registry and gives the registry's new length; nothing
// when `json` is unreadable. It is stored in the database too, where a failure is only logged.
// `name` serves only the log.
std::optional<size_t> push_enum(std::string_view project, std::string_view name,
                                std::string_view json);

// Sends "root:text" through the application's pipe. A failure is dropped.
void new_message(std::string_view root, std::string_view text);

}  // namespace zolt::message
