#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zolt::grpc_client {

// Where an address such as "http://127.0.0.1:50000" points.
struct Endpoint {
  std::string scheme;  // In lower case; empty when the address has none.
  std::string host;    // An IPv6 address keeps its brackets.
  uint16_t port = 80;

  // Fails for a text that is not a URI. A path and a user name are ignored. An address whose
  // scheme is not "http" parses, but cannot be connected to.
  static Result<Endpoint> parse(std::string_view address);
};

}  // namespace zolt::grpc_client
