#include "hsms_client/secs.h"

#include "base/text.h"
#include "logger/log.h"

namespace zolt::hsms_client {
namespace {

std::string header_text(const SecsHeader& header) {
  return fmt::format("stream={}, function={}, waitbit={}, s1={}, s2={}, s3={}, s4={}",
                     header.stream, header.function, header.waitbit, header.s1, header.s2,
                     header.s3, header.s4);
}

}  // namespace

std::string secs_pipe_request(const SecsHeader& header, std::string_view body) {
  std::string request;
  request.reserve(7 + body.size());
  for (const int32_t number : {header.stream, header.function, header.waitbit, header.s1, header.s2,
                               header.s3, header.s4}) {
    request += static_cast<char>(static_cast<uint32_t>(number) & 0xFF);
  }
  request += body;
  return request;
}

int32_t send_secs_via_pipe(const SecsHeader& header, std::string_view body,
                           pipe::PipeSchedule schedule) {
  log.info("SecsSendFunc: {}", header_text(header));
  const std::string request = secs_pipe_request(header, body);
  log.warn(
      "HSMS communication via named pipe is deprecated, use gRPC CommunicationService instead");
  const auto reply = pipe::pipe_request(SECS_PIPE, request, schedule);
  if (!reply) {
    log.error("HSMS send failed: {}", reply.error());
    return -1;
  }
  log.info("SECS send result: {}", utf8_lossy(*reply));
  return 1;
}

void set_response_secs(const SecsHeader& header, std::string_view json) {
  log.info("SetResponseSecs: {}", header_text(header));
  log.info("SECS response set: json={}", json);
}

}  // namespace zolt::hsms_client
