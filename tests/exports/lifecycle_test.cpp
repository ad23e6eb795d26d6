#include <gmock/gmock.h>

#include "standin/server.h"
#include "support/host_log.h"
#include "support/host_status.h"

namespace zolt {
namespace {

using test::STATUSES;

TEST(Lifecycle, TheHostMayResetTheLinkWhileItHearsExecuted) {
  standin::Server server;
  SetRequestCallback([](const char*, const char* value) {
    if (std::string_view(value) != "Executed") return;
    DisconnectGrpcClient();
    STATUSES->add(std::to_string(SetHost("127.0.0.1:50000")));
  });
  ASSERT_EQ(InitZolt("press"), 0);
  ASSERT_EQ(Execute("press", ""), 1);
  EXPECT_TRUE(STATUSES->wait_for("1"));
  EXPECT_TRUE(server.grpc.wait_for_open(standin::Method::SubscribeStatus, 0));
}

TEST(Lifecycle, TheHostMayDisconnectFromTheLogLineOfABlockingCall) {
  standin::Server server;
  SetSysMessageCallback([](const char*, const char* message) {
    if (contains(message, "gRPC client connected")) DisconnectGrpcClient();
  });
  ASSERT_EQ(InitZolt("press"), 0);
  char* report = nullptr;
  GetGlobalStateReport(&report);
  EXPECT_THAT(report, testing::HasSubstr(R"("grpc_client_connected":false)"));
}

}  // namespace
}  // namespace zolt
