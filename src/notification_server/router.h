// The methods of zolt.ZoltiolibNotificationService, from request bytes to reply bytes. The service
// is routed by hand because a generated one answers bad requests with other codes and texts than
// the zolt server knows. Nothing here holds state.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "base/result.h"

namespace zolt::notification_server {

using Reply = Result<grpc::ByteBuffer, grpc::Status>;
// Why a call no longer counts, or nothing while it does. Once it gives a reason it keeps giving
// one. A method asks it just before the host would be told, under the callback's slot.
using Refusal = std::function<std::optional<grpc::Status>()>;
using Method = Reply (*)(const grpc::ByteBuffer& request, const Refusal& refusal);

// The method at `path`, whose query part does not count; null when there is none.
Method find_method(std::string_view path);

}  // namespace zolt::notification_server
