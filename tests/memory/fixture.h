#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "memory/entry.h"
#include "memory/load.h"
#include "package/registry.h"
#include "standin/os.h"
#include "support/host_log.h"
#include "zoltiolib.h"

namespace zolt::memory {

inline constexpr char UNTOUCHED = '\xEE';

struct RegionSpec {
  std::string key;
  int32_t offset = 0;
  int32_t length = 0;
  int32_t datatype = 0;
  int32_t enum_id = 0;
  bool set_rule_exists = false;
  std::string pkg;
  std::string property;
};

inline MemoryRegion region(RegionSpec spec) {
  return {.key = std::move(spec.key),
          .pkg = std::move(spec.pkg),
          .property = std::move(spec.property),
          .layout = {.offset = spec.offset,
                     .length = spec.length,
                     .datatype = spec.datatype,
                     .enum_id = spec.enum_id,
                     .set_rule_exists = spec.set_rule_exists}};
}

// The server's shared memory, filled with `UNTOUCHED`, and the library's view of it.
class SharedValues : public testing::Test {
 protected:
  void SetUp() override {
    std::ranges::fill(memory_.bytes(), UNTOUCHED);
    test::capture_log();
    ASSERT_EQ(OpenSharedMemoryMap(nullptr), 1);
  }

  static void load(const std::vector<MemoryRegion>& regions) {
    ASSERT_TRUE(process_memory_regions(regions, package::remove_chain_items));
  }

  static std::vector<std::string> logged() { return test::LOG_LINES->take(); }

  // The text that `Get` gives, or "#" and its code.
  static std::string read(const char* group, const char* key) {
    char* out = nullptr;
    const int32_t code = Get(group, key, &out);
    if (code < 0) return fmt::format("#{}", code);
    return out != nullptr ? std::string(out, static_cast<size_t>(code)) : "(null)";
  }

  standin::SharedMemory memory_{4096};
};

}  // namespace zolt::memory
