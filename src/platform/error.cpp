#include "platform/error.h"

namespace zolt::platform {
namespace {

class FileRefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zolt.file"; }
  std::string message(int value) const override {
    switch (static_cast<FileRefusal>(value)) {
      case FileRefusal::not_regular: return "not a regular file";
      case FileRefusal::too_large: return "the file is too large";
      case FileRefusal::busy: return "another save of the file did not end in time";
    }
    return "refused";
  }
};

// Made on first use and never destroyed, as a process-wide value must be.
const std::error_category& file_refusal_category() {
  static const auto* const category = new FileRefusalCategory;
  return *category;
}

}  // namespace

std::error_code make_error_code(FileRefusal refusal) {
  return {static_cast<int>(refusal), file_refusal_category()};
}

std::string os_error_text(std::error_code error) {
  if (error.category() == file_refusal_category()) return error.message();
  return error_text(error) + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace zolt::platform
