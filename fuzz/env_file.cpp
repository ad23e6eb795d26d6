// Any bytes as an env file: the load ends, overrides nothing and sets only valid text.
#include "env/env_file.h"

#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "base/text_map.h"

namespace {

class CheckedEnvironment final : public zolt::env::Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const std::string* value = zolt::find_value(values_, name);
    return value != nullptr ? std::optional(*value) : std::nullopt;
  }

  bool set(std::string_view name, std::string_view value) override {
    if (name.empty() || zolt::contains(name, "=") || !zolt::is_valid_utf8(value)) std::abort();
    // Refused before it is stored, so the same name may be offered again later without an abort;
    // exactly 32767 bytes still pass.
    if (value.size() > LONGEST_WINDOWS_VALUE) return false;
    // emplace never replaces, so setting a name twice, or setting A, B or C, aborts.
    if (!values_.emplace(name, value).second) std::abort();
    return true;
  }

 private:
  static constexpr size_t LONGEST_WINDOWS_VALUE = 32767;

  // Present before the load: B shows that an empty value still counts as set, and C that get can
  // return invalid UTF-8.
  zolt::TextMap<std::string> values_ = {{"A", "set"}, {"B", ""}, {"C", "\xff"}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckedEnvironment environment;
  zolt::env::load_env_text({reinterpret_cast<const char*>(data), size}, environment);
  return 0;
}
