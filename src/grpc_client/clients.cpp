/*
 * Turns typed requests into bytes for a `Channel` and its answers back into typed messages. Each
 * request method only pairs a path with its message types and hands over to one of three helpers:
 * `call` blocks for one answer, `call_async` passes it to a handler later, and `stream` returns a
 * typed reader. The clients hold no state but their `Channel`. A path and its response type must
 * change together: the channel sees only bytes, so the compiler cannot notice a mismatch.
 */
#include "grpc_client/clients.h"

namespace zolt::grpc_client {
namespace {

using google::protobuf::MessageLite;

// A blocking and an async method share each of these paths, so both reach the same server method.
// `Channel` asks for a literal, so a string built at run time will not do.
constexpr const char* RECORD_AUDIT_LOG = "/zolt.ZoltService/RecordAuditLog";
constexpr const char* NOTIFY_STEP_EXECUTION = "/zolt.ZoltService/NotifyStepExecution";
constexpr const char* NOTIFY_FLOW_STATUS_CHANGE = "/zolt.ZoltService/NotifyFlowStatusChange";

// A failed call skips `decode` and keeps its own status; a failure to decode comes back through
// the same result. Without a `limit` the wait has no deadline of its own.
template <class Response>
CallResult<Response> call(const Channel& channel, const char* path, const MessageLite& request,
                          std::optional<Duration> limit = {}) {
  return channel.call(path, request.SerializeAsString(), limit).and_then(decode<Response>);
}

// `Response` is deduced from the type of `done`, so callers name no type, but they must pass an
// `Answered` and not a bare lambda. The request is serialized before this returns and need not
// outlive it.
template <class Response>
std::weak_ptr<ByteStream> call_async(const Channel& channel, const char* path,
                                     const MessageLite& request,
                                     ZoltServiceClient::Answered<Response> done) {
  // The closure takes over `done`, because the answer may come after this function has returned.
  // The weak pointer handed back does not keep the call alive, so a caller must lock it and check
  // for null before cancelling.
  return channel.call_async(path, request.SerializeAsString(),
                            [done = std::move(done)](const CallResult<std::string>& answer) {
                              // A failed call reaches `done` too, with its status and without
                              // decoding.
                              done(answer.and_then(decode<Response>));
                            });
}

// Nothing is sent until the stream is started, so a caller can arrange for its cancellation first,
// as `BeatReader` does before it opens the stream.
template <class Item>
Stream<Item> stream(const Channel& channel, const char* path, const MessageLite& request) {
  return Stream<Item>(channel.stream(path, request.SerializeAsString()));
}

}  // namespace

// `limit` bounds only the making of the connection; later calls do not inherit it. A failed
// attempt returns here, so a client is built only on a channel that has connected.
Result<ZoltServiceClient> ZoltServiceClient::connect(std::string_view address, Duration limit) {
  ZOLT_ASSIGN(Channel channel, Channel::connect(address, limit));
  return ZoltServiceClient(std::move(channel));
}

// The one call here that takes a limit, which lets `health_check` spend only what is left of its
// budget.
CallResult<HealthResponse> ZoltServiceClient::health(const HealthRequest& request,
                                                     std::optional<Duration> limit) const {
  return call<HealthResponse>(channel_, "/zolt.ZoltService/Health", request, limit);
}

CallResult<GetResponse> ZoltServiceClient::get(const GetRequest& request) const {
  return call<GetResponse>(channel_, "/zolt.ZoltService/Get", request);
}

CallResult<GetModelResponse> ZoltServiceClient::get_model(const GetModelRequest& request) const {
  return call<GetModelResponse>(channel_, "/zolt.ZoltService/GetModel", request);
}

CallResult<GetMemoryRegionsResponse> ZoltServiceClient::get_memory_regions(
    const GetMemoryRegionsRequest& request) const {
  return call<GetMemoryRegionsResponse>(channel_, "/zolt.ZoltService/GetMemoryRegions", request);
}

CallResult<GetEnumsResponse> ZoltServiceClient::get_enums(const GetEnumsRequest& request) const {
  return call<GetEnumsResponse>(channel_, "/zolt.ZoltService/GetEnums", request);
}

CallResult<SendLocalMessageResponse> ZoltServiceClient::send_local_message(
    const SendLocalMessageRequest& request) const {
  return call<SendLocalMessageResponse>(channel_, "/zolt.ZoltService/SendLocalMessage", request);
}

CallResult<RegisterNotificationResponse> ZoltServiceClient::register_notification_endpoint(
    const RegisterNotificationRequest& request) const {
  return call<RegisterNotificationResponse>(
      channel_, "/zolt.ZoltService/RegisterNotificationEndpoint", request);
}

CallResult<RecordAuditLogResponse> ZoltServiceClient::record_audit_log(
    const RecordAuditLogRequest& request) const {
  return call<RecordAuditLogResponse>(channel_, RECORD_AUDIT_LOG, request);
}

CallResult<PushFlowResponse> ZoltServiceClient::push_flow(const PushFlowRequest& request) const {
  return call<PushFlowResponse>(channel_, "/zolt.ZoltService/PushFlow", request);
}

CallResult<PushPackageResponse> ZoltServiceClient::push_package(
    const PushPackageRequest& request) const {
  return call<PushPackageResponse>(channel_, "/zolt.ZoltService/PushPackage", request);
}

CallResult<UpdatePackageChainResponse> ZoltServiceClient::update_package_chain(
    const UpdatePackageChainRequest& request) const {
  return call<UpdatePackageChainResponse>(channel_, "/zolt.ZoltService/UpdatePackageChain",
                                          request);
}

CallResult<UpdatedEventResponse> ZoltServiceClient::updated_event(
    const UpdatedEventRequest& request) const {
  return call<UpdatedEventResponse>(channel_, "/zolt.ZoltService/UpdatedEvent", request);
}

CallResult<RegisterModelResponse> ZoltServiceClient::register_model(
    const RegisterModelRequest& request) const {
  return call<RegisterModelResponse>(channel_, "/zolt.ZoltService/RegisterModel", request);
}

CallResult<NotifyStepExecutionResponse> ZoltServiceClient::notify_step_execution(
    const NotifyStepExecutionRequest& request) const {
  return call<NotifyStepExecutionResponse>(channel_, NOTIFY_STEP_EXECUTION, request);
}

CallResult<NotifyFlowStatusChangeResponse> ZoltServiceClient::notify_flow_status_change(
    const NotifyFlowStatusChangeRequest& request) const {
  return call<NotifyFlowStatusChangeResponse>(channel_, NOTIFY_FLOW_STATUS_CHANGE, request);
}

std::weak_ptr<ByteStream> ZoltServiceClient::notify_step_execution_async(
    const NotifyStepExecutionRequest& request, Answered<NotifyStepExecutionResponse> done) const {
  return call_async(channel_, NOTIFY_STEP_EXECUTION, request, std::move(done));
}

std::weak_ptr<ByteStream> ZoltServiceClient::notify_flow_status_change_async(
    const NotifyFlowStatusChangeRequest& request,
    Answered<NotifyFlowStatusChangeResponse> done) const {
  return call_async(channel_, NOTIFY_FLOW_STATUS_CHANGE, request, std::move(done));
}

Stream<StatusUpdate> ZoltServiceClient::subscribe_status(
    const SubscribeStatusRequest& request) const {
  return stream<StatusUpdate>(channel_, "/zolt.ZoltService/SubscribeStatus", request);
}

Stream<BeatStreamResponse> ZoltServiceClient::beat_stream(const BeatStreamRequest& request) const {
  return stream<BeatStreamResponse>(channel_, "/zolt.ZoltService/BeatStream", request);
}

std::weak_ptr<ByteStream> ZoltServiceClient::record_audit_log_async(
    const RecordAuditLogRequest& request, Answered<RecordAuditLogResponse> done) const {
  return call_async(channel_, RECORD_AUDIT_LOG, request, std::move(done));
}

// The three subscriptions take the same request type, so only the path and the item type tell them
// apart.
Stream<grpcservice::HsmsEvent> HsmsBroadcastServiceClient::subscribe_events(
    const grpcservice::HsmsSubscribeRequest& request) const {
  return stream<grpcservice::HsmsEvent>(
      channel_, "/grpcservice.HSMSBroadcastService/SubscribeEvents", request);
}

Stream<grpcservice::HsmsStatus> HsmsBroadcastServiceClient::subscribe_status(
    const grpcservice::HsmsSubscribeRequest& request) const {
  return stream<grpcservice::HsmsStatus>(
      channel_, "/grpcservice.HSMSBroadcastService/SubscribeStatus", request);
}

Stream<grpcservice::HsmsMessage> HsmsBroadcastServiceClient::subscribe_messages(
    const grpcservice::HsmsSubscribeRequest& request) const {
  return stream<grpcservice::HsmsMessage>(
      channel_, "/grpcservice.HSMSBroadcastService/SubscribeMessages", request);
}

}  // namespace zolt::grpc_client
