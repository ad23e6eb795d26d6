// How a remote call ended.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"

namespace zolt::grpc_client {

// The standard gRPC codes, with their numbers on the wire.
enum class StatusCode {
  Ok,
  Cancelled,
  Unknown,
  InvalidArgument,
  DeadlineExceeded,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  ResourceExhausted,
  FailedPrecondition,
  Aborted,
  OutOfRange,
  Unimplemented,
  Internal,
  Unavailable,
  DataLoss,
  Unauthenticated,
};

// "NotFound"
std::string_view code_name(StatusCode code);
// "Some requested entity was not found"
std::string_view code_description(StatusCode code);

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;  // Valid UTF-8.

  bool ok() const { return code == StatusCode::Ok; }
  // `status: NotFound, message: "no such flow", details: [], metadata: {}`; also what "{}" prints.
  std::string display() const;
  // `Status { code: NotFound, message: "no such flow", source: None }`
  std::string diagnostic() const;
};

template <class T = void>
using CallResult = Result<T, Status>;

}  // namespace zolt::grpc_client

template <>
struct fmt::formatter<zolt::grpc_client::Status> : fmt::formatter<fmt::string_view> {
  auto format(const zolt::grpc_client::Status& status, fmt::format_context& context) const {
    return fmt::formatter<fmt::string_view>::format(status.display(), context);
  }
};
