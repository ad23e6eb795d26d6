/*
 * Turns the calling thread's errno into an error code and a code into text; last_error must run
 * before another call changes errno.
 */
#include "platform/error.h"

#include <cerrno>

namespace zolt::platform {

std::error_code last_error() { return {errno, std::system_category()}; }

std::string error_text(std::error_code error) { return error.message(); }

}  // namespace zolt::platform
