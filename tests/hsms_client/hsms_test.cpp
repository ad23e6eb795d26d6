#include <gmock/gmock.h>

#include "hsms_client/secs.h"
#include "hsms_client/settings.h"
#include "hsms_client/subscriptions.h"
#include "standin/grpc_server.h"
#include "standin/pipe_server.h"
#include "support/host_log.h"

namespace zolt::hsms_client {
namespace {

using namespace std::chrono_literals;
using grpcservice::HsmsEvent;
using grpcservice::HsmsMessage;
using grpcservice::HsmsStatus;
using grpcservice::HsmsSubscribeRequest;
using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using test::wait_for_log;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr Schedule QUICK{.first_retry_delay = 1ms,
                         .max_retry_delay = 4ms,
                         .pause = 1ms,
                         .connect_timeout = 5s,
                         .request_timeout = 5s};

// What a host callback was given, one text per call.
inline constinit Lazy<test::Recorder<std::string>> DELIVERED;

void record_message(int64_t timestamp, const char* direction, uint32_t stream, uint32_t function,
                    const char* json, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4,
                    uint32_t device) {
  DELIVERED->add(fmt::format("{} {} S{}F{} {} {} {} {} {} {}", timestamp, direction, stream,
                             function, json, s1, s2, s3, s4, device));
}

void record_event(int64_t timestamp, const char* type, const char* description,
                  const char* metadata) {
  DELIVERED->add(fmt::format("{} {} {} {}", timestamp, type, description, metadata));
}

void record_status(int64_t timestamp, const char* connection, const char* application,
                   bool connected, bool online, uint32_t device, const char* address) {
  DELIVERED->add(fmt::format("{} {} {} {} {} {} {}", timestamp, connection, application,
                             int{connected}, int{online}, device, address));
}

HsmsMessage message(uint32_t function, uint32_t type = 1, std::string direction = "in") {
  HsmsMessage item;
  item.set_timestamp(-5);
  item.set_direction(std::move(direction));
  item.set_stream(6);
  item.set_function(function);
  item.set_json_data(R"({"a":1})");
  item.set_s1(1);
  item.set_s4(4);
  item.set_device_id(4294967295);
  item.set_message_type(type);
  return item;
}

class Hsms : public testing::Test {
 protected:
  Hsms() {
    test::capture_log();
    DELIVERED->take();
    EXPECT_EQ(SetHSMSHost(fmt::format("127.0.0.1:{}", server_.port()).c_str()), 0);
  }

  standin::GrpcServer server_{0};
};

TEST(HsmsAddress, GetsASchemeWhenItHasNone) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"host:1", "http://host:1"},
      {"http://host", "http://host"},
      {"https://host", "https://host"},
      {"HTTP://host", "http://HTTP://host"},
      {"", "http://"},
      {"http:/", "http://http:/"},
  };
  for (const auto& [given, normalised] : cases) {
    EXPECT_EQ(normalize_hsms_address(given), normalised);
  }
}

TEST(HsmsAddress, AnEmptyOneIsRefusedAndABlankIsKept) {
  test::capture_log();
  EXPECT_EQ(SetHSMSHost(nullptr), -1);
  EXPECT_EQ(SetHSMSHost(""), -1);
  EXPECT_FALSE(hsms_host());
  EXPECT_THAT(LOG_LINES->items(), Contains("ERROR SetHSMSHost: empty address provided").Times(2));
  EXPECT_EQ(SetHSMSHost(" "), 0);
  EXPECT_EQ(hsms_host(), " ");
  EXPECT_THAT(LOG_LINES->items(), Contains("INFO SetHSMSHost:  "));
}

TEST(HsmsSchedule, DoublesUpToItsCeiling) {
  constexpr Schedule schedule;
  std::vector<int64_t> delays;
  for (Duration delay = schedule.first_retry_delay; delays.size() < 8;
       delay = schedule.retry_delay_after(delay)) {
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
  }
  EXPECT_THAT(delays, ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
}

TEST(HsmsSubscription, WithoutAnAddressNothingStartsAndTheSlotStaysFree) {
  test::capture_log();
  EXPECT_EQ(HSMSSubscribeStatus("host", nullptr, 0, record_status), 0);
  EXPECT_TRUE(
      wait_for_log("ERROR HSMS status subscription failed: HSMS server address not set - call "
                   "set_hsms_host() first"));

  standin::GrpcServer server(0);
  SetHSMSHost(fmt::format("127.0.0.1:{}", server.port()).c_str());
  EXPECT_EQ(HSMSSubscribeStatus("host", nullptr, 0, record_status), 0);
  EXPECT_TRUE(server.wait_for_open(Method::HsmsStatus));
}

TEST(HsmsSubscription, AnAddressThatIsNoUriIsRetriedWithoutEnd) {
  test::capture_log();
  EXPECT_EQ(SetHSMSHost(" "), 0);
  start_hsms_events_subscription("x", {}, QUICK);
  const auto is_invalid = [](const std::string& line) {
    return line.starts_with("ERROR Invalid endpoint address http:// : ") &&
           line.ends_with(", retrying in 0s");
  };
  EXPECT_TRUE(
      test::eventually([&] { return std::ranges::count_if(LOG_LINES->items(), is_invalid) > 12; }));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("Failed to connect"))));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("giving up"))));
}

TEST_F(Hsms, TheDirectPathDeliversEveryItemInOrder) {
  const char* filters[] = {"S6*", nullptr, "\xff"};
  EXPECT_EQ(HSMSSubscribeMessages("host", filters, 3, record_message), 0);
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsMessages));
  const auto request = server_.received<HsmsSubscribeRequest>(Method::HsmsMessages).at(0);
  EXPECT_EQ(request.client_id(), "host");
  EXPECT_THAT(request.filters(), ElementsAre("S6*", "\xef\xbf\xbd"));

  server_.push(Method::HsmsMessages, message(11, 0));
  server_.push(Method::HsmsMessages, message(12, 1, std::string("A\0B", 3)));
  server_.push(Method::HsmsMessages, message(13, 2, ""));
  EXPECT_THAT(DELIVERED->wait_for_count(3), ElementsAre(R"(-5 in S6F11 {"a":1} 1 0 0 4 4294967295)",
                                                        R"(-5  S6F12 {"a":1} 1 0 0 4 4294967295)",
                                                        R"(-5  S6F13 {"a":1} 1 0 0 4 4294967295)"));
  EXPECT_THAT(LOG_LINES->items(),
              Contains("INFO HSMSSubscribeMessages: subscription started for client_id=host"));
}

TEST_F(Hsms, TheRegisteredPathSkipsTypeZeroAndShowsNulsAsQuestionMarks) {
  SetHsmsMessageCallback(record_message);
  start_hsms_messages_subscription("zoltiolib", {"*"});
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsMessages));
  server_.push(Method::HsmsMessages, message(11, 0));
  server_.push(Method::HsmsMessages, message(12, 1, std::string("A\0B", 3)));
  EXPECT_THAT(DELIVERED->wait_for_count(1),
              ElementsAre(R"(-5 A?B S6F12 {"a":1} 1 0 0 4 4294967295)"));
  EXPECT_TRUE(wait_for_log(
      R"(INFO OK HSMS message received: HsmsMessage { timestamp: -5, direction: "A\0B", stream: 6, )"
      R"(function: 12, json_data: "{\"a\":1}", s1: 1, s2: 0, s3: 0, s4: 4, device_id: 4294967295, )"
      "message_type: 1 }"));
  EXPECT_THAT(LOG_LINES->items(), Not(Contains(HasSubstr("function: 11"))));
  SetHsmsMessageCallback(nullptr);
}

TEST_F(Hsms, EventsCarryTheirMetadataAsJson) {
  SetHsmsEventCallback(record_event);
  start_hsms_events_subscription("zoltiolib", {"*"});
  EXPECT_EQ(HSMSSubscribeEvents("host", nullptr, 5, record_event), 0);
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsEvents, 2));

  HsmsEvent event;
  event.set_timestamp(7);
  event.set_event_type("CEID");
  event.set_description("lot\nstart");
  (*event.mutable_metadata())["lot"] = "A\"1\t\x01é";
  event.set_message_type(1);
  server_.push(Method::HsmsEvents, event);
  EXPECT_THAT(DELIVERED->wait_for_count(2),
              ElementsAre("7 CEID lot\nstart {\"lot\":\"A\\\"1\\t\\u0001é\"}",
                          "7 CEID lot\nstart {\"lot\":\"A\\\"1\\t\\u0001é\"}"));
  EXPECT_TRUE(wait_for_log(
      R"(OK HSMS event received: HsmsEvent { timestamp: 7, event_type: "CEID", )"
      R"(description: "lot\nstart", metadata: {"lot": "A\"1\t\u{1}é"}, message_type: 1 })"));
  SetHsmsEventCallback(nullptr);
}

TEST_F(Hsms, StatusFlagsArriveAsBytes) {
  EXPECT_EQ(HSMSSubscribeStatus("host", nullptr, 0, record_status), 0);
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsStatus));
  HsmsStatus status;
  status.set_timestamp(1);
  status.set_connection_state(std::string("A\0B", 3));
  status.set_application_state("");
  status.set_is_connected(true);
  status.set_device_id(9);
  status.set_address("eq:5000");
  server_.push(Method::HsmsStatus, status);
  EXPECT_THAT(DELIVERED->wait_for_count(1), ElementsAre("1   1 0 9 eq:5000"));
}

TEST_F(Hsms, AClientIdIsRefusedOnlyWhileItsLoopRuns) {
  start_hsms_status_subscription("A", {}, QUICK);
  start_hsms_status_subscription("A", {}, QUICK);
  EXPECT_TRUE(wait_for_log("WARNING HSMS status subscription already exists for client_id: A"));
  EXPECT_TRUE(server_.wait_for_open(Method::HsmsStatus, 1));

  start_hsms_status_subscription("B", {}, QUICK);
  start_hsms_status_subscription("A", {}, QUICK);
  EXPECT_TRUE(server_.wait_for_open(Method::HsmsStatus, 3));

  // With the server gone every loop gives up, and its client id may be used again.
  server_.stop();
  EXPECT_TRUE(test::eventually([] {
    return std::ranges::count_if(LOG_LINES->items(), [](const std::string& line) {
             return line.starts_with("INFO HSMS status subscription task ended for client_id: ");
           }) == 3;
  }));
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("(failures: 10/10)")).Times(3));
  EXPECT_THAT(
      LOG_LINES->items(),
      Contains("ERROR HSMS status subscription: Too many consecutive failures (10), giving up"));
  server_.start();
  start_hsms_status_subscription("A", {}, QUICK);
  EXPECT_TRUE(server_.wait_for_open(Method::HsmsStatus, 1));
}

TEST_F(Hsms, ANullCallbackStartsNothing) {
  EXPECT_EQ(HSMSSubscribeEvents("host", nullptr, 0, nullptr), 0);
  EXPECT_TRUE(wait_for_log("ERROR HSMS events subscription failed: null callback"));
  EXPECT_EQ(HSMSSubscribeEvents("host", nullptr, 0, record_event), 0);
  EXPECT_TRUE(server_.wait_for_open(Method::HsmsEvents));
  EXPECT_THAT(LOG_LINES->items(),
              Contains(HasSubstr("HSMSSubscribeEvents: subscription started")).Times(1));
}

TEST_F(Hsms, StreamsResumeAfterEveryBreak) {
  start_hsms_messages_subscription("zoltiolib", {"*"}, QUICK);
  SetHsmsMessageCallback(record_message);
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsMessages));
  server_.end(Method::HsmsMessages);
  EXPECT_TRUE(wait_for_log("WARNING HSMS messages stream ended"));
  ASSERT_TRUE(server_.wait_for_calls(Method::HsmsMessages, 2));
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsMessages));

  server_.push_raw(Method::HsmsMessages, "\x12\x01\xff");  // a direction that is not UTF-8
  EXPECT_TRUE(wait_for_log("WARNING HSMS messages stream error: "));
  ASSERT_TRUE(server_.wait_for_calls(Method::HsmsMessages, 3));

  server_.answer_once(Method::HsmsMessages, Reply::status(14, "busy"));
  server_.end(Method::HsmsMessages, 13, "gone");
  EXPECT_TRUE(wait_for_log("ERROR Failed to start HSMS messages subscription: "));
  ASSERT_TRUE(server_.wait_for_calls(Method::HsmsMessages, 5));
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsMessages));

  server_.stop();
  server_.start();
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsMessages));
  server_.push(Method::HsmsMessages, message(3));
  EXPECT_THAT(DELIVERED->wait_for_count(1), ElementsAre(HasSubstr("S6F3")));

  // An item over 4 MiB breaks the stream, and the items after it come on the next one.
  const size_t calls = server_.count(Method::HsmsMessages);
  HsmsMessage oversized = message(4);
  oversized.set_json_data(std::string((4 << 20) + 1, 'x'));
  server_.push(Method::HsmsMessages, oversized);
  ASSERT_TRUE(server_.wait_for_calls(Method::HsmsMessages, calls + 1));
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsMessages));
  server_.push(Method::HsmsMessages, message(5));
  EXPECT_THAT(DELIVERED->wait_for_count(2), ElementsAre(HasSubstr("S6F3"), HasSubstr("S6F5")));
  SetHsmsMessageCallback(nullptr);
}

TEST_F(Hsms, AStreamThatSendsNoHeadersTimesOut) {
  server_.answer_once(Method::HsmsEvents, Reply::silence());
  start_hsms_events_subscription("zoltiolib", {}, {.pause = 1ms, .request_timeout = 20ms});
  EXPECT_TRUE(wait_for_log("ERROR Failed to start HSMS events subscription: "));
  EXPECT_TRUE(server_.wait_for_open(Method::HsmsEvents, 1));
  EXPECT_TRUE(wait_for_log("OK HSMS events subscription stream started"));
}

TEST_F(Hsms, AnAddressCanBeSetFromInsideACallback) {
  static constinit std::atomic<bool> called = false;
  EXPECT_EQ(HSMSSubscribeStatus(
                "host", nullptr, 0,
                [](int64_t, const char*, const char*, bool, bool, uint32_t, const char* address) {
                  EXPECT_EQ(SetHSMSHost(address), 0);
                  called = true;
                }),
            0);
  ASSERT_TRUE(server_.wait_for_open(Method::HsmsStatus));
  HsmsStatus status;
  status.set_address("elsewhere:1");
  server_.push(Method::HsmsStatus, status);
  EXPECT_TRUE(test::eventually([] { return called.load(); }));
  EXPECT_EQ(hsms_host(), "elsewhere:1");
}

TEST(Secs, SendsTheLowBytesAndTheBody) {
  test::capture_log();
  standin::PipeServer pipe(standin::SECS_PIPE, "done");
  EXPECT_EQ(SecsSendFunc(1, 13, 1, 0, 0, 0, 0, ""), 1);
  EXPECT_EQ(SecsSendEventFunc(300, -1, 256, 1, 2, 3, 4, "é"), 1);
  EXPECT_EQ(SecsSendFunc(1, 1, 0, 0, 0, 0, 0, nullptr), 1);
  EXPECT_THAT(pipe.received().wait_for_count(3),
              ElementsAre(std::string("\x01\x0d\x01\0\0\0\0", 7),
                          std::string("\x2c\xff\x00\x01\x02\x03\x04\xc3\xa9", 9),
                          std::string("\x01\x01\0\0\0\0\0", 7)));
  const auto lines = LOG_LINES->items();
  EXPECT_THAT(lines, Contains("INFO SecsSendFunc: stream=300, function=-1, waitbit=256, s1=1, "
                              "s2=2, s3=3, s4=4"));
  EXPECT_THAT(lines, Contains("WARNING HSMS communication via named pipe is deprecated, use gRPC "
                              "CommunicationService instead")
                         .Times(3));
  EXPECT_THAT(lines, Contains("INFO SECS send result: done").Times(3));
}

TEST(Secs, AMissingPipeFailsAndAResponseIsOnlyLogged) {
  test::capture_log();
  EXPECT_EQ(send_secs_via_pipe({1, 1, 0, 0, 0, 0, 0}, "", {.connect_budget = 10ms}), -1);
  EXPECT_THAT(LOG_LINES->items(), Contains(HasSubstr("ERROR HSMS send failed: ")));
  EXPECT_EQ(SetResponseSecs(1, 2, 0, 3, 4, 5, 6, nullptr), 1);
  EXPECT_THAT(LOG_LINES->items(),
              testing::IsSupersetOf(
                  {"INFO SetResponseSecs: stream=1, function=2, waitbit=0, s1=3, s2=4, s3=5, s4=6",
                   "INFO SECS response set: json="}));
}

}  // namespace
}  // namespace zolt::hsms_client
