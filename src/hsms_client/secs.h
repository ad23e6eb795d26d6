// SECS messages that the host sends over the older pipe route. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipe/pipe_client.h"

namespace zolt::hsms_client {

inline constexpr std::string_view SECS_PIPE = R"(\\.\pipe\zolt.host.hsms)";

struct SecsHeader {
  int32_t stream, function, waitbit, s1, s2, s3, s4;
};

// The low byte of each header number, in order, then the body: no length and no terminator.
std::string secs_pipe_request(const SecsHeader& header, std::string_view body);

// One exchange over a connection of its own, which blocks the caller. Returns 1, or -1 when the
// pipe fails; the reply is only logged.
int32_t send_secs_via_pipe(const SecsHeader& header, std::string_view body,
                           pipe::PipeSchedule schedule = {});

// Logs the host's answer to a SECS message; it goes nowhere else.
void set_response_secs(const SecsHeader& header, std::string_view json);

}  // namespace zolt::hsms_client
