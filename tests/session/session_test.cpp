#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/process.h"
#include "session/audit.h"
#include "session/auth_db.h"
#include "session/password.h"
#include "standin/grpc_server.h"
#include "store/database.h"
#include "support/host_log.h"
#include "support/temporary_home.h"

namespace zolt::session {
namespace {

using namespace std::string_view_literals;
using standin::Method;
using test::wait_for_log;
using testing::ElementsAre;

// "U*U" at cost 5, as the system's crypt(3) hashes it.
constexpr const char* CHEAP_HASH = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

constinit Lazy<test::Recorder<std::string>> EVENTS;

Path project_folder(std::string_view project) {
  Path folder = zolt_folder(test::home()) / "DB" / project;
  platform::create_folders(folder);
  return folder;
}

std::string init_error(std::string_view project) {
  const auto outcome = init_auth_db(project);
  return outcome ? "none" : outcome.error();
}

void store_user(const std::string& user_id, int32_t role, const std::string& hash = CHEAP_HASH) {
  ASSERT_TRUE(save_user({user_id, "Name", hash, role}, [](const auto&) { return Result<>(); }));
}

// What the server does with an audited password.
std::string decrypt(const std::string& base64, const std::string& key) {
  const auto bytes = [](const auto& text) { return reinterpret_cast<const uint8_t*>(text.data()); };
  std::vector<uint8_t> sealed(base64.size());
  sealed.resize(EVP_DecodeBlock(sealed.data(), bytes(base64), static_cast<int>(base64.size())) -
                std::ranges::count(base64, '='));
  std::string plain(sealed.size() - 28, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  int length = 0;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, bytes(key), sealed.data());
  EVP_DecryptUpdate(cipher, out, &length, &sealed[12], static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, &sealed[sealed.size() - 16]);
  EXPECT_EQ(EVP_DecryptFinal_ex(cipher, out, &length), 1);
  EVP_CIPHER_CTX_free(cipher);
  return plain;
}

TEST(UserRecord, HasAFixedLayoutAndRefusesDamage) {
  const SessionUser user{"op1", "Op", "", 2, 300};
  const std::string bytes = encode_user(user);
  EXPECT_EQ(bytes,
            "\3\0\0\0\0\0\0\0op1\2\0\0\0\0\0\0\0Op\0\0\0\0\0\0\0\0\2\0\0\0\x2c\1\0\0\0\0\0\0"sv);
  EXPECT_EQ(decode_user(bytes + "more"), user);
  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(decode_user(bytes.substr(0, length))) << length;
  }
  EXPECT_FALSE(decode_user(std::string(8, '\xFF') + bytes));
  EXPECT_FALSE(decode_user(encode_user({"\xFF"})));
}

TEST(Password, OnlyBcryptHashesVerifyAndOnly72BytesCount) {
  EXPECT_EQ(verify_password("U*U", CHEAP_HASH), true);
  EXPECT_EQ(verify_password("U*V", CHEAP_HASH), false);
  for (const std::string& hash : {std::string("abJnggxhB/yWI"), std::string(60, '$')}) {
    EXPECT_FALSE(verify_password("password", hash).has_value()) << hash;
  }
  const std::string hash = hash_password(std::string(10'000, 'x')).value();
  EXPECT_THAT(hash, testing::StartsWith("$2b$12$"));
  EXPECT_EQ(verify_password(std::string(72, 'x'), hash), true);
}

TEST(AuthDb, AnUnsafeProjectNameTouchesNoFile) {
  for (const char* name : {"../x", "a\\b", "C:", ".. "}) {
    EXPECT_EQ(init_error(name), "Failed to create DB directory") << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(test::home()));
  EXPECT_EQ(init_error(""), "none");
  EXPECT_EQ(init_error(""), "Failed to create auth database");
}

TEST(AuthDb, ABadKeyIsNeverReplacedAndNoOtherProjectsKeyStandsIn) {
  ASSERT_EQ(init_error("good"), "none");
  EXPECT_EQ(encrypt_audit_field("").size(), 40u);
  EXPECT_NE(encrypt_audit_field("a"), encrypt_audit_field("a"));

  platform::write_file(project_folder("short") / "audit.key", "short");
  EXPECT_EQ(init_error("short"), "audit.key is too short");
  EXPECT_EQ(platform::read_file(project_folder("short") / "audit.key"), "short");
  EXPECT_EQ(encrypt_audit_field("secret"), "[NO_KEY]");
  EXPECT_TRUE(list_user_ids());

  platform::create_folders(project_folder("unreadable") / "audit.key");
  EXPECT_EQ(init_error("unreadable"), "Failed to read audit.key");
}

TEST(AuthDb, AForeignUserTableFailsAndReleasesTheFile) {
  const Path file = project_folder("p") / "p_auth.db";
  {
    const auto database = store::Builder().create(file).value();
    auto transaction = database.begin_write().value();
    ASSERT_TRUE(transaction.open_table({"session_users", store::I64_CODEC}));
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_THAT(init_error("p"), testing::HasSubstr("session_users"));
  EXPECT_EQ(list_user_ids().error(), "Auth DB not initialized");
  EXPECT_TRUE(store::Builder().create(file));
}

TEST(Session, LoginsCountFailuresAndRolesGateTheControlState) {
  test::capture_log();
  SetAuthFailureCallback([](const char* user, const char* reason, int32_t count) {
    EVENTS->add(fmt::format("{}: {} {}", user, reason, count));
  });
  EXPECT_FALSE(SessionLogin("op", "U*U"));
  EXPECT_TRUE(wait_for_log("ERROR Login error for op: Auth DB not initialized"));
  EXPECT_STREQ(SessionGetUsers(), "[]");

  ASSERT_TRUE(init_auth_db("p"));
  store_user("op", 1);
  store_user("Damaged", 1, "not a hash");
  EXPECT_STREQ(SessionGetUsers(), R"(["Damaged","op"])");
  EXPECT_FALSE(SessionLogin("Damaged", ""));
  EXPECT_TRUE(wait_for_log("ERROR Login error for Damaged: Password verify error: "));
  EXPECT_FALSE(SessionLogin("OP", "U*U"));
  EXPECT_FALSE(SessionLogin("op", nullptr));
  EXPECT_FALSE(SessionReassignControlState(0));

  ASSERT_TRUE(SessionLogin("op", "U*U"));
  EXPECT_FALSE(SessionLogin("op", "wrong"));
  EXPECT_THAT(EVENTS->items(), ElementsAre("OP: Non-existent User 1", "op: Invalid Password 2",
                                           "op: Invalid Password 1"));
  EXPECT_STREQ(SessionGetCurrentUserName(), "Name");
  EXPECT_GT(SessionGetLoginTime(), 0);
  for (const int32_t refused : {-1, 2, 3}) EXPECT_FALSE(SessionReassignControlState(refused));
  EXPECT_TRUE(wait_for_log("denied: roleLevel 1 < required 2 for Remote"));
  EXPECT_TRUE(SessionReassignControlState(1));

  SessionLogout();
  EXPECT_FALSE(SessionIsAuthenticated());
  EXPECT_EQ(SessionGetCurrentRole(), -1);
  EXPECT_STREQ(SessionGetCurrentUserId(), "");
  EXPECT_EQ(SessionGetControlState(), 1);
}

TEST(Session, ACallbackMayEndTheSessionThatItAnnounces) {
  ASSERT_TRUE(init_auth_db("p"));
  store_user("op", 2);
  SetSessionChangedCallback([](const char* user, uint32_t role, uint32_t event) {
    EVENTS->add(fmt::format("{} {} {}", user, role, event));
    SessionLogout();
  });
  EXPECT_TRUE(SessionLogin("op", "U*U"));
  EXPECT_THAT(EVENTS->items(), ElementsAre("op 2 0", "op 2 1"));
}

TEST(Users, OfSimultaneousSignupsExactlyOneWins) {
  ASSERT_TRUE(init_auth_db("p"));
  std::vector<std::jthread> threads;
  for (int32_t role = 0; role < 3; ++role) {
    threads.emplace_back([role] {
      if (SessionSignup("op", "secret", "Op", role)) EVENTS->add(std::to_string(role));
    });
  }
  threads.clear();
  EXPECT_THAT(EVENTS->items(), ElementsAre(std::to_string(load_user("op").value()->role_level)));
}

TEST(Users, APasswordChangeNeverRevivesADeletedUser) {
  ASSERT_TRUE(init_auth_db("p"));
  store_user("op", 1);
  std::thread changing([] { SessionChangePassword("op", "U*U", "new"); });
  // Any order must hold; the commits let the change get as far as hashing.
  for (int commit = 0; commit < 10; ++commit) store_user("other", commit);
  EXPECT_TRUE(SessionDeleteUser("op"));
  changing.join();
  EXPECT_STREQ(SessionGetUsers(), R"(["other"])");
}

// The actions and details of the records that the server has, in order, with their passwords
// decrypted as the server would.
std::vector<std::string> trail(const standin::GrpcServer& server, size_t count) {
  const std::string key = platform::read_file(project_folder("p") / "audit.key").value();
  std::vector<std::string> records;
  for (const auto& record : server.wait_for<RecordAuditLogRequest>(Method::RecordAuditLog, count)) {
    auto details = nlohmann::ordered_json::parse(record.details());
    for (const auto& member : details.items()) {
      if (member.key().ends_with("password")) member.value() = decrypt(member.value(), key);
    }
    records.push_back(record.action() + details.dump());
  }
  return records;
}

TEST(Audit, EveryOperationReachesTheServerInOrderWithItsPasswordsEncrypted) {
  standin::GrpcServer server;
  test::capture_log();
  ASSERT_EQ(InitZolt("p"), 0);

  // Records are calls of their own, which the server may take in any order: each operation waits
  // for the record of the one before.
  size_t made = 0;
  const auto arrived = [&] { return server.wait_for_calls(Method::RecordAuditLog, ++made); };
  EXPECT_TRUE(SessionSignup("op", "secret 1", "Op", 2));
  ASSERT_TRUE(arrived());
  EXPECT_FALSE(SessionChangePassword("op", "secret 0", "secret 2"));
  ASSERT_TRUE(arrived());
  EXPECT_TRUE(SessionChangePassword("op", "secret 1", "secret 2"));
  ASSERT_TRUE(arrived());
  EXPECT_FALSE(SessionReassignControlState(2));
  ASSERT_TRUE(arrived());
  EXPECT_TRUE(SessionLogin("op", "secret 2"));
  ASSERT_TRUE(arrived());
  EXPECT_TRUE(SessionReassignControlState(2));
  ASSERT_TRUE(arrived());
  EXPECT_TRUE(SessionDeleteUser("op"));
  ASSERT_TRUE(arrived());
  SessionLogout();

  EXPECT_THAT(
      trail(server, 8),
      ElementsAre(
          R"(Signup{"user_id":"op","password":"secret 1","name":"Op","role_level":2,)"
          R"("success":true,"error":null})",
          R"(ChangePassword{"user_id":"op","current_password":"secret 0","new_password":"secret 2",)"
          R"("success":false,"error":"Current password is incorrect"})",
          R"(ChangePassword{"user_id":"op","current_password":"secret 1","new_password":"secret 2",)"
          R"("success":true,"error":null})",
          R"(ReassignControlState{"target_state":2,"success":false,"reason":"not authenticated"})",
          R"(Login{"user_id":"op","password":"secret 2","success":true})",
          R"(ReassignControlState{"user_id":"op","target_state":2,"success":true})",
          R"(DeleteUser{"user_id":"op","success":true,"error":null})",
          R"(Logout{"user_id":"op"})"));
  EXPECT_THAT(test::LOG_LINES->items(), testing::Each(testing::Not(testing::HasSubstr("secret"))));
}

// A failed login whose callback logs in, and a login whose callback logs out: each record is sent
// when its event happens, before the callback, whose own come after it. Each callback lets the
// server take the records before, since it may take two calls in any order; the wait is bounded.
TEST(Audit, TheTrailKeepsTheOrderOfWhatCallbacksDo) {
  static standin::GrpcServer* server = nullptr;
  standin::GrpcServer serving;
  server = &serving;
  ASSERT_EQ(InitZolt("p"), 0);
  store_user("op", 1);
  SetAuthFailureCallback([](const char*, const char*, int32_t) {
    EXPECT_TRUE(server->wait_for_calls(Method::RecordAuditLog, 1));
    SessionLogin("op", "U*U");
  });
  SetSessionChangedCallback([](const char*, uint32_t, uint32_t event) {
    if (event != 0) return;
    EXPECT_TRUE(server->wait_for_calls(Method::RecordAuditLog, 2));
    SessionLogout();
  });
  EXPECT_FALSE(SessionLogin("op", "wrong"));
  EXPECT_THAT(trail(serving, 3),
              ElementsAre(R"(Login{"user_id":"op","password":"wrong","success":false})",
                          R"(Login{"user_id":"op","password":"U*U","success":true})",
                          R"(Logout{"user_id":"op"})"));
}

// The server never answers the first record. The later ones, made before and after the host
// connects anew, reach it all the same, in the order made, whichever way the host reconnects.
TEST(Audit, ARecordThatIsNeverAnsweredHoldsUpNoOtherAcrossAReconnection) {
  standin::GrpcServer server;
  const std::string address = server.address();
  const struct {
    const char* name;
    std::function<void()> reconnect;
  } cases[] = {
      {"DisconnectGrpcClient",
       [] {
         DisconnectGrpcClient();
         ASSERT_EQ(InitZolt("p"), 0);
       }},
      {"InitZolt", [] { ASSERT_EQ(InitZolt("p"), 0); }},
      {"SetHost",
       [&] {
         ASSERT_EQ(SetHost(address.c_str()), 1);
         ASSERT_EQ(InitZolt("p"), 0);
       }},
  };
  ASSERT_EQ(InitZolt("p"), 0);
  store_user("op", 1);
  for (const auto& [name, reconnect] : cases) {
    SCOPED_TRACE(name);
    server.forget_calls();
    server.answer_once(Method::RecordAuditLog, standin::Reply::silence());
    EXPECT_FALSE(SessionLogin("op", "wrong"));
    // Arrived, rather than open: the last case's first record may still be open at this point.
    ASSERT_TRUE(server.wait_for_calls(Method::RecordAuditLog, 1));
    // Each waits for the one before to arrive, since the server may take two calls in any order.
    EXPECT_TRUE(SessionLogin("op", "U*U"));
    ASSERT_TRUE(server.wait_for_calls(Method::RecordAuditLog, 2));
    reconnect();
    SessionLogout();
    ASSERT_TRUE(server.wait_for_calls(Method::RecordAuditLog, 3));
    EXPECT_FALSE(SessionReassignControlState(2));
    EXPECT_THAT(trail(server, 4),
                ElementsAre(R"(Login{"user_id":"op","password":"wrong","success":false})",
                            R"(Login{"user_id":"op","password":"U*U","success":true})",
                            R"(Logout{"user_id":"op"})",
                            R"(ReassignControlState{"target_state":2,"success":false,)"
                            R"("reason":"not authenticated"})"));
    // The first is still unanswered, on a connection that is no longer the shared one.
    EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, 1));
    server.end(Method::RecordAuditLog);
  }
}

// Records of a slow server are in flight together: none waits for the answer to another.
TEST(Audit, RecordsMadeWhileTheServerIsSlowAreInFlightAtOnce) {
  constexpr size_t RECORDS = 20;
  standin::GrpcServer server;
  server.answer(Method::RecordAuditLog, standin::Reply::silence());
  ASSERT_EQ(InitZolt("p"), 0);
  for (size_t record = 0; record < RECORDS; ++record) EXPECT_FALSE(SessionReassignControlState(0));
  EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, RECORDS));
  server.end(Method::RecordAuditLog);
  EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, 0));
  EXPECT_EQ(server.count(Method::RecordAuditLog), RECORDS);
}

// Each record goes over the connection of its event, started or not, however soon the host drops
// or replaces that connection.
TEST(Audit, ARecordReachesTheServerWhateverTheHostDoesToTheConnectionAfterIt) {
  standin::GrpcServer server;
  test::capture_log();
  const struct {
    const char* name;
    int rounds;
    int records;
    std::function<void()> after;
  } cases[] = {
      {"a record, then a disconnect", 200, 1, DisconnectGrpcClient},
      {"a burst, then a start-over", 3, 300, [] { ASSERT_EQ(InitZolt("p"), 0); }},
  };
  ASSERT_EQ(InitZolt("p"), 0);
  size_t made = 0;
  for (const auto& [name, rounds, records, after] : cases) {
    SCOPED_TRACE(name);
    for (int round = 0; round < rounds; ++round) {
      ASSERT_EQ(InitZolt("p"), 0);
      for (int record = 0; record < records; ++record) EXPECT_FALSE(SessionReassignControlState(2));
      after();
    }
    made += static_cast<size_t>(rounds * records);
    EXPECT_EQ(server.wait_for<RecordAuditLogRequest>(Method::RecordAuditLog, made).size(), made);
  }
  EXPECT_THAT(test::LOG_LINES->items(),
              testing::Each(testing::Not(testing::HasSubstr("audit records"))));
}

// A record that no server takes is lost, and the host hears of it: one line for the losses of a
// moment, with their number, actions and reason.
TEST(Audit, ARecordThatNoServerTakesIsLoggedAsLost) {
  standin::GrpcServer server;
  test::capture_log();
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string reason;
  } cases[] = {
      {"no connection", DisconnectGrpcClient, "gRPC client not initialized"},
      {"a refusal", [&] { server.answer(Method::RecordAuditLog, standin::Reply::refusal("full")); },
       "refused: full"},
      {"an error status",
       [&] { server.answer(Method::RecordAuditLog, standin::Reply::status(13, "broken")); },
       "status: Internal, message: \"broken\""},
      {"a server that is down", [&] { server.stop(); }, "status: Unavailable"},
  };
  // The last stops the server.
  for (const auto& [name, prepare, reason] : cases) {
    SCOPED_TRACE(name);
    server.answer_as_usual(Method::RecordAuditLog);
    ASSERT_EQ(InitZolt("p"), 0);
    test::LOG_LINES->take();
    prepare();
    for (int record = 0; record < 10; ++record) EXPECT_FALSE(SessionReassignControlState(2));
    ASSERT_TRUE(wait_for_log("records lost"));
    const auto lines = test::LOG_LINES->items();
    const auto lost = std::ranges::find_if(
        lines, [](const std::string& line) { return contains(line, "records lost"); });
    EXPECT_THAT(*lost, testing::StartsWith("WARNING 10 audit records lost: "));
    EXPECT_THAT(*lost, testing::HasSubstr("(ReassignControlState): " + reason));
    EXPECT_EQ(std::count_if(lost, lines.end(),
                            [](const std::string& line) { return contains(line, "records lost"); }),
              1);
  }
}

// The address checker keeps freed memory for a while, and the thread checker a shadow of each
// thread's: under either the working set says nothing of the library's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEASURED = false;
#else
constexpr bool MEMORY_IS_MEASURED = true;
#endif

// A server that takes the calls and never answers: 1,000 are open at a time, the oldest is given
// up for each record past that, and the host is told of them as given up without an answer: the
// server may have them.
TEST(Audit, RecordsThatAServerNeverAnswersAreBoundedAndTheGivenUpLogged) {
  constexpr int RECORDS = 40'000;
  standin::GrpcServer server;
  server.answer(Method::RecordAuditLog, standin::Reply::silence());
  ASSERT_EQ(InitZolt("p"), 0);
  test::capture_log();
  for (int record = 0; record < 1000; ++record) EXPECT_FALSE(SessionReassignControlState(0));
  EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, 1000));
  // From here on, the stand-in holds as many calls, and a thread for each.
  const uint64_t memory_before = platform::memory_counters().value().working_set;
  for (int record = 1000; record < RECORDS; ++record) EXPECT_FALSE(SessionReassignControlState(0));
  EXPECT_FALSE(SessionLogin("last", ""));
  EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, 1000));
  const uint64_t memory_after = platform::memory_counters().value().working_set;

  // Each record in flight takes some 16 KiB in the library, and a call that the stand-in holds a
  // thread there: 39,000 in flight would take gigabytes. The stand-in's threads that notice a
  // cancelled call late, and the memory that they leave in their allocator's arenas, take a few
  // hundred megabytes.
  if (MEMORY_IS_MEASURED) {
    EXPECT_LT(memory_after - std::min(memory_after, memory_before), uint64_t{512} << 20);
  }
  EXPECT_TRUE(
      wait_for_log("WARNING Audit queue is full (1000 records wait for the server): giving up the "
                   "oldest without an answer"));
  EXPECT_TRUE(wait_for_log(
      "WARNING 39000 audit records given up without an answer so far while the queue is full"));

  server.answer(Method::RecordAuditLog, standin::Reply::success());
  server.end(Method::RecordAuditLog);
  EXPECT_TRUE(wait_for_log(
      "WARNING 39001 audit records were given up without an answer while the queue was full"));
  EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, 0));
  const auto received = server.received<RecordAuditLogRequest>(Method::RecordAuditLog);
  EXPECT_TRUE(std::ranges::any_of(
      received, [](const RecordAuditLogRequest& record) { return record.action() == "Login"; }));
}

// The same server, and the host connects anew after every 1,000 records: the 1,000 hold for the
// records of every connection together, and the host does not grow with the reconnections.
TEST(Audit, TheBoundOfUnansweredRecordsHoldsAcrossReconnections) {
  constexpr int RECORDS = 20'000;
  constexpr int PER_CONNECTION = 1000;
  standin::GrpcServer server;
  server.answer(Method::RecordAuditLog, standin::Reply::silence());
  ASSERT_EQ(InitZolt("p"), 0);
  for (int record = 0; record < PER_CONNECTION; ++record) {
    EXPECT_FALSE(SessionReassignControlState(0));
  }
  ASSERT_TRUE(server.wait_for_open(Method::RecordAuditLog, PER_CONNECTION));
  const uint64_t memory_before = platform::memory_counters().value().working_set;
  for (int record = PER_CONNECTION; record < RECORDS; ++record) {
    if (record % PER_CONNECTION == 0) {
      ASSERT_EQ(InitZolt("p"), 0);
    }
    EXPECT_FALSE(SessionReassignControlState(0));
  }
  EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, PER_CONNECTION));
  const uint64_t memory_after = platform::memory_counters().value().working_set;
  // 19,000 records left open would take some 300 MB in the library alone, and as many threads of
  // the stand-in. The stand-in's threads that notice a cancelled call late take their own share,
  // as above.
  if (MEMORY_IS_MEASURED) {
    EXPECT_LT(memory_after - std::min(memory_after, memory_before), uint64_t{512} << 20);
  }
  server.end(Method::RecordAuditLog);
  EXPECT_TRUE(server.wait_for_open(Method::RecordAuditLog, 0));
}

}  // namespace
}  // namespace zolt::session
