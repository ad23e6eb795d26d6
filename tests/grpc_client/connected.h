// A shared client of a stand-in server on a free port, as start-up leaves it for project "press".
#pragma once

#include <gmock/gmock.h>

#include "grpc_client/connection.h"
#include "grpc_client/link.h"
#include "standin/grpc_server.h"
#include "support/host_log.h"

namespace zolt::grpc_client {

class ConnectedClient : public testing::Test {
 protected:
  ConnectedClient() {
    test::capture_log();
    SERVER_ADDR.set(server_.address());
    PROJECT_NAME.set("press");
    GRPC_CLIENT.set(*ZoltServiceClient::connect(server_.address()));
  }
  ~ConnectedClient() override { disconnect_grpc_client(); }

  standin::GrpcServer server_{0};
};

}  // namespace zolt::grpc_client
