// The stand-in as a process of its own, for the demo and for tests that kill the server. It prints
// "ready", serves until its standard input ends, and then lists what it has received. With
// "--demo" it also plays the server's part of the demo, and lists the values in its memory.

#include <cstdio>
#include <exception>
#include <string_view>

#include <fmt/core.h>

#include "standin/program/demo.h"
#include "standin/server.h"
#include "support/program.h"

int main(int argc, char** argv) try {
  zolt::test::start_program();
  const bool demo = argc > 1 && std::string_view(argv[1]) == "--demo";
  zolt::standin::Server server;
  std::jthread script;
  if (demo) script = zolt::standin::script_demo(server);
  fmt::print("ready\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  if (script.joinable()) script.join();

  for (const auto& call : server.grpc.calls()) fmt::print("gRPC {}\n", method_name(call.method));
  for (const auto& request : server.rest.received().items()) {
    fmt::print("{} {} {}\n", request.method, request.path, request.body);
  }
  if (demo) zolt::standin::print_demo_memory(server);
#ifdef _WIN32
  zolt::test::end_program(0);
#endif
  return 0;
} catch (const std::exception& error) {
  fmt::print(stderr, "standin_server: {}\n", error.what());
  return 1;
}
