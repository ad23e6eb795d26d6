// The stand-in as a process of its own, for the demo and for tests that kill the server. It prints
// "ready", serves until its standard input ends, and then lists what it has received.

#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "standin/server.h"

int main() try {
  zolt::standin::Server server;
  fmt::print("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }

  for (const auto& call : server.grpc.calls()) fmt::print("gRPC {}\n", method_name(call.method));
  for (const auto& request : server.rest.received().items()) {
    fmt::print("{} {} {}\n", request.method, request.path, request.body);
  }
  return 0;
} catch (const std::exception& error) {
  fmt::print(stderr, "standin_server: {}\n", error.what());
  return 1;
}
