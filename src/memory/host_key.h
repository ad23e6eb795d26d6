#pragma once

#include <optional>
#include <string_view>

#include "memory/entry.h"
#include "model/bindings.h"

namespace zolt::memory {

// The group and key that the host gave to `Get` or `Set`, which must outlive it. A model-qualified
// key is resolved on construction, which may wait for the server; any other costs one comparison.
class HostKey {
 public:
  HostKey(std::string_view group, std::string_view key)
      : group_(group), full_(key), resolved_(key) {
    if (!key.starts_with('@')) return;
    Buffers& buffers = buffers_.emplace();
    if (!group.empty()) full_ = model::compose_binding_key(group, key.substr(1), buffers.full);
    resolved_ = model::resolve_model_key(full_, buffers.binding);
  }
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;

  std::string_view full() const { return full_; }
  std::string_view resolved() const { return resolved_; }

  // Only a binding is split; every other key is a message of the given group.
  ValueKey target() const {
    const ValueKey whole{group_, resolved_};
    return resolved_ == full_ ? whole : split_value_key(resolved_).value_or(whole);
  }

 private:
  // Only a model key needs them.
  struct Buffers {
    model::KeyBuffer full;
    model::KeyBuffer binding;
  };
  std::optional<Buffers> buffers_;
  std::string_view group_;
  std::string_view full_;
  std::string_view resolved_;
};

}  // namespace zolt::memory
