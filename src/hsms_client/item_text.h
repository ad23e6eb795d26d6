// The texts that the library makes of HSMS items. Metadata entries come in no fixed order.
#pragma once

#include <string>

#include "hsms.pb.h"

namespace zolt::hsms_client {

// For the log: `HsmsStatus { timestamp: 1, connection_state: "Selected", ... }`, every field.
std::string debug_text(const grpcservice::HsmsMessage& message);
std::string debug_text(const grpcservice::HsmsEvent& event);
std::string debug_text(const grpcservice::HsmsStatus& status);

// For the host: the metadata as one compact JSON object of strings.
std::string metadata_json(const grpcservice::HsmsEvent& event);

}  // namespace zolt::hsms_client
