// A library connected to a stand-in server, whose log the test reads.
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "grpc_client/link.h"
#include "standin/grpc_server.h"
#include "support/host_log.h"

namespace zolt::model {

using namespace std::chrono_literals;
using standin::Method;
using standin::Reply;
using Lines = std::vector<std::string>;

// Base of the model tests. The server is a member and so exists before the constructor body asks
// for its address. Client, address and project name are globals that the library's calls read,
// which is why tests can cut the connection by clearing them.
class Connected : public testing::Test {
 protected:
  Connected() {
    test::capture_log();
    grpc_client::SERVER_ADDR.set(server_.address());
    grpc_client::PROJECT_NAME.set("press");
    grpc_client::GRPC_CLIENT.set(
        grpc_client::ZoltServiceClient::connect(server_.address()).value());
  }

  // Takes the lines out, so a call returns only what was logged since the one before.
  static Lines logged() { return test::LOG_LINES->take(); }

  // The callers' ports of each call of `method`, in order: one per connection.
  std::vector<std::string> peers(Method method) const {
    std::vector<std::string> found;
    for (const auto& call : server_.calls()) {
      if (call.method == method) found.push_back(call.peer);
    }
    return found;
  }

  // Answers `Get` for a binding.
  void answer_get(std::string value, bool success = true) {
    GetResponse answer;
    answer.set_success(success);
    // Set on a refusal too, so that a test can show that it is ignored.
    answer.set_value(std::move(value));
    server_.answer(Method::Get, Reply::of(answer));
  }

  void answer_model(std::string name,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
    GetModelResponse answer;
    answer.set_success(true);
    // `mutable_model` creates the model even when no entries follow, which differs from an answer
    // without a model.
    answer.mutable_model()->set_model_name(std::move(name));
    for (const auto& [entry_name, binding] : entries) {
      ModelEntryProto& entry = *answer.mutable_model()->add_entries();
      entry.set_name(entry_name);
      entry.set_binding(binding);
    }
    server_.answer(Method::GetModel, Reply::of(answer));
  }

  standin::GrpcServer server_{0};
};

}  // namespace zolt::model
