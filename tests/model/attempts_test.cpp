// The attempts that every model call makes, seen through the fetch of a definition.
#include "fixture.h"
#include "model/registry.h"

namespace zolt::model {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

constexpr Duration QUICK = 1ms;
constexpr std::string_view DEAD_ADDRESS = "http://127.0.0.1:9";

class Attempts : public Connected {
 protected:
  Attempts() { answer_model("M", {{"Speed", "Line1.Speed"}}); }

  static Result<std::string> fetch() { return get_model_sync("M", QUICK); }
};

TEST_F(Attempts, AnAnswerOnTheSharedClientWritesNoLineOfItsOwn) {
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(fetch());
  EXPECT_THAT(logged(), IsEmpty());
  const auto callers = peers(Method::GetModel);
  ASSERT_EQ(callers.size(), 2U);
  EXPECT_EQ(callers[0], callers[1]);
}

TEST_F(Attempts, APassingFailureMovesToANewConnectionWhichThenServesEveryone) {
  server_.answer_once(Method::GetModel, Reply::status(14, "restarting"));
  ASSERT_TRUE(fetch());
  EXPECT_THAT(logged(),
              ElementsAre("WARNING [get_model] RPC failed (attempt 1/3): status: Unavailable, "
                          "message: \"restarting\", details: [], metadata: {} - Retrying...",
                          "INFO [get_model] Creating fresh gRPC connection (attempt 2/3)...",
                          "INFO [get_model] OK Fresh connection established on attempt 2",
                          "INFO [get_model] OK Succeeded on attempt 2/3: M (1 entries)"));
  ASSERT_TRUE(fetch());
  const auto callers = peers(Method::GetModel);
  ASSERT_EQ(callers.size(), 3U);
  EXPECT_NE(callers[0], callers[1]);
  EXPECT_EQ(callers[1], callers[2]);
}

TEST_F(Attempts, AnyOtherStatusEndsTheCallAtOnce) {
  for (const int code : {3, 5, 7, 13}) {
    server_.answer_once(Method::GetModel, Reply::status(code, "no"));
    const auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_THAT(fetched.error(), StartsWith("status: "));
    EXPECT_THAT(logged(),
                ElementsAre("ERROR [get_model] ERR RPC failed (attempt 1/3): " + fetched.error()));
  }
  EXPECT_EQ(server_.count(Method::GetModel), 4U);
}

TEST_F(Attempts, ThreeFailuresOnThreeConnectionsGiveTheLast) {
  for (const char* text : {"one", "two", "three"}) {
    server_.answer_once(Method::GetModel, Reply::status(text[0] == 't' ? 2 : 14, text));
  }
  const auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error(), HasSubstr("status: Unknown, message: \"three\""));
  const Lines lines = logged();
  EXPECT_THAT(lines, testing::Contains(StartsWith("WARNING [get_model] RPC failed")).Times(2));
  EXPECT_THAT(lines.back(), StartsWith("ERROR [get_model] ERR RPC failed (attempt 3/3): "));
  const auto callers = peers(Method::GetModel);
  ASSERT_EQ(callers.size(), 3U);
  EXPECT_TRUE(callers[0] != callers[1] && callers[1] != callers[2] && callers[0] != callers[2]);
}

TEST_F(Attempts, FreshConnectionsThatFailEndWithTheLastConnectionError) {
  grpc_client::SERVER_ADDR.set(std::string(DEAD_ADDRESS));
  server_.answer(Method::GetModel, Reply::status(2, "lost"));
  const auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error(), StartsWith("transport error"));
  const Lines lines = logged();
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_THAT(lines[0], StartsWith("WARNING [get_model] RPC failed (attempt 1/3): "));
  EXPECT_EQ(lines[1], "INFO [get_model] Creating fresh gRPC connection (attempt 2/3)...");
  EXPECT_THAT(lines[2], StartsWith("WARNING [get_model] ERR Connection failed on attempt 2/3: "
                                   "transport error"));
  EXPECT_EQ(lines[4],
            "WARNING [get_model] ERR Connection failed on attempt 3/3: " + fetched.error());
  EXPECT_EQ(server_.count(Method::GetModel), 1U);
}

TEST_F(Attempts, WithoutASharedClientTheFirstAttemptConnectsForItselfOnly) {
  grpc_client::GRPC_CLIENT.set({});
  ASSERT_TRUE(fetch());
  EXPECT_THAT(logged(), ElementsAre("WARNING [get_model] gRPC client not initialized on attempt 1, "
                                    "creating fresh connection"));
  EXPECT_FALSE(grpc_client::GRPC_CLIENT.get());

  grpc_client::SERVER_ADDR.set(std::string(DEAD_ADDRESS));
  EXPECT_THAT(fetch().error(), StartsWith("transport error"));
  EXPECT_EQ(logged().size(), 1U);

  grpc_client::SERVER_ADDR.set({});
  EXPECT_EQ(fetch().error(), "Server address not set");
  EXPECT_EQ(server_.count(Method::GetModel), 1U);
}

TEST_F(Attempts, AnAddressThatIsGoneEndsTheRetries) {
  grpc_client::SERVER_ADDR.set({});
  server_.answer(Method::GetModel, Reply::status(14, "down"));
  EXPECT_EQ(fetch().error(), "Server address not set");
  EXPECT_EQ(server_.count(Method::GetModel), 1U);
}

TEST_F(Attempts, AnAnswerThatIsNoSuccessKeepsTheSharedClient) {
  server_.answer_once(Method::GetModel, Reply::status(14, "restarting"));
  GetModelResponse without_model;
  without_model.set_success(true);
  server_.answer_once(Method::GetModel, Reply::of(without_model));
  EXPECT_EQ(fetch().error(), "Model not found: M");
  ASSERT_TRUE(fetch());
  const auto callers = peers(Method::GetModel);
  ASSERT_EQ(callers.size(), 3U);
  EXPECT_EQ(callers[0], callers[2]);
}

}  // namespace
}  // namespace zolt::model
