// An exception inside an export, or inside a job on a library thread, must not end the host.
//
// This program replaces the global `operator new`, which the library's own allocations reach too,
// so that a test can make allocations fail as under a tight limit of the address space: those of
// the calling thread from a size on, the calling thread's n-th from now, or the next of a library
// thread that has a given name.
// Nothing fails unless a test asks for it. Not under ThreadSanitizer, whose suppressions of
// gRPC's accesses need gRPC's frees to come from gRPC itself.
#ifndef __SANITIZE_THREAD__
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "base/folders.h"
#include "project_db/database.h"
#include "standin/server.h"
#include "store/database.h"
#include "support/files.h"
#include "support/host_log.h"
#include "support/host_status.h"
#include "support/temporary_home.h"
#include "support/thread_state.h"
#include "zoltiolib.h"

namespace {

// The size from which an allocation of this thread fails; the next one from the second size.
thread_local size_t FAILING_SIZE = SIZE_MAX;
thread_local size_t FAILING_SIZE_ONCE = SIZE_MAX;
// While above 0, counts this thread's allocations down; the one that brings it to 0 fails.
thread_local int FAILING_COUNT = 0;
thread_local bool ALLOCATION_FAILED = false;
// Whether only the library's own allocations count down, and not gRPC's, which end the process
// when they fail: neither `calloc` nor an `operator new` that gRPC calls.
thread_local bool ONLY_OWN_COUNT = false;

bool made_by_grpc(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         (std::strstr(info.dli_fname, "libgrpc") != nullptr ||
          std::strstr(info.dli_fname, "libgpr") != nullptr ||
          std::strstr(info.dli_fname, "libabsl") != nullptr);
}
// The name of a thread whose next allocation fails, once.
std::atomic<const char*> FAILING_THREAD{nullptr};

bool allocation_fails(size_t size, const void* caller) {
  if (FAILING_COUNT > 0 && !(ONLY_OWN_COUNT && made_by_grpc(caller)) && --FAILING_COUNT == 0) {
    return true;
  }
  if (size >= FAILING_SIZE) {
    ALLOCATION_FAILED = true;
    return true;
  }
  if (size >= FAILING_SIZE_ONCE) {
    FAILING_SIZE_ONCE = SIZE_MAX;
    return true;
  }
  const char* name = FAILING_THREAD.load(std::memory_order_relaxed);
  if (name == nullptr) return false;
  char own[16] = {};
  prctl(PR_GET_NAME, own);
  return std::strcmp(own, name) == 0 && FAILING_THREAD.compare_exchange_strong(name, nullptr);
}

void* allocate(std::size_t size, std::size_t alignment, const void* caller) {
  if (allocation_fails(size, caller)) return nullptr;
  if (size == 0) size = 1;
  if (alignment == 0) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

}  // namespace

// Every form, so that each allocation and its release pair up, also under the sanitizers.
#define CALLER __builtin_return_address(0)
void* operator new(std::size_t size) {
  if (void* memory = allocate(size, 0, CALLER)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = allocate(size, 0, CALLER)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* memory = allocate(size, static_cast<std::size_t>(alignment), CALLER)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* memory = allocate(size, static_cast<std::size_t>(alignment), CALLER)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0, CALLER);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, 0, CALLER);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), CALLER);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), CALLER);
}
#undef CALLER
#if !defined(__SANITIZE_ADDRESS__)
// The C library's `calloc`, which the C library's own code calls, as its registration of a
// thread's destructors did, ending the process when it failed. It counts down with `operator new`;
// the other ways of failing leave it alone, since gRPC ends the process when its own allocations
// fail. The address sanitizer has its own.
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* calloc(size_t count, size_t size) {
  if (!ONLY_OWN_COUNT && FAILING_COUNT > 0 && --FAILING_COUNT == 0) return nullptr;
  return __libc_calloc(count, size);
}
#endif

// The compiler cannot see that these pair with the forms above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace zolt {
namespace {

using testing::HasSubstr;

// What an export gave, as text, and whether an allocation failed meanwhile.
struct Outcome {
  bool failed = false;
  std::string shown;
};

std::string show(const char* text) { return text ? '"' + std::string(text) + '"' : "null"; }
std::string show(bool value) { return value ? "true" : "false"; }
std::string show(int64_t value) { return std::to_string(value); }

// A text too long to be copied while `call_in_little_memory` runs. Invalid UTF-8, so that it is
// copied wherever it is read.
constexpr size_t LARGE = 4 << 20;
const std::string ODD_TEXT = "\xC3\x28" + std::string(LARGE, 'x');
const char* const ODD = ODD_TEXT.c_str();
// The same, valid, for an export that refuses invalid UTF-8 before it reads it.
const std::string LONG_TEXT(LARGE, 'x');
const char* const LONG = LONG_TEXT.c_str();

// Calls `call` where the calling thread cannot allocate as much as `ODD` takes.
template <class Call>
Outcome call_in_little_memory(Call call) {
  ALLOCATION_FAILED = false;
  FAILING_SIZE = LARGE;
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    FAILING_SIZE = SIZE_MAX;
    return {ALLOCATION_FAILED, ""};
  } else {
    const auto result = call();
    FAILING_SIZE = SIZE_MAX;
    if constexpr (std::is_same_v<decltype(result), const char* const>) {
      return {ALLOCATION_FAILED, show(result)};
    } else if constexpr (std::is_same_v<decltype(result), const bool>) {
      return {ALLOCATION_FAILED, show(result)};
    } else {
      return {ALLOCATION_FAILED, show(static_cast<int64_t>(result))};
    }
  }
}

constexpr const char* FLOW = "line.press";
char* OUT = nullptr;
const char* const FILTERS[] = {"*"};
const FfiModelEntry ENTRIES[] = {{"speed", "line.speed"}};

void no_event(int64_t, const char*, const char*, const char*) {}
void no_status(int64_t, const char*, const char*, bool, bool, uint32_t, const char*) {}
void no_message(int64_t, const char*, uint32_t, uint32_t, const char*, uint32_t, uint32_t, uint32_t,
                uint32_t, uint32_t) {}

struct Export {
  const char* name;
  // The export that its ERROR line names: itself, or one that it calls.
  const char* logged;
  // What an exception at its boundary makes it return.
  const char* failure;
  Outcome (*call)();
};

void PrintTo(const Export& row, std::ostream* out) { *out << row.name; }

// An export whose ERROR line names `LOGGED`, the export that it calls.
#define ROW_AS(LOGGED, NAME, FAILURE, ...)                                     \
  Export {                                                                     \
#NAME, #LOGGED, FAILURE,                                                   \
        [] { return call_in_little_memory([] { return NAME(__VA_ARGS__); }); } \
  }
#define ROW(NAME, FAILURE, ...) ROW_AS(NAME, NAME, FAILURE, __VA_ARGS__)

const Export EXPORTS[] = {
    ROW(NewLogger, "-1", ODD, 0, 0, 0),
    ROW(NewLoggerWithPath, "-1", ODD, ODD),
    ROW(WriteLog, "", "test", ODD),
    ROW(WriteErrorLog, "", "test", ODD),
    ROW(WriteWarningLog, "", "test", ODD),
    ROW(WriteDebugLog, "", "test", ODD),
    ROW(WriteJsonLog, "", "test", 2, ODD, ODD),
    ROW(WriteFlowLog, "", FLOW, ODD, ODD),
    ROW(SetHost, "-1", ODD),
    ROW(Init, "-1", "127.0.0.1", ODD),
    ROW(InitDictionary, "-1", "127.0.0.1", ODD),
    ROW(InitEcho, "-1", ODD),
    ROW(Execute, "-1", "", ODD),
    ROW(SendLocalMessage, "-4", ODD),
    ROW(UpdatedEvent, "-1", ODD, ODD, 1, ODD),
    ROW(GantEventRegistryFunc, "-1", ODD, 1, 2, 3, ODD, ODD, ODD),
    ROW(PushRepo, "-1", ODD, ODD, ODD),
    ROW(GetRepoVersion, "null", ODD),
    ROW(PushFlow, "-1", "", ODD, FLOW, R"({"name":"line.press","steps":[{"NM":"a","IDX":0}]})"),
    ROW(UpdatedFlowStatus, "-1", FLOW, 0, ODD, ODD),
    ROW(GetFlowStatus, "-1", ODD),
    ROW(AbortController, "-1", ODD, ODD, ODD),
    ROW(LockController, "-1", ODD, ODD, ODD),
    ROW(ReleaseController, "0", ODD, ODD, ODD),
    ROW(CompleteFlow, "-1", ODD),
    ROW(ClearFlow, "-1", ODD),
    ROW(InitInnerFlow, "-1", ODD, FLOW, 1),
    ROW(ExecuteStep, "-1", ODD, 0),
    ROW(MoveToNextStep, "-1", ODD, ODD),
    ROW(MoveToStep, "-1", ODD, ODD),
    ROW(StepCallCompleted, "-1", ODD, 0),
    ROW(SetStepStatus, "-1", ODD, 0, 0),
    ROW(UpdatedFlowStep, "-1", ODD, 0),
    ROW(UpdatedStepStatus, "-1", ODD, ODD, 0),
    ROW(ActiveStep, "-1", ODD),
    ROW(NotifyStepAlarm, "-4", ODD, 0, ODD, 1),
    ROW(NotifyStepAlarmSet, "-4", ODD, 0, ODD, 1),
    ROW(NotifyStepAlarmClearAll, "-4", ODD, 0, ODD),
    ROW(NotifyStepAlarmClearSpecific, "-4", ODD, 0, ODD, 1),
    ROW(NotifyStepAlert, "-4", ODD, 0, ODD, ODD),
    ROW(CreateMemory, "-1", ODD, 8),
    ROW(AddMessageToGroup, "-1", ODD, ODD, 0, 4, 1, 0, 0, ODD),
    ROW(Getentry, "-1", ODD, &OUT),
    ROW(GetEntriesMetadata, "-1", ODD, &OUT),
    ROW(Get, "-1", ODD, ODD, &OUT),
    ROW(GetFunc, "-1", ODD, ODD, &OUT),
    ROW(GetMessageDataType, "-1", ODD, ODD),
    ROW(Type, "-1", ODD, ODD),
    ROW(GetMessageName, "-1", ODD, ODD, &OUT),
    ROW(GetMessageProperty, "-1", ODD, ODD, &OUT),
    ROW_AS(GetMessageProperty, GetProperty, "-1", ODD, ODD, &OUT),
    ROW(GetEnumItemArrayText, "-1", ODD, ODD, &OUT),
    ROW(Set, "-1", ODD, ODD, ODD, 0),
    ROW(UpdateGetAction, "-1", ODD, ODD, ODD),
    ROW(RegisterModel, "0", ODD, ODD, ENTRIES, 1),
    ROW(GetModelDefinition, "0", ODD, &OUT),
    ROW(PreloadModelBindings, "0", ODD, ODD),
    ROW(ClearModelBindingCache, "-1", ODD),
    ROW(GetModelBinding, "-1", ODD, ODD, &OUT),
    ROW(GetModelValue, "-1", ODD, ODD, &OUT),
    ROW(SetModelValue, "-1", ODD, ODD, ODD, 0),
    ROW(PushMessage, "-7", "P", "L1", "Speed", ODD),
    ROW(NewMessage, "", ODD, ODD),
    ROW(PushEnum, "-1", "P", "", ODD, R"({"key":"K","list":{"items":[]}})"),
    ROW(PushPackage, "-1", "", ODD, ODD, ODD),
    ROW(PushComment, "-1", ODD, ODD, ODD),
    ROW(PushConfig, "-1", ODD, ODD),
    ROW(InitPackage, "-1", ODD, ODD),
    ROW(InitInnerPackage, "-1", ODD, ODD, 1),
    ROW(ActiveGetMethod, "-1", ODD, ODD, &OUT),
    ROW(ActiveSetMethod, "-1", ODD, ODD, &OUT, &OUT),
    ROW(Updated, "-1", ODD, 1, ODD),
    ROW(Failed, "-1", ODD, 1),
    ROW(Canceled, "-1", ODD, 1, ODD),
    ROW(Commited, "-1", ODD, 1),
    ROW(IsPageExists, "0", ODD),
    ROW(IsPageExistsFromDB, "0", "P", ODD),
    ROW(DocumentSavePageFile, "-1", ODD, ODD),
    ROW(SetHSMSHost, "-1", ODD),
    ROW(HSMSSubscribeEvents, "0", ODD, FILTERS, 1, no_event),
    ROW(HSMSSubscribeStatus, "0", ODD, FILTERS, 1, no_status),
    ROW(HSMSSubscribeMessages, "0", ODD, FILTERS, 1, no_message),
    ROW(SecsSendFunc, "-1", 1, 1, 0, 0, 0, 0, 0, ODD),
    ROW_AS(SecsSendFunc, SecsSendEventFunc, "-1", 1, 1, 0, 0, 0, 0, 0, ODD),
    ROW(SetResponseSecs, "-1", 1, 1, 0, 0, 0, 0, 0, ODD),
    ROW(RegisterNotificationEndpoint, "-1", LONG),
    ROW(SessionLogin, "false", ODD, ODD),
    ROW(SessionSignup, "false", ODD, ODD, ODD, 1),
    ROW(SessionChangePassword, "false", ODD, ODD, ODD),
    ROW(SessionDeleteUser, "false", ODD),
    Export{"DocumentCatchTable", "DocumentCatchTable", "null -304",
           [] {
             int32_t code = 0;
             Outcome outcome =
                 call_in_little_memory([&] { return DocumentCatchTable(ODD, ODD, 0, &code); });
             outcome.shown += ' ' + std::to_string(code);
             return outcome;
           }},
};

// Calls `call` with the first allocation of the calling thread failing, for an export that takes
// no text.
template <class Call>
Outcome call_with_first_allocation_failing(Call call) {
  FAILING_SIZE_ONCE = 1;
  Outcome outcome;
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
  } else {
    const auto result = call();
    if constexpr (std::is_same_v<decltype(result), const char* const> ||
                  std::is_same_v<decltype(result), const bool>) {
      outcome.shown = show(result);
    } else {
      outcome.shown = show(static_cast<int64_t>(result));
    }
  }
  outcome.failed = FAILING_SIZE_ONCE == SIZE_MAX;
  FAILING_SIZE_ONCE = SIZE_MAX;
  return outcome;
}

#define BARE_ROW(NAME, FAILURE)                                                  \
  Export {                                                                       \
#NAME, #NAME, FAILURE,                                                       \
        [] { return call_with_first_allocation_failing([] { return NAME(); }); } \
  }

const Export BARE_EXPORTS[] = {
    BARE_ROW(GetVersion, "null"),
    BARE_ROW(GenerateULID, "null"),
    BARE_ROW(EnableProfiling, "-1"),
    BARE_ROW(DisableProfiling, ""),
    BARE_ROW(LogMemoryUsage, "null"),
    BARE_ROW(DisconnectGrpcClient, ""),
    BARE_ROW(ConnectToNamedPipe, "-1"),
    BARE_ROW(DisconnectZoltNamedPipe, ""),
    BARE_ROW(GetLastPushError, "null"),
    BARE_ROW(AutoCallGetMethods, "0"),
    BARE_ROW(IsPageRegistryReady, "0"),
    BARE_ROW(ActivateGemBroadcast, "0"),
    BARE_ROW(StopNotificationServer, "0"),
    BARE_ROW(SessionLogout, ""),
    BARE_ROW(SessionIsAuthenticated, "false"),
    BARE_ROW(SessionGetCurrentRole, "-1"),
    BARE_ROW(SessionGetCurrentUserId, "null"),
    BARE_ROW(SessionGetCurrentUserName, "null"),
    BARE_ROW(SessionGetLoginTime, "-1"),
    BARE_ROW(SessionGetControlState, "-1"),
    BARE_ROW(SessionGetUsers, R"("[]")"),
};

// Every export that takes a text, given one too long for the memory that is left: the process
// lives, and the exception becomes the export's documented failure and one ERROR line.
class EveryExport : public testing::TestWithParam<Export> {
 protected:
  void SetUp() override {
    test::capture_log();
    ASSERT_EQ(PushFlow("", "repo", FLOW, R"({"name":"line.press","steps":[{"NM":"a","IDX":0}]})"),
              1);
  }
};

TEST_P(EveryExport, AnExceptionBecomesItsFailure) {
  const Export& row = GetParam();
  test::LOG_LINES->take();
  const Outcome outcome = row.call();
  ASSERT_TRUE(outcome.failed);
  const auto lines = test::LOG_LINES->take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR " + std::string(row.logged) + " failed: out of memory"),
            1);
  EXPECT_EQ(outcome.shown, row.failure);
}

INSTANTIATE_TEST_SUITE_P(Boundary, EveryExport, testing::ValuesIn(EXPORTS),
                         [](const testing::TestParamInfo<Export>& info) {
                           return std::string(info.param.name);
                         });

// Every export that takes no text, whose first allocation fails: the same.
INSTANTIATE_TEST_SUITE_P(BareBoundary, EveryExport, testing::ValuesIn(BARE_EXPORTS),
                         [](const testing::TestParamInfo<Export>& info) {
                           return std::string(info.param.name);
                         });

// A synchronisation whose thread runs out of memory ends as a failed one: the host hears
// "Failed", and the next "Executed" synchronises again.
TEST(LibraryThreads, AnExceptionEndsASynchronisationAsFailed) {
  standin::Server server;
  GetMemoryRegionsResponse regions;
  regions.set_success(true);
  MemoryRegionInfo& region = *regions.add_regions();
  region.set_key("Line1.Speed");
  region.set_length(4);
  region.set_datatype(11);
  server.grpc.answer(standin::Method::GetMemoryRegions, standin::Reply::of(regions));
  test::capture_log();
  test::capture_statuses();
  ASSERT_EQ(InitZolt("press"), 0);

  FAILING_THREAD = "sync";
  ASSERT_EQ(Execute("press", ""), 1);
  EXPECT_TRUE(test::STATUSES->wait_for("Failed"));
  EXPECT_TRUE(test::wait_for_log("ERROR sync job failed: out of memory"));
  EXPECT_EQ(FAILING_THREAD.load(), nullptr);

  server.grpc.push_status("Executed");
  EXPECT_TRUE(test::STATUSES->wait_for("Synchronized"));
  DisconnectGrpcClient();
}

// A log line that cannot be handed to the host, because the thread's buffer for the callback's
// texts cannot be made, is lost; the host hears of it, and of the lines after it.
TEST(LibraryThreads, ALogLineThatFailsLeavesTheLogCallbackWorking) {
  test::capture_log();
  std::thread([] {
    FAILING_SIZE_ONCE = 4096;
    WriteLog("test", "lost");
    EXPECT_EQ(FAILING_SIZE_ONCE, SIZE_MAX);
    WriteLog("test", "later");
  }).join();
  EXPECT_THAT(test::LOG_LINES->items(),
              testing::IsSupersetOf({"ERROR WriteLog failed: out of memory", "INFO test later"}));
}

// The application log's writer loses the batch that it could not write, and writes on.
TEST(LibraryThreads, TheLogWriterGoesOnAfterAnException) {
  test::capture_log();
  const Path folder = zolt_folder(test::home()) / "logs" / "app" / "test";
  FAILING_THREAD = "zolt-log";
  ASSERT_TRUE(test::eventually([] {
    WriteLog("test", "before");
    return FAILING_THREAD.load() == nullptr;
  }));
  EXPECT_TRUE(test::wait_for_log("ERROR zolt-log job failed: out of memory"));
  EXPECT_TRUE(test::eventually([&] {
    WriteLog("test", "after");
    return test::read_folder(folder).find("after") != std::string::npos;
  }));
}

// Fails the test and ends the process when `done` is not ready in time.
void expect_ends(std::future<void>& done, const char* what) {
  if (done.wait_for(test::PATIENCE) == std::future_status::ready) return;
  ADD_FAILURE() << what;
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

// The allocation of B's export that fails: 1 for its first.
int FAILING_STEP = 0;
std::atomic<bool> B_INSIDE{false};
std::atomic<bool> A_INSIDE{false};
std::atomic<pid_t> A_THREAD{0};
std::atomic<bool> STEP_FAILED{false};
std::atomic<int> LENT{0};
std::atomic<bool> A_RETURNED{false};

// B, inside the log callback, causes a missing-value call while A, inside that kind, waits for the
// log callback's turn (through its setter): B closes the circle and is lent A's turn. A is inside
// first, since a missing value is logged before it is told.
void b_in_log(const char*, const char* message) {
  if (std::string_view(message) != "test b-outer") return;
  B_INSIDE = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!(A_INSIDE && test::sleeps(A_THREAD)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  char* out = nullptr;
  FAILING_COUNT = FAILING_STEP;
  Get("lend", "b-inner", &out);
  STEP_FAILED = FAILING_COUNT == 0;
  FAILING_COUNT = 0;
}
void a_in_missing(const char*, const char* message) {
  // On B's thread, within A's turn.
  if (std::string_view(message) == "b-inner" && A_INSIDE && !A_RETURNED) ++LENT;
  if (std::string_view(message) != "a-outer") return;
  A_THREAD = static_cast<pid_t>(gettid());
  A_INSIDE = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!B_INSIDE && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  SetSysMessageCallback(b_in_log);
  A_RETURNED = true;
}

// A failed allocation at each step of B's export, the lending of the turn among them, leaves
// nothing counted: both threads end every time, and the turns work as before afterwards.
TEST(Turns, AFailedAllocationWhileATurnIsLentLeavesNothingCounted) {
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback(b_in_log);
  SetKeyNotFoundCallback(a_in_missing);
  for (FAILING_STEP = 1;; ++FAILING_STEP) {
    A_INSIDE = false;
    B_INSIDE = false;
    A_RETURNED = false;
    const int lent = LENT;
    auto a = std::async(std::launch::async, [] {
      char* out = nullptr;
      Get("lend", "a-outer", &out);
    });
    ASSERT_TRUE(test::eventually([] { return A_INSIDE.load(); }));
    auto b = std::async(std::launch::async, [] { WriteLog("test", "b-outer"); });
    expect_ends(a, "the thread whose turn was lent stays parked");
    expect_ends(b, "the thread that was lent a turn waits");
    if (!STEP_FAILED) {
      EXPECT_EQ(LENT, lent + 1);
      break;
    }
  }
  EXPECT_GT(FAILING_STEP, 1);
  test::capture_log();
  WriteLog("test", "after");
  EXPECT_THAT(test::LOG_LINES->items(), testing::ElementsAre("INFO test after"));
}

// A thread's first calls, with one allocation failing at each step in turn (and, outside the
// address sanitizer, the C library's own for registering what a thread releases as it ends):
// the call that meets it fails as its boundary says, never the process, and the thread's next
// calls and its end work. Before, the C++ runtime's registration of the thread's release ended
// the process ("failed to register TLS destructor: out of memory").
std::atomic<int> FIRST_CALLS_FAILED{0};
std::atomic<int> FIRST_CALLS_DONE{0};

void first_calls(int failing) {
  FAILING_COUNT = failing;
  char* out = nullptr;
  const char* version = GetVersion();
  const int32_t got = Get("first", "missing", &out);
  WriteLog("test", "first");
  const int32_t pushed = PushMessage("bad:project", "L1", "Speed", "U4");
  const char* why = GetLastPushError();
  const bool failed = FAILING_COUNT == 0;
  FAILING_COUNT = 0;
  if (failed) ++FIRST_CALLS_FAILED;
  EXPECT_TRUE(version == nullptr || std::string_view(version) == GetVersion());
  EXPECT_TRUE(got == -2 || got == -1) << got;
  EXPECT_LT(pushed, 0);
  static_cast<void>(why);
  // Whatever failed, the thread's values are whole again.
  EXPECT_NE(GetVersion(), nullptr);
  EXPECT_EQ(Get("first", "again", &out), -2);
  ++FIRST_CALLS_DONE;
}

TEST(ThreadStart, AFailedAllocationAtEachStepOfAThreadsFirstCallsEndsOnlyThatCall) {
  NewLogger("test", 0, 0, 0);
  SetKeyNotFoundCallback([](const char*, const char*) {});
  SetSysMessageCallback([](const char*, const char*) {});
  int failing = 1;
  for (;; ++failing) {
    const int failed = FIRST_CALLS_FAILED;
    std::thread(first_calls, failing).join();
    if (FIRST_CALLS_FAILED == failed) break;
  }
  EXPECT_GT(failing, 10);
  EXPECT_EQ(FIRST_CALLS_DONE, failing);
  test::capture_log();
  WriteLog("test", "after");
  EXPECT_THAT(test::LOG_LINES->items(), testing::Contains("INFO test after"));
  SetKeyNotFoundCallback(nullptr);
}

// A held log line whose texts cannot be packed for want of memory is dropped with an ERROR line,
// and the lines held after it reach the host.
TEST(Turns, AHeldCallThatFailsIsDroppedAndTheRestAreMade) {
  standin::Server server;
  server.grpc.answer(standin::Method::UpdatedEvent, standin::Reply::status(14, "down"));
  ASSERT_EQ(InitZolt("press"), 0);
  NewLogger("test", 0, 0, 0);
  SetSysMessageCallback([](const char* level, const char* message) {
    test::LOG_LINES->add(std::string(level) + " " + message);
    // The next held line is packed apart, since the missing-value call has this thread's buffer.
    if (std::string_view(message).starts_with("[UpdatedEvent] RPC failed (attempt 1/3)")) {
      FAILING_COUNT = 1;
    }
  });
  SetKeyNotFoundCallback([](const char*, const char*) { UpdatedEvent("task", "cat", 1, "{}"); });
  char* out = nullptr;
  EXPECT_EQ(Get("held", "event", &out), -2);
  EXPECT_EQ(FAILING_COUNT, 0);

  const auto lines = test::LOG_LINES->items();
  const auto has = [&](std::string_view start) {
    return std::ranges::any_of(lines,
                               [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(has("WARNING [UpdatedEvent] RPC failed (attempt 1/3)"));
  EXPECT_FALSE(has("INFO [UpdatedEvent] Reconnected successfully (attempt 2)"));
  EXPECT_TRUE(has("WARNING [UpdatedEvent] RPC failed (attempt 2/3)"));
  EXPECT_TRUE(has("INFO [UpdatedEvent] Reconnected successfully (attempt 3)"));
  EXPECT_TRUE(has("ERROR held call job failed: out of memory"));
  EXPECT_TRUE(has("ERROR [UpdatedEvent] RPC failed after 3 attempts"));
}

// The line of lost audit records that cannot be written is lost, and the next losses are told.
TEST(LibraryThreads, TheLineOfLostAuditRecordsGoesOnAfterAnException) {
  test::capture_log();
  const std::string lost =
      "WARNING 1 audit records lost: 1 (ReassignControlState): gRPC client not initialized";
  EXPECT_FALSE(SessionReassignControlState(2));
  ASSERT_TRUE(test::wait_for_log(lost));
  test::LOG_LINES->take();
  FAILING_THREAD = "zolt-audit-lost";
  EXPECT_FALSE(SessionReassignControlState(2));
  EXPECT_TRUE(test::wait_for_log("ERROR zolt-audit-lost job failed: out of memory"));
  EXPECT_EQ(FAILING_THREAD.load(), nullptr);
  EXPECT_FALSE(SessionReassignControlState(2));
  EXPECT_TRUE(test::wait_for_log(lost));
}

// A record that cannot be started for want of memory is lost alone: the records after it still
// reach the server.
TEST(LibraryThreads, TheAuditTrailGoesOnAfterAnException) {
  standin::Server server;
  test::capture_log();
  ASSERT_EQ(InitZolt("press"), 0);
  FAILING_THREAD = "zolt-audit";
  EXPECT_FALSE(SessionReassignControlState(2));
  EXPECT_TRUE(test::wait_for_log("ERROR zolt-audit job failed: out of memory"));
  EXPECT_EQ(FAILING_THREAD.load(), nullptr);
  server.grpc.forget_calls();
  EXPECT_FALSE(SessionReassignControlState(2));
  EXPECT_TRUE(server.grpc.wait_for_calls(standin::Method::RecordAuditLog, 1));
  DisconnectGrpcClient();
}

// A flow's report that cannot be sent for want of memory is lost alone: the flow's later reports
// still reach the server.
TEST(LibraryThreads, AFlowsReportsGoOnAfterAnException) {
  standin::Server server;
  test::capture_log();
  ASSERT_EQ(InitZolt("press"), 0);
  SetExecuteStepCallback([](const char*, int32_t) { return 1; });
  ASSERT_EQ(PushFlow(nullptr, "repo", "saw", R"({"name":"saw","steps":[{"NM":"Cut","IDX":10}]})"),
            1);
  FAILING_THREAD = "zolt-reports";
  ASSERT_EQ(UpdatedFlowStatus("saw", 2, "Test", "Host"), 1);
  EXPECT_TRUE(test::wait_for_log("ERROR zolt-reports job failed: out of memory"));
  EXPECT_EQ(FAILING_THREAD.load(), nullptr);
  server.grpc.forget_calls();
  ASSERT_EQ(UpdatedFlowStatus("saw", 3, "Test", "Host"), 1);
  EXPECT_TRUE(server.grpc.wait_for_calls(standin::Method::NotifyFlowStatusChange, 1));
  DisconnectGrpcClient();
}

// How many allocations `call` makes on the calling thread.
template <class Call>
int count_allocations(Call call) {
  FAILING_COUNT = INT_MAX;
  call();
  const int made = INT_MAX - FAILING_COUNT;
  FAILING_COUNT = 0;
  return made;
}

// Runs `sweep` on a thread of its own, which counts each point it passes in `passed`, and ends the
// process when a point takes longer than a test may wait.
template <class Sweep>
void expect_no_point_hangs(Sweep sweep, const char* what) {
  std::atomic<int> passed = 0;
  auto done = std::async(std::launch::async, [&] { sweep(passed); });
  for (int seen = -1; done.wait_for(test::PATIENCE) != std::future_status::ready;) {
    if (passed == seen) expect_ends(done, what);
    seen = passed;
  }
  done.get();
}

constexpr const char* MODE = R"({"key":"Mode","list":{"items":[{"text":"Off","number":0}]}})";

// One failed allocation at each point of a message push and an enum push: each ends that call,
// with its failure or as if nothing had failed, never the process, and the project's store is left
// as its last commit left it, for the next push to open and write.
TEST(FailedAllocations, APushEndsTheCallAndLeavesTheStoreWhole) {
  test::capture_log();
  expect_no_point_hangs(
      [](std::atomic<int>& passed) {
        const auto push = [](const char* line) {
          return std::pair(PushMessage("P", "L1", "Speed", line), PushEnum("P", "", "Mode", MODE));
        };
        ASSERT_EQ(push("U4 min:0"), std::pair(1, 1));
        const int points = count_allocations([&] { push("U4 min:1"); });
        ASSERT_GT(points, 1000);
        int failures = 0;
        for (int point = 1; point <= points; ++point, ++passed) {
          const int32_t enums = PushEnum("P", "", "Mode", MODE);
          FAILING_COUNT = point;
          const auto [message, enumeration] = push(point % 2 ? "U4 min:0" : "U4 min:1");
          FAILING_COUNT = 0;
          ASSERT_TRUE(message == 1 || message == -7) << message << " at " << point;
          if (message == -7) {
            EXPECT_STRNE(GetLastPushError(), "") << point;
          }
          ASSERT_TRUE(enumeration == enums + 1 || enumeration == -1)
              << enumeration << " at " << point;
          failures += message != 1 || enumeration == -1;
        }
        EXPECT_GT(failures, points / 2);
        ASSERT_EQ(push("U4 min:2").first, 1);
      },
      "a push whose allocation failed hangs");

  // The last push closed the file cleanly: it opens without a repair, and holds that push.
  const Path file = zolt_folder(test::home()) / "DB" / "P" / "P.db";
  const store::Builder no_repair{
      .on_repair = [](store::RepairProgress& repair) { repair.aborted = true; }};
  auto clean = no_repair.create(file);
  ASSERT_TRUE(clean);
  ASSERT_TRUE(clean->close());
  auto project = project_db::open_database(file);
  ASSERT_TRUE(project) << project.error().text;
  const auto keys = project_db::list_page_keys(*project);
  EXPECT_THAT(keys.value(), testing::ElementsAre("L1.Speed", "app\\.enum.Mode"));
  EXPECT_TRUE(project->database.check_integrity());
  EXPECT_TRUE(project_db::close_database(*project));
}

// One failed allocation at each point of a control-state change, granted and refused: each ends
// that call, with false or as if nothing had failed, never the process; the state is the one
// before or the one asked for, and later changes are granted and reach the server.
TEST(FailedAllocations, AControlStateChangeEndsTheCall) {
  standin::Server server;
  ASSERT_EQ(InitZolt("press"), 0);
  ASSERT_TRUE(SessionSignup("op", "secret", "Op", 1));
  ASSERT_TRUE(SessionLogin("op", "secret"));
  test::capture_log();
  struct Change {
    int32_t state;
    bool granted;
  };
  int points = 0;
  for (const Change change : {Change{2, false}, Change{1, true}, Change{0, true}}) {
    const int window = count_allocations(
        [&] { EXPECT_EQ(SessionReassignControlState(change.state), change.granted); });
    ASSERT_GT(window, 0);
    points += window;
    for (int point = 1; point <= window; ++point) {
      const int32_t before = SessionGetControlState();
      FAILING_COUNT = point;
      const bool granted = SessionReassignControlState(change.state);
      FAILING_COUNT = 0;
      EXPECT_TRUE(!granted || change.granted) << change.state << " at " << point;
      const int32_t after = SessionGetControlState();
      EXPECT_TRUE(after == before || (change.granted && after == change.state)) << point;
    }
  }
  EXPECT_GE(points, 30);
  server.grpc.forget_calls();
  EXPECT_TRUE(SessionReassignControlState(1));
  EXPECT_EQ(SessionGetControlState(), 1);
  EXPECT_TRUE(server.grpc.wait_for_calls(standin::Method::RecordAuditLog, 1));
  DisconnectGrpcClient();
}

// While it lives, what this thread allocates is never reported as leaked.
struct IgnoredLeaks {
  IgnoredLeaks() {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
  }
  ~IgnoredLeaks() {
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
  }
  IgnoredLeaks(const IgnoredLeaks&) = delete;
  IgnoredLeaks& operator=(const IgnoredLeaks&) = delete;
};

// A call that reads a JSON answer of the server, and whether it succeeded.
struct JsonReadingCall {
  const char* name;
  bool (*call)(int point);
};

void PrintTo(const JsonReadingCall& row, std::ostream* out) { *out << row.name; }

class FailedAllocationsOfJsonAnswers : public testing::TestWithParam<JsonReadingCall> {};

// One failed allocation at each of the library's own points of a call that reads a JSON answer of
// the server (gRPC's own points fail nothing, since gRPC ends the process there): each ends that
// call, with its failure or as if nothing had failed, never the process, and the same call is
// answered whole afterwards.
TEST_P(FailedAllocationsOfJsonAnswers, EndTheCall) {
  standin::Server server;
  GetModelResponse model;
  model.set_success(true);
  model.mutable_model()->set_model_name("Mixer");
  for (const char* name : {"Speed", "Torque", "Heat"}) {
    ModelEntryProto& entry = *model.mutable_model()->add_entries();
    entry.set_name(name);
    entry.set_binding(fmt::format("Line1.{}", name));
  }
  server.grpc.answer(standin::Method::GetModel, standin::Reply::of(model));
  GetResponse binding;
  binding.set_success(true);
  binding.set_value(R"({"binding":"Line1.Torque","unit":"Nm"})");
  server.grpc.answer(standin::Method::Get, standin::Reply::of(binding));
  ASSERT_EQ(InitZolt("press"), 0);
  SetHost("127.0.0.1:50000");
  test::capture_log();
  const JsonReadingCall& call = GetParam();
  expect_no_point_hangs(
      [&](std::atomic<int>& passed) {
        ONLY_OWN_COUNT = true;
        const int points = count_allocations([&] { ASSERT_TRUE(call.call(0)); });
        ASSERT_GT(points, 2);
        int failures = 0;
        for (int point = 1; point <= points; ++point, ++passed) {
          // What a call leaves when an allocation fails inside a dependency's parse or transfer
          // is not this test's subject.
          const IgnoredLeaks ignored;
          FAILING_COUNT = point;
          failures += !call.call(point);
          FAILING_COUNT = 0;
        }
        EXPECT_GT(failures, 0);
        EXPECT_TRUE(call.call(-1));
      },
      call.name);
  DisconnectGrpcClient();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailedAllocationsOfJsonAnswers,
    testing::Values(
        // Every key misses the cache, so that each asks the server.
        JsonReadingCall{"GetModelBinding",
                        [](int point) {
                          char* out = nullptr;
                          const std::string key = fmt::format("Torque{}", point);
                          return GetModelBinding("Mixer", key.c_str(), &out) ==
                                 static_cast<int32_t>(std::strlen("Line1.Torque"));
                        }},
        JsonReadingCall{"PreloadModelBindings",
                        [](int) { return PreloadModelBindings("Line1.Main", "Mixer") == 3; }},
        JsonReadingCall{"GantEventRegistryFunc",
                        [](int) {
                          return GantEventRegistryFunc("mine", 1, 2, 3, nullptr, nullptr,
                                                       nullptr) == 0;
                        }},
        JsonReadingCall{"GetRepoVersion",
                        [](int) {
                          const char* version = GetRepoVersion("press");
                          return version != nullptr && std::string_view(version) == "v1.0.0";
                        }}),
    [](const testing::TestParamInfo<JsonReadingCall>& info) { return info.param.name; });

// The first calls of a process, whose allocation number `point` fails, when that is above 0.
// Prints how many allocations the first of them made, which starts the library's dependencies,
// and how many all made. A start that failed fails every later call that needs it, with an ERROR
// line, and none of them waits on a dependency's half-made state.
void make_first_calls(int point) {
  FAILING_COUNT = point > 0 ? point : INT_MAX;
  test::capture_log();
  // The first line starts the log's thread, and so the dependencies.
  WriteLog("test", "first");
  const int starting = INT_MAX - FAILING_COUNT;
  InitZolt("press");
  SessionReassignControlState(0);
  const int made = INT_MAX - FAILING_COUNT;
  FAILING_COUNT = 0;
  InitZolt("press");
  SessionReassignControlState(0);
  char* out = nullptr;
  Get("Line1", "Speed", &out);
  const auto lines = test::LOG_LINES->items();
  const auto refused = std::ranges::count_if(lines, [](const std::string& line) {
    return line.starts_with("ERROR ") &&
           contains(line, "failed: the library's start failed before");
  });
  std::printf("%d %d %d\n", starting, made, static_cast<int>(refused));
  std::fflush(stdout);
  std::_Exit(0);
}

constexpr const char* FIRST_CALLS = "ZOLT_TEST_FIRST_CALLS";

std::string this_program() {
  char program[PATH_MAX] = {};
  EXPECT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
  return program;
}

// The first calls, in a process of their own whose allocation `point` fails, which prints to
// `output`. Its status, or none when it was still running after a test's patience and so was
// killed.
std::optional<int> run_first_calls(int point, const std::string& output) {
  std::string program = this_program();
  const std::string variable = std::string(FIRST_CALLS) + "=" + std::to_string(point);
  std::vector<char*> environment{const_cast<char*>(variable.c_str())};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(nullptr);
  std::string filter = "--gtest_filter=FailedStart.FailsEveryLaterCallAndNeverHangs";
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + test::PATIENCE;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// One failed allocation at each point of a process's first calls through the start of the
// dependencies, and at every 400th after it, each in a process of its own: none hangs. A process
// may still end, since gRPC and OpenSSL end it when their own allocations fail; only a hang is the
// library's.
TEST(FailedStart, FailsEveryLaterCallAndNeverHangs) {
  if (const char* point = std::getenv(FIRST_CALLS)) return make_first_calls(std::atoi(point));
  standin::Server server;
  const std::string count = std::string(FIRST_CALLS) + "=0 '" + this_program() +
                            "' --gtest_filter=FailedStart.FailsEveryLaterCallAndNeverHangs "
                            "2>/dev/null | tail -n 1";
  FILE* counting = popen(count.c_str(), "r");
  ASSERT_NE(counting, nullptr);
  int starting = 0;
  int points = 0;
  ASSERT_EQ(std::fscanf(counting, "%d %d", &starting, &points), 2);
  pclose(counting);
  ASSERT_GT(starting, 50);
  ASSERT_GT(points, starting);
  // Each through the start, and every 400th after it.
  const std::string output = platform::to_text(test::home() / "first-calls");
  int ended = 0;
  int failed_starts = 0;
  for (int point = 1; point <= points; point += point < starting ? 1 : 400) {
    const auto status = run_first_calls(point, output);
    ASSERT_TRUE(status) << "the first calls hang when allocation " << point << " fails";
    ended += !WIFEXITED(*status) || WEXITSTATUS(*status) != 0;
    // The last line, after the test's own.
    const std::string printed = platform::read_file(output).value_or("");
    const size_t last = printed.rfind('\n', printed.size() - 2);
    int refused = 0;
    if (std::sscanf(printed.c_str() + (last == std::string::npos ? 0 : last + 1), "%*d %*d %d",
                    &refused) == 1 &&
        refused > 0) {
      // Each later call that needs the dependencies tells why it failed: both InitZolt and both
      // control-state records.
      ++failed_starts;
      EXPECT_EQ(refused, 4) << point;
    }
  }
  EXPECT_GT(failed_starts, 0);
  RecordProperty("ended by a dependency", ended);
  RecordProperty("failed starts", failed_starts);
}

}  // namespace
}  // namespace zolt

#endif  // __SANITIZE_THREAD__
