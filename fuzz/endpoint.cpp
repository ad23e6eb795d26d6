#include "grpc_client/endpoint.h"

#include <cstdint>
#include <cstdlib>

using zolt::grpc_client::Endpoint;

// What is accepted must read the same when it is written out again, as it is for gRPC.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto endpoint = Endpoint::parse({reinterpret_cast<const char*>(data), size});
  if (!endpoint) return 0;
  const auto again = Endpoint::parse(fmt::format("http://{}:{}", endpoint->host, endpoint->port));
  if (!again || again->host != endpoint->host || again->port != endpoint->port) std::abort();
  return 0;
}
