// The stand-in as a process of its own, for the example hosts and for tests that kill the server.
// It prints "ready", serves until its standard input ends, and then lists what it has received
// and the bytes of the values it serves, so that a host's writes can be seen.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>

#include <fmt/core.h>

#include "standin/server.h"

namespace {

struct Value {
  std::string_view key;
  int32_t offset;
  int32_t length;
  int32_t datatype;
};

// A 32-bit signed integer at the start of the shared memory.
constexpr Value VALUES[] = {{"Line1.Speed", 0, 4, 11}};

zolt::GetMemoryRegionsResponse regions() {
  zolt::GetMemoryRegionsResponse answer;
  answer.set_success(true);
  for (const Value& value : VALUES) {
    auto& region = *answer.add_regions();
    region.set_key(std::string(value.key));
    region.set_offset(value.offset);
    region.set_length(value.length);
    region.set_datatype(value.datatype);
  }
  return answer;
}

}  // namespace

int main() try {
  zolt::standin::Server server;
  server.grpc.answer(zolt::standin::Method::GetMemoryRegions, zolt::standin::Reply::of(regions()));
  fmt::print("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }

  for (const auto& call : server.grpc.calls()) fmt::print("gRPC {}\n", method_name(call.method));
  for (const auto& request : server.rest.received().items()) {
    fmt::print("{} {} {}\n", request.method, request.path, request.body);
  }
  for (const Value& value : VALUES) {
    fmt::print("memory {}", value.key);
    for (const char byte : server.memory.read(value.offset, value.length)) {
      fmt::print(" {:02x}", static_cast<unsigned char>(byte));
    }
    fmt::print("\n");
  }
  return 0;
} catch (const std::exception& error) {
  fmt::print(stderr, "standin_server: {}\n", error.what());
  return 1;
}
