// A stand-in for the zolt server, run inside a test, a benchmark or the demo. Left alone, it
// accepts everything and takes the library through a whole start-up; each part can be scripted:
//
//   standin::Server server;
//   server.grpc.answer(Method::PushFlow, Reply::refusal("no such repository"));
//   ...
//   auto pushed = server.grpc.wait_for<PushFlowRequest>(Method::PushFlow, 1);
//
// A test that wants a part missing makes only the others. Each serves from its construction on, and
// throws `std::runtime_error` when it cannot.
#pragma once

#include "standin/grpc_server.h"
#include "standin/os.h"
#include "standin/pipe_server.h"
#include "standin/rest_server.h"

namespace zolt::standin {

struct Server {
  SharedMemory memory;
  GrpcServer grpc;
  RestServer rest;
  PipeServer app_pipe{APP_PIPE, std::nullopt};
  PipeServer secs_pipe{SECS_PIPE, "OK"};
};

}  // namespace zolt::standin
