// Env files: KEY=VALUE lines that are loaded into the environment. docs/hsms.md has the grammar.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/folders.h"

namespace zolt::env {

// The variables that a load reads and adds to.
class Environment {
 public:
  virtual ~Environment() = default;

  // The value, which may be empty or invalid UTF-8; nothing when the variable is unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // False when the environment cannot hold the value.
  virtual bool set(std::string_view name, std::string_view value) = 0;
};

// Sets each key of `bytes` that is not set yet, in order. Returns false at the first line that
// breaks the format; the keys before it stay set.
bool load_env_text(std::string_view bytes, Environment& environment);

// Env files hold a few settings; a larger one is refused.
inline constexpr size_t ENV_FILE_LIMIT = 1 << 20;

// The same from a file into the environment of the process. False also when it cannot be read: a
// FIFO, a device, a folder or a file larger than `ENV_FILE_LIMIT`, with a WARNING line.
bool load_env_file(const Path& path);

}  // namespace zolt::env
