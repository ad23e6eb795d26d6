#include "platform/error.h"

namespace zolt::platform {

std::string os_error_text(std::error_code error) {
  return error_text(error) + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace zolt::platform
