#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "document/source.h"

namespace zolt::document {

// The content of a stream in the root storage of a compound file ([MS-CFB]). `name` is in lower
// case. What it allocates is bounded by the size of the file.
Result<std::string> read_compound_stream(Source& source, std::string_view name);

}  // namespace zolt::document
