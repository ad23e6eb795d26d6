// The stand-in, seen through the generated stubs: it must speak the schema, not merely the library.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "standin/server.h"
#include "zolt.grpc.pb.h"

namespace zolt::standin {
namespace {

auto connect() {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return ZoltService::NewStub(grpc::CreateCustomChannel(
      "ipv4:127.0.0.1:50000", grpc::InsecureChannelCredentials(), arguments));
}

TEST(GrpcServer, KeepsItsScriptAndRecordOverARestart) {
  Server server;
  const auto push = [] {
    grpc::ClientContext context;
    PushFlowRequest request;
    request.set_flow_name("load");
    PushFlowResponse response;
    const auto status = connect()->PushFlow(&context, request, &response);
    return status.ok() ? response.message() : std::to_string(status.error_code());
  };
  EXPECT_EQ(push(), "OK");
  server.grpc.answer(Method::PushFlow, Reply::refusal("full"));
  server.grpc.answer_once(Method::PushFlow, Reply::status(5));
  server.grpc.stop();
  EXPECT_EQ(push(), "14");
  server.grpc.start();
  EXPECT_EQ(push(), "5");
  EXPECT_EQ(push(), "full");
  EXPECT_EQ(server.grpc.received<PushFlowRequest>(Method::PushFlow).at(2).flow_name(), "load");
}

TEST(GrpcServer, StreamsWhatIsPushedUntilTheEnd) {
  GrpcServer server;
  const auto stub = connect();
  grpc::ClientContext context;
  const auto stream = stub->SubscribeStatus(&context, {});
  ASSERT_TRUE(server.wait_for_open(Method::SubscribeStatus));
  server.push_status("Idle");
  server.end(Method::SubscribeStatus, 10);

  std::vector<std::string> statuses;
  for (StatusUpdate update; stream->Read(&update);) statuses.push_back(update.status());
  EXPECT_EQ(statuses, (std::vector<std::string>{"Executed", "Idle"}));
  EXPECT_EQ(stream->Finish().error_code(), grpc::ABORTED);
}

TEST(GrpcServer, BeatsUntilItIsStopped) {
  GrpcServer server;
  const auto stub = connect();
  grpc::ClientContext context;
  const auto stream = stub->BeatStream(&context, {});
  BeatStreamResponse beat;
  ASSERT_TRUE(stream->Read(&beat) && stream->Read(&beat));
  server.stop();
  EXPECT_EQ(server.open_calls(Method::BeatStream), 0U);
  while (stream->Read(&beat)) {
  }
  EXPECT_FALSE(stream->Finish().ok());
  EXPECT_EQ(notify_memory_change(server.address(), {}).error().code, grpc::UNAVAILABLE);
}

}  // namespace
}  // namespace zolt::standin
