#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "standin/server.h"
#include "support/host_log.h"

namespace zolt {
namespace {

using standin::HttpReply;
using standin::HttpRequest;
using standin::Method;
using standin::Reply;
using test::LOG_LINES;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// The server is a member, so it is built before a test's body runs and each test has a fresh one
// with no requests or answers left from another.
class Publishing : public testing::Test {
 protected:
  Publishing() { test::capture_log(); }

  std::vector<HttpRequest> take_requests() { return server_.rest.received().take(); }

  standin::Server server_;
};

TEST_F(Publishing, ARepositoryIsPushedToTheFixedRestAddress) {
  SetHost("127.0.0.1:50001");
  // The second argument appears nowhere in the body. A null directory or version is sent as an
  // empty string, not left out.
  ASSERT_EQ(PushRepo(R"(C:\repo "a")", "ignored", nullptr), 1);
  ASSERT_EQ(PushRepo(nullptr, nullptr, "1.2"), 1);
  const auto pushed = take_requests();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].method, "POST");
  EXPECT_EQ(pushed[0].path, "/api/v1/push");
  EXPECT_EQ(pushed[0].content_type, "application/json");
  EXPECT_EQ(pushed[0].body, R"({"directory":"C:\\repo \"a\"","version":""})");
  EXPECT_EQ(pushed[1].body, R"({"directory":"","version":"1.2"})");
  EXPECT_STREQ(GetLastPushError(), "");
  EXPECT_THAT(LOG_LINES->take(), testing::Contains("INFO PushRepo OK via REST API").Times(2));
}

TEST_F(Publishing, ARefusedOrLostPushIsKeptAsTheLastPushError) {
  server_.rest.answer({.status = 500, .body = "disk full"});
  EXPECT_EQ(PushRepo("r", "", "1"), -1);
  EXPECT_STREQ(GetLastPushError(), "Push API returned 500: disk full");
  EXPECT_THAT(LOG_LINES->take(),
              ElementsAre("INFO PushRepo: root=r, version=1",
                          "ERROR PushRepo failed: Push API returned 500: disk full"));

  // A 204 without a body counts as success too, and success clears the error kept from the push
  // before.
  server_.rest.answer({.status = 204});
  EXPECT_EQ(PushRepo("r", "", "1"), 1);
  EXPECT_STREQ(GetLastPushError(), "");

  server_.rest.stop();
  // -2 means that no connection was made, as against -1 for an answer that refuses the push.
  EXPECT_EQ(PushRepo("r", "", "1"), -2);
  EXPECT_THAT(GetLastPushError(), StartsWith("Failed to connect to zolt service: "));
  EXPECT_THAT(LOG_LINES->take().back(), StartsWith("ERROR Failed to connect to zolt service: "));
}

TEST_F(Publishing, AVersionIsAskedForUnderAnEscapedName) {
  // Letters, digits and "-._~" stay as they are, and other bytes become "%" and two hex digits. A
  // slash turns into %2F, so the name remains one path segment, and "Ü" is two UTF-8 bytes,
  // %C3%9C.
  const std::pair<const char*, const char*> names[] = {
      {"press", "/api/v1/version/press"},
      {nullptr, "/api/v1/version/"},
      {"a b/../c?d#e%", "/api/v1/version/a%20b%2F..%2Fc%3Fd%23e%25"},
      {"Ü-._~", "/api/v1/version/%C3%9C-._~"},
      {"...", "/api/v1/version/..."},
  };
  for (const auto& [name, path] : names) {
    EXPECT_STREQ(GetRepoVersion(name), "v1.0.0");
    EXPECT_EQ(take_requests().at(0).path, path);
  }
  // Dots are not escaped, and URL rules resolve "." and ".." as steps in the path, so these names
  // give the default without a request. "..." is an ordinary name.
  EXPECT_STREQ(GetRepoVersion("."), "v0.0.0");
  EXPECT_STREQ(GetRepoVersion(".."), "v0.0.0");
  EXPECT_THAT(take_requests(), IsEmpty());
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
}

TEST_F(Publishing, AVersionIsAStringInA2xxObject) {
  const std::pair<HttpReply, const char*> answers[] = {
      {{.body = R"({"version":"v2","other":1})"}, "v2"},
      {{.body = R"({"version":3})"}, "v0.0.0"},
      {{.body = R"(["v2"])"}, "v0.0.0"},
      {{.body = "v2"}, "v0.0.0"},
      {{.body = "{\"version\":\"\xff\"}"}, "v0.0.0"},
      {{.status = 404, .body = R"({"version":"v2"})"}, "v0.0.0"},
  };
  for (const auto& [answer, version] : answers) {
    server_.rest.answer(answer);
    EXPECT_STREQ(GetRepoVersion("press"), version) << answer.body;
  }
  // The escape puts a NUL inside the string, which a C string cannot carry; the result is null
  // here, not the default "v0.0.0".
  server_.rest.answer({.body = R"({"version":"v\u0000"})"});
  EXPECT_EQ(GetRepoVersion("press"), nullptr);
  server_.rest.stop();
  EXPECT_STREQ(GetRepoVersion("press"), "v0.0.0");
}

TEST_F(Publishing, AHostsGanttEventTakesDefaultsWhereItGivesNothing) {
  SetHost("127.0.0.1:50000");
  // Drops what SetHost logged, so that the check at the end covers the event calls alone.
  LOG_LINES->take();
  // Null and empty arguments both lead to the default: the type and the background are null here,
  // the colour is empty.
  EXPECT_EQ(GantEventRegistryFunc("load - Step 1 (x)", 1, 2, 3, nullptr, "", nullptr), 0);
  EXPECT_EQ(GantEventRegistryFunc("mine", 1, 2, 3, "milestone", "#111111", ""), 0);
  const auto posted = take_requests();
  ASSERT_EQ(posted.size(), 2u);
  const auto first = nlohmann::json::parse(posted[0].body);
  EXPECT_EQ(first["event_type"], "task");
  EXPECT_EQ(first["color"], "#3b82f6");
  EXPECT_EQ(first["bg_color"], "#dbeafe");
  EXPECT_EQ(first["trace_id"], 0);
  const auto second = nlohmann::json::parse(posted[1].body);
  EXPECT_EQ(second["event_type"], "milestone");
  EXPECT_EQ(second["color"], "#111111");
  EXPECT_EQ(second["bg_color"], "#dbeafe");

  // A negative id in the answer gives -1, yet a 200 whose body is not JSON gives 0.
  server_.rest.answer({.body = R"({"id":-5})"});
  EXPECT_EQ(GantEventRegistryFunc("mine", 1, 2, 3, nullptr, nullptr, nullptr), -1);
  server_.rest.answer({.status = 200, .body = "no id"});
  EXPECT_EQ(GantEventRegistryFunc("mine", 1, 2, 3, nullptr, nullptr, nullptr), 0);
  EXPECT_THAT(LOG_LINES->items(), IsEmpty());
}

TEST_F(Publishing, AnEventReportGivesZeroOrMinusOne) {
  ASSERT_EQ(InitZolt("press"), 0);
  LOG_LINES->take();
  EXPECT_EQ(UpdatedEvent(nullptr, nullptr, 0, nullptr), 0);
  const auto sent = server_.grpc.received<UpdatedEventRequest>(Method::UpdatedEvent);
  ASSERT_EQ(sent.size(), 1u);
  // Only the project and the time are written.
  UpdatedEventRequest bare;
  bare.set_project_name("press");
  // The time cannot be known beforehand, so it is copied from the request. Comparing the
  // serialized bytes then shows that the null arguments and the zero set no other field.
  bare.set_timestamp(sent[0].timestamp());
  EXPECT_EQ(sent[0].SerializeAsString(), bare.SerializeAsString());

  // One refusal leaves two log lines, the server's own text and then the failed call that wraps
  // it.
  server_.grpc.answer(Method::UpdatedEvent, Reply::refusal("no"));
  EXPECT_EQ(UpdatedEvent("t", "c", 2, "{}"), -1);
  EXPECT_THAT(
      LOG_LINES->items(),
      ElementsAre("ERROR [UpdatedEvent] Server returned error: no",
                  "ERROR [UpdatedEvent] Failed to update event: Failed to update event: no"));
}

}  // namespace
}  // namespace zolt
