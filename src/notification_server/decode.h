#pragma once

#include <span>
#include <string_view>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "base/result.h"

namespace zolt::notification_server {

// The names in a message whose fields are all strings, numbered from 1. The generated code has
// none.
struct RequestShape {
  std::string_view name;
  std::span<const std::string_view> fields;
};

// Fills `request` from `bytes`, or gives the status for a request that is too long or malformed.
Result<void, grpc::Status> decode_request(const grpc::ByteBuffer& bytes, const RequestShape& shape,
                                          google::protobuf::MessageLite& request);

}  // namespace zolt::notification_server
