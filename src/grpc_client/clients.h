// The methods of the two services that the library calls. A client is a handle on a `Channel`:
// copies are cheap and safe from any thread. A unary method blocks until it has its answer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "grpc_client/channel.h"
#include "grpc_client/stream.h"
#include "hsms.pb.h"
#include "zolt.pb.h"

namespace zolt::grpc_client {

// The longest that one fresh connection may take, so that no blocking call waits on a server that
// accepts and never answers for gRPC's own connect time-out at each of its attempts.
inline constexpr Duration FRESH_CONNECT_LIMIT = std::chrono::seconds(30);

class ZoltServiceClient {
 public:
  // One attempt at a connection of its own, given up after `limit`.
  static Result<ZoltServiceClient> connect(std::string_view address,
                                           Duration limit = FRESH_CONNECT_LIMIT);
  explicit ZoltServiceClient(Channel channel) : channel_(std::move(channel)) {}

  // Ends with `DeadlineExceeded` when the server has not answered within `limit`.
  CallResult<HealthResponse> health(const HealthRequest& request,
                                    std::optional<Duration> limit = {}) const;
  CallResult<GetResponse> get(const GetRequest& request) const;
  CallResult<GetModelResponse> get_model(const GetModelRequest& request) const;
  CallResult<GetMemoryRegionsResponse> get_memory_regions(
      const GetMemoryRegionsRequest& request) const;
  CallResult<GetEnumsResponse> get_enums(const GetEnumsRequest& request) const;
  CallResult<SendLocalMessageResponse> send_local_message(
      const SendLocalMessageRequest& request) const;
  CallResult<RegisterNotificationResponse> register_notification_endpoint(
      const RegisterNotificationRequest& request) const;
  CallResult<RecordAuditLogResponse> record_audit_log(const RecordAuditLogRequest& request) const;
  CallResult<PushFlowResponse> push_flow(const PushFlowRequest& request) const;
  CallResult<PushPackageResponse> push_package(const PushPackageRequest& request) const;
  CallResult<UpdatePackageChainResponse> update_package_chain(
      const UpdatePackageChainRequest& request) const;
  CallResult<UpdatedEventResponse> updated_event(const UpdatedEventRequest& request) const;
  CallResult<RegisterModelResponse> register_model(const RegisterModelRequest& request) const;
  CallResult<NotifyStepExecutionResponse> notify_step_execution(
      const NotifyStepExecutionRequest& request) const;
  CallResult<NotifyFlowStatusChangeResponse> notify_flow_status_change(
      const NotifyFlowStatusChangeRequest& request) const;
  // The calls that nobody waits for. `done` gets the answer once, on a thread of the
  // library, where it may log; the call that is returned may be cancelled meanwhile.
  template <class Response>
  using Answered = std::function<void(CallResult<Response>)>;
  std::weak_ptr<ByteStream> notify_step_execution_async(
      const NotifyStepExecutionRequest& request, Answered<NotifyStepExecutionResponse> done) const;
  std::weak_ptr<ByteStream> notify_flow_status_change_async(
      const NotifyFlowStatusChangeRequest& request,
      Answered<NotifyFlowStatusChangeResponse> done) const;
  std::weak_ptr<ByteStream> record_audit_log_async(const RecordAuditLogRequest& request,
                                                   Answered<RecordAuditLogResponse> done) const;

  Stream<StatusUpdate> subscribe_status(const SubscribeStatusRequest& request) const;
  Stream<BeatStreamResponse> beat_stream(const BeatStreamRequest& request) const;

  // Whether both are copies of one client, whose calls share its connection.
  bool shares_connection(const ZoltServiceClient& other) const {
    return channel_.shares_connection(other.channel_);
  }
  bool speaks_to(const Endpoint& endpoint) const { return channel_.speaks_to(endpoint); }

 private:
  Channel channel_;
};

class HsmsBroadcastServiceClient {
 public:
  explicit HsmsBroadcastServiceClient(Channel channel) : channel_(std::move(channel)) {}

  Stream<grpcservice::HsmsEvent> subscribe_events(
      const grpcservice::HsmsSubscribeRequest& request) const;
  Stream<grpcservice::HsmsStatus> subscribe_status(
      const grpcservice::HsmsSubscribeRequest& request) const;
  Stream<grpcservice::HsmsMessage> subscribe_messages(
      const grpcservice::HsmsSubscribeRequest& request) const;

 private:
  Channel channel_;
};

}  // namespace zolt::grpc_client
