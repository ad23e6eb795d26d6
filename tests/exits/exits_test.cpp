// A host may end at any moment of the library's work: by returning from main, by exit on another
// thread, by exit inside a callback on a thread of the library, or after unloading the library.
// Each kind of work is ended each way many times, each run a process of its own, and every run must
// end with status 0 and without a sanitizer's report.
//
// Under Wine each run costs a process's start in the emulation, so the Windows build runs each
// fewer times, and leaves out the kinds whose host threads go in and out of the system without
// pause: one that the exit ends inside Wine's own code can hang the exit in Wine
// (docs/windows.md, item 13).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "run_host.h"
#include "standin/acceptor.h"
#include "standin/grpc_server.h"
#include "support/temporary_home.h"

namespace zolt {
namespace {

using test::Outcome;

#if defined(__SANITIZE_ADDRESS__)
constexpr int RUNS = 40;
#elif defined(__SANITIZE_THREAD__)
constexpr int RUNS = 12;
#elif defined(_WIN32)
constexpr int RUNS = 24;
#else
constexpr int RUNS = 100;
#endif

struct Case {
  const char* kind;
  const char* ending;
};

std::string name_of(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.kind) + "_" + info.param.ending;
}

Outcome run_host(const Case& ending, int delay_ms) {
  const bool unloads = std::string(ending.ending) == "unload";
  return test::run_host(unloads ? ZOLT_LOADING_HOST : ZOLT_LINKED_HOST,
                        {ending.kind, ending.ending, std::to_string(delay_ms)},
                        (test::home() / "host-errors.txt").string());
}

bool has_report(const std::string& errors) {
  for (const char* sign : {"Sanitizer", "runtime error:", "double free", "terminate called"}) {
    if (errors.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::string describe(const Outcome& outcome) {
  const std::string what = test::how_it_ended(outcome);
  // A sanitizer's report from its beginning, else the end of the output, where a crash shows.
  const size_t keep = 6000;
  const std::string& errors = outcome.errors;
  if (const size_t report = errors.find("=================="); report != std::string::npos) {
    return what + "\n" + errors.substr(report, keep);
  }
  return what + "\n" + (errors.size() > keep ? errors.substr(errors.size() - keep) : errors);
}

int runs_of(const std::string& kind) {
  // A signup's password hash takes a good part of a second, so its runs are fewer. Under Wine so
  // are a synchronisation's, whose start against the server takes as long there on a busy machine.
  if (kind == "audit") return RUNS / 4;
#ifdef _WIN32
  if (kind == "sync") return RUNS / 2;
#endif
  return RUNS;
}

class Exits : public testing::TestWithParam<Case> {};

TEST_P(Exits, EveryRunEndsWithStatusZeroAndNoReport) {
  // For the kinds that connect: it answers as the zolt server would, and does not end with the
  // host.
  standin::GrpcServer server;
  const int runs = runs_of(GetParam().kind);
  int failures = 0;
  for (int run = 0; run < runs; ++run) {
    // From at once to a while into the work.
    const Outcome outcome = run_host(GetParam(), run % 12);
    const bool failed = !test::ended_well(outcome) || has_report(outcome.errors);
    // The first at once, so that it shows even if later runs take the program's time.
    if (failed && failures++ == 0) ADD_FAILURE() << "run " << run << ": " << describe(outcome);
  }
  EXPECT_EQ(failures, 0) << failures << " of " << runs << " runs failed";
}

std::vector<Case> all_cases() {
#ifdef _WIN32
  const auto kinds = {"flow", "audit", "notification", "sync"};
#else
  const auto kinds = {"flow", "rest", "audit", "notification", "sync", "hsms", "logs"};
#endif
  std::vector<Case> cases;
  for (const char* kind : kinds) {
    for (const char* ending : {"return", "exit", "callback", "unload"})
      cases.push_back({kind, ending});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(, Exits, testing::ValuesIn(all_cases()), name_of);

#ifndef _WIN32
// A host's own exit handler, or the destructor of its static client object, calls the library
// while another host thread is in a blocking call that does not end: in Execute, whose health call
// the server takes and never answers, or in InitZolt against a server that takes the connection
// and never says a word, also inside the host's log callback. Both were registered before the
// library's first call, so they run after its exit handler, when that thread holds the blocking
// calls' turn, and the log callback's, and may be stopped for good.
// The call gives its failure within about a second, and the process ends with status 0.
struct HandlerCase {
  const char* handler;
  const char* busy;
};

constexpr int HANDLER_RUNS = 8;
// Far longer than a run should take: the exit's wait for the passes out, and then at most a second
// of the handler's.
constexpr auto HANDLER_RUN_LIMIT = std::chrono::seconds(20);
constexpr int SERVER_PORT = 50000;

class ExitHandlers : public testing::TestWithParam<HandlerCase> {};

TEST_P(ExitHandlers, EveryRunEndsSoonWithStatusZero) {
  // On the server's own port, where InitZolt connects.
  const bool executes = std::string(GetParam().busy) == "execute";
  std::optional<standin::GrpcServer> server;
  std::optional<standin::Acceptor> silent;
  if (executes) {
    server.emplace();
    server->answer(standin::Method::Health, standin::Reply::silence());
  } else {
    silent.emplace(standin::listen_on_loopback(SERVER_PORT), [](standin::Connection& connection) {
      while (!connection.read().empty()) {
      }
    });
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(SERVER_PORT);
  int failures = 0;
  for (int run = 0; run < HANDLER_RUNS; ++run) {
    // From just after the other thread began its call to well into it. InitZolt first sets up its
    // log, and its connection's attempts begin after that.
    const int delay_ms = (executes ? 20 : 1000) + 60 * run;
    const Outcome outcome = test::run_host(
        ZOLT_HANDLER_HOST, {GetParam().handler, GetParam().busy, address, std::to_string(delay_ms)},
        (test::home() / "host-errors.txt").string(), HANDLER_RUN_LIMIT);
    const bool failed = !test::ended_well(outcome) || has_report(outcome.errors);
    if (failed && failures++ == 0) ADD_FAILURE() << "run " << run << ": " << describe(outcome);
  }
  EXPECT_EQ(failures, 0) << failures << " of " << HANDLER_RUNS << " runs failed";
}

std::vector<HandlerCase> handler_cases() {
  std::vector<HandlerCase> cases;
  for (const char* busy : {"execute", "init", "callback"}) {
    for (const char* handler :
         {"SendLocalMessage", "UpdatedEvent", "DisconnectGrpcClient", "InitZolt", "static"}) {
      cases.push_back({handler, busy});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(, ExitHandlers, testing::ValuesIn(handler_cases()),
                         [](const testing::TestParamInfo<HandlerCase>& info) {
                           return std::string(info.param.handler) + "_" + info.param.busy;
                         });

// The host's connection is lost and a process that takes connections and never speaks holds the
// server's port: a blocking call on another host thread waits for its connection, for gRPC's
// connect time-out, when main returns. That wait holds nothing that the exit waits for, so the
// exit ends at once rather than after its wait for the threads inside gRPC's objects.
TEST(ExitWhileACallWaitsForItsConnection, DoesNotWaitForThatCall) {
  const std::filesystem::path folder = test::home().string();
  const auto mark = [&](const char* name) { std::ofstream(folder / name) << name; };
  constexpr int LOST_RUNS = 3;
  for (int run = 0; run < LOST_RUNS; ++run) {
    for (const char* name : {"connected", "silent", "taken"})
      std::filesystem::remove(folder / name);
    std::optional<standin::GrpcServer> server(std::in_place, SERVER_PORT);
    const std::string address = server->address();
    auto host = std::async(std::launch::async, [&] {
      return test::run_host(ZOLT_HANDLER_HOST, {"none", "lost", address, "300", folder.string()},
                            (test::home() / "host-errors.txt").string(), HANDLER_RUN_LIMIT);
    });
    const auto host_ended = [&] {
      return host.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
    };
    while (!std::filesystem::exists(folder / "connected") && !host_ended()) {
    }
    if (host_ended()) {
      ADD_FAILURE() << "run " << run
                    << ": the host ended before it connected: " << describe(host.get());
      return;
    }
    server.reset();
    const standin::Acceptor silent(standin::listen_on_loopback(SERVER_PORT),
                                   [&mark](standin::Connection& connection) {
                                     mark("taken");
                                     while (!connection.read().empty()) {
                                     }
                                   });
    mark("silent");
    const Outcome outcome = host.get();
    ASSERT_TRUE(test::ended_well(outcome) && !has_report(outcome.errors))
        << "run " << run << ": " << describe(outcome);
  }
}
// On Windows every thread still runs while the host's exit handlers do (docs/windows.md, item 3).
#endif

}  // namespace
}  // namespace zolt
