/*
 * Drives the Gantt client over real HTTP against a local test server and checks both sides: the
 * value the caller gets and the requests the server recorded. The fixture sets the shared server
 * address and captures the log before each test, and a test may then replace the server's answers
 * or stop it. Registering sends one POST, while updating sends a GET and then a PUT built from
 * what was read. The later tests therefore count requests or pick them by position.
 */
#include "rest/gantt.h"

#include <cstdlib>
#include <future>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "grpc_client/link.h"
#include "platform/process.h"
#include "standin/rest_server.h"
#include "support/host_log.h"

namespace zolt::rest {
namespace {

using namespace std::chrono_literals;
using grpc_client::SERVER_ADDR;
using standin::HttpReply;
using standin::HttpRequest;
using test::LOG_LINES;
using testing::ElementsAre;
using testing::IsEmpty;

using Json = nlohmann::ordered_json;

// A new server is made for each test, so the event ids start again at 1 and no request of an
// earlier test is seen.
class Gantt : public testing::Test {
 protected:
  Gantt() {
    test::capture_log();
    SERVER_ADDR.set("http://127.0.0.1:50000");
  }

  std::vector<HttpRequest> received() { return server_.received().items(); }
  // The ordered JSON type keeps the keys as they were sent, so a dump can be compared as text. An
  // index past the last request throws.
  Json body(size_t request) { return Json::parse(received().at(request).body); }

  standin::RestServer server_;
};

// Leaves event_type out on purpose of the checks below: the "task" in the expected bodies is the
// default.
const GanttEvent EVENT{.name = "load - Step 0 (clamp)",
                       .start = 1000,
                       .end = 2000,
                       .progress = 5,
                       .color = "#000001",
                       .bg_color = "#000002",
                       .trace_id = 7};

TEST_F(Gantt, AnEventIsPostedWithItsKeysInOrder) {
  EXPECT_EQ(register_gantt_event_internal(EVENT), 1);
  EXPECT_EQ(register_gantt_event_internal(GanttEvent{}), 2);
  ASSERT_EQ(received().size(), 2u);
  EXPECT_EQ(received()[0].method, "POST");
  EXPECT_EQ(received()[0].path, "/api/v1/gantt/events");
  EXPECT_EQ(received()[0].content_type, "application/json");
  const std::string expected =
      R"j({"name":"load - Step 0 (clamp)","start":1000,"end":2000,"progress":5,)j"
      R"("event_type":"task","color":"#000001","bg_color":"#000002","trace_id":7})";
  EXPECT_EQ(received()[0].body, expected);
  EXPECT_EQ(body(1)["trace_id"], 0);
  // Kept alive, and past any proxy.
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
}

TEST_F(Gantt, RequestsDoNotWaitForEachOther) {
  // Static, so that the handler and the thread's lambda reach it without capturing it.
  static constinit Lazy<test::Recorder<std::string>> names;
  server_.handle([](const HttpRequest& request) -> std::optional<HttpReply> {
    const std::string name = Json::parse(request.body)["name"];
    names->add(name);
    // The first is answered only once the second has arrived.
    if (name == "first" && !names->wait_for("second")) return HttpReply{.status = 500};
    return std::nullopt;
  });
  auto first = std::async(std::launch::async,
                          [] { return register_gantt_event_internal({.name = "first"}); });
  // The second request may start only once the first is held at the server. If the client sent one
  // request at a time, the second could not arrive, the first would be answered with 500, and its
  // result would be -1.
  ASSERT_TRUE(names->wait_for("first"));
  EXPECT_GT(register_gantt_event_internal({.name = "second"}), 0);
  EXPECT_GT(first.get(), 0);
  EXPECT_EQ(server_.connections(), 2u);
}

// The handles of a burst are not all kept, since each holds a connection and sockets of its own:
// a second burst finds four connections left by the first and makes the others anew.
TEST_F(Gantt, OnlyAFewConnectionsOutliveABurst) {
  constexpr size_t BURST = 8;
  static constinit Lazy<test::Recorder<std::string>> bodies;
  server_.handle([](const HttpRequest& request) -> std::optional<HttpReply> {
    bodies->add(request.body);
    // Each request waits for its whole burst, so that every one has a handle of its own.
    const size_t arrived = bodies->items().size();
    // Rounds up to the end of the current burst: arrivals 1 to 8 wait for 8, and arrivals 9 to 16
    // wait for 16.
    bodies->wait_for_count((arrived + BURST - 1) / BURST * BURST);
    return std::nullopt;
  });
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<std::future<int64_t>> posts;
    for (size_t i = 0; i < BURST; ++i) {
      posts.push_back(
          std::async(std::launch::async, [] { return register_gantt_event_internal(EVENT); }));
    }
    // Waits for all posts, so the second burst starts only after the first has given its
    // connections back.
    for (auto& post : posts) EXPECT_GT(post.get(), 0);
  }
  // The first burst opens 8 connections and 4 of them are kept; the second reuses those and opens
  // 4 more, 12 in all.
  EXPECT_EQ(server_.connections(), 2 * BURST - 4);
}

TEST_F(Gantt, ProxiesAreNeverAsked) {
  ASSERT_TRUE(platform::set_env("http_proxy", "http://127.0.0.1:9"));
  ASSERT_TRUE(platform::set_env("ALL_PROXY", "http://127.0.0.1:9"));
  // The client is made after the variables are set, so it had the chance to pick them up. The id 1
  // shows that the request still reached the test server.
  EXPECT_EQ(register_gantt_event_internal(EVENT, HttpClient(GANTT_LIMIT)), 1);
}

TEST_F(Gantt, TheRestBaseIsTheGrpcAddressOnPort8000) {
  EXPECT_EQ(grpc_to_rest_address("http://127.0.0.1:50000"), "http://127.0.0.1:8000");
  EXPECT_EQ(grpc_to_rest_address("http://127.0.0.1:50001"), "http://127.0.0.1:50001");
  // Every ":50000" in the text is replaced, not just the port of the host.
  EXPECT_EQ(grpc_to_rest_address("http://a:50000/b:50000"), "http://a:8000/b:8000");
  EXPECT_EQ(grpc_to_rest_address(""), "");
}

TEST_F(Gantt, NothingIsSentWithoutAServerAddress) {
  SERVER_ADDR.set({});
  EXPECT_EQ(register_gantt_event_internal(EVENT), -1);
  EXPECT_FALSE(update_gantt_event_progress(1, 100));
  EXPECT_THAT(LOG_LINES->items(),
              ElementsAre("ERROR register_gantt_event_internal: SERVER_ADDR not initialized",
                          "ERROR update_gantt_event_progress: SERVER_ADDR not initialized"));
  EXPECT_THAT(received(), IsEmpty());
}

TEST_F(Gantt, OnlyASignedIntegerIdIsTaken) {
  // An id of 0 means that the server accepted the event but gave no usable id, and -1 that the
  // request failed. 9223372036854775807 is the largest signed 64-bit number, so one more gives 0
  // rather than a wrapped negative id. A failing status wins over a valid id in its body.
  const struct {
    int status;
    std::string body;
    int64_t id;
  } answers[] = {
      {201, R"({"id":17})", 17},
      {200, R"({"id":-5})", -5},
      {200, R"({"id":9223372036854775807})", 9223372036854775807},
      {200, R"({"id":9223372036854775808})", 0},
      {200, R"({"id":"17"})", 0},
      {200, R"({"id":17.5})", 0},
      {200, R"({"no":1})", 0},
      {200, R"([17])", 0},
      {200, "not json", 0},
      {204, "", 0},
      {404, R"({"id":17})", -1},
      {500, "", -1},
  };
  for (const auto& [status, text, id] : answers) {
    server_.answer({.status = status, .body = text});
    EXPECT_EQ(register_gantt_event_internal(EVENT), id) << status << " " << text;
  }
}

TEST_F(Gantt, ASilentOrMissingServerFails) {
  server_.answer(HttpReply::silence());
  // The short limit lets the silent server fail the calls quickly.
  const HttpClient impatient(50ms);
  EXPECT_EQ(register_gantt_event_internal(EVENT, impatient), -1);
  EXPECT_FALSE(update_gantt_event_progress(1, 100, impatient));
  // A status without its whole body.
  server_.answer(HttpReply::cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"id\""));
  // The reply announces 10 bytes and sends 5. Its status 200 did arrive, so the result is 0 and
  // not -1.
  EXPECT_EQ(register_gantt_event_internal(EVENT), 0);

  server_.stop();
  EXPECT_EQ(register_gantt_event_internal(EVENT), -1);
  SERVER_ADDR.set("https://127.0.0.1:50000");
  // The server runs again, so the failure below comes from the https address and not from a
  // missing server. The record is emptied first, so that it shows only what this last call sends.
  server_.start();
  server_.received().take();
  EXPECT_EQ(register_gantt_event_internal(EVENT), -1);
  EXPECT_THAT(received(), IsEmpty());
}

TEST_F(Gantt, AnUpdateKeepsTheEventAndSetsProgressEndAndColours) {
  ASSERT_EQ(register_gantt_event_internal(EVENT), 1);
  // Together with the reading after the call, this brackets the end time, which the update takes
  // from the clock. The field is then set to 0 so that the rest can be compared exactly.
  const int64_t before = now_ms();
  ASSERT_TRUE(update_gantt_event_progress(1, 99));
  EXPECT_EQ(received()[1].method, "GET");
  EXPECT_EQ(received()[1].path, "/api/v1/gantt/events/1");
  EXPECT_EQ(received()[2].method, "PUT");
  EXPECT_EQ(received()[2].path, "/api/v1/gantt/events/1");
  Json updated = body(2);
  EXPECT_GE(updated["end"].get<int64_t>(), before);
  EXPECT_LE(updated["end"].get<int64_t>(), now_ms());
  updated["end"] = 0;
  const std::string expected =
      R"j({"name":"load - Step 0 (clamp)","start":1000,"end":0,"progress":99,)j"
      R"("event_type":"task","color":"#000001","bg_color":"#000002","trace_id":7})";
  EXPECT_EQ(updated.dump(), expected);

  // From 100 on the colours change, and 150 is treated like 100. The 99 above kept the event's own
  // colours. The last request recorded is the PUT.
  for (const int32_t complete : {100, 150}) {
    ASSERT_TRUE(update_gantt_event_progress(1, complete));
    EXPECT_EQ(body(received().size() - 1)["color"], "#10b981");
    EXPECT_EQ(body(received().size() - 1)["bg_color"], "#d1fae5");
  }
}

TEST_F(Gantt, AnUpdateFillsWhatTheStoredEventLacks) {
  // A field of the wrong type counts as missing: the start 1.5 becomes 0, the trace id -1 becomes
  // null and the colour 3 becomes the default. An array instead of an object lacks every field and
  // gives the same body.
  for (const std::string stored : {R"({"start":1.5,"trace_id":-1,"color":3})", "[1]"}) {
    // Emptying the record makes the GET number 0 and the PUT number 1 in each round.
    server_.received().take();
    server_.handle([&](const HttpRequest& request) -> std::optional<HttpReply> {
      if (request.method == "GET") return HttpReply{.body = stored};
      return std::nullopt;
    });
    ASSERT_FALSE(update_gantt_event_progress(-4, -1));
    EXPECT_EQ(received()[1].path, "/api/v1/gantt/events/-4");
    Json updated = body(1);
    updated["end"] = 0;
    const std::string expected =
        R"({"name":"Unknown","start":0,"end":0,"progress":-1,"event_type":"task",)"
        R"("color":"#f59e0b","bg_color":"#fef3c7","trace_id":null})";
    EXPECT_EQ(updated.dump(), expected) << stored;
  }
}

TEST_F(Gantt, AnUpdateStopsAtAFailedRead) {
  // Three ways for a read to give no event: a success without a body, a failing status with valid
  // JSON, and a success whose body is not JSON.
  for (const HttpReply& answer : {HttpReply{.status = 204}, HttpReply{.status = 404, .body = "{}"},
                                  HttpReply{.body = "<html>"}}) {
    server_.received().take();
    server_.answer(answer);
    EXPECT_FALSE(update_gantt_event_progress(1, 100));
    // The one request is the GET; a PUT after a failed read would overwrite the stored event with
    // defaults.
    EXPECT_THAT(received(), testing::SizeIs(1));
  }
}

// Needs no server, since the event is only built. A new step starts and ends at the same moment,
// with progress 0 and the same colours that an update falls back to.
TEST(GanttStep, NamesTheFlowStepAndIndex) {
  const GanttEvent event = GanttEvent::for_step("press.load", 2, "clamp", 9, 1234);
  EXPECT_EQ(event.name, "press.load - Step 2 (clamp)");
  EXPECT_EQ(event.start, 1234);
  EXPECT_EQ(event.end, 1234);
  EXPECT_EQ(event.progress, 0);
  EXPECT_EQ(event.event_type, "task");
  EXPECT_EQ(event.color, "#f59e0b");
  EXPECT_EQ(event.bg_color, "#fef3c7");
  EXPECT_EQ(event.trace_id, 9u);
}

}  // namespace
}  // namespace zolt::rest
