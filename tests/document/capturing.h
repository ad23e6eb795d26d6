#pragma once

#include <gmock/gmock.h>

#include "document/capture.h"
#include "document/packing.h"
#include "platform/file.h"
#include "support/temporary_home.h"

namespace zolt::test {

// The result for a file of that name and content, or the failure as "[code] message".
inline std::string capture(std::string_view name, std::string_view content,
                           std::string_view columns = "Tag,Value", uint64_t n = 0) {
  const auto path = home() / platform::to_path(name);
  EXPECT_TRUE(platform::write_file(path, content));
  const auto text = document::catch_document_table(platform::to_text(path), columns, n);
  return text ? *text : text.error().to_string();
}

inline std::string fixture(std::string_view name) {
  return platform::read_file(platform::to_path(FIXTURES) / platform::to_path(name)).value();
}

// The line of a row whose one property is "Value". `name` is ASCII and `value` escaped.
inline std::string line(std::string_view name, std::string_view value) {
  return fmt::format("{:<30}  property:{{\"Value\":\"{}\"}}\n", name, value);
}

}  // namespace zolt::test
