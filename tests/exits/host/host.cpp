// A host that starts one kind of work and ends while the library is busy with it, in one of four
// ways. Built twice: linked to the library, and loading it by hand (ZOLT_HOST_LOADS), which can
// also unload it. Its exit status is 0 unless something went wrong:
//
//   exit_host KIND ENDING DELAY_MS
//
// KIND    flow, rest, audit, notification, sync, hsms, logs
// ENDING  return   main returns DELAY_MS after the work began
//         exit     another thread of the host calls exit(0) then
//         callback exit(0) inside the first callback that comes on a thread other than main
//         unload   the library is unloaded then, and main returns (ZOLT_HOST_LOADS only)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef ZOLT_HOST_LOADS
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#endif

#include "zoltiolib.h"

namespace {

struct Library {
  int32_t (*SetHost)(const char*);
  void (*SetSysMessageCallback)(SysMessageCallback);
  void (*SetRequestCallback)(RequestCallback);
  void (*SetExecuteStepCallback)(ExecuteStepCallback);
  int32_t (*PushFlow)(const char*, const char*, const char*, const char*);
  int32_t (*UpdatedFlowStatus)(const char*, int32_t, const char*, const char*);
  int32_t (*PushRepo)(const char*, const char*, const char*);
  const char* (*GetRepoVersion)(const char*);
  int32_t (*GantEventRegistryFunc)(const char*, int64_t, int64_t, int32_t, const char*, const char*,
                                   const char*);
  int32_t (*InitZolt)(const char*);
  int32_t (*Execute)(const char*, const char*);
  bool (*SessionSignup)(const char*, const char*, const char*, int32_t);
  bool (*SessionLogin)(const char*, const char*);
  int32_t (*StartNotificationServer)(uint16_t);
  int32_t (*StopNotificationServer)();
  int32_t (*SetHSMSHost)(const char*);
  int32_t (*HSMSSubscribeEvents)(const char*, const char* const*, int32_t, HsmsEventCallback);
  int32_t (*HSMSSubscribeStatus)(const char*, const char* const*, int32_t, HsmsStatusCallback);
  int32_t (*HSMSSubscribeMessages)(const char*, const char* const*, int32_t, HsmsMessageCallback);
  int32_t (*NewLogger)(const char*, int32_t, int32_t, int32_t);
  int32_t (*NewLoggerWithPath)(const char*, const char*);
  void (*WriteLog)(const char*, const char*);
  void (*WriteErrorLog)(const char*, const char*);
};

Library LIBRARY;

#ifdef ZOLT_HOST_LOADS
#ifdef _WIN32
using Module = HMODULE;
Module open_library() { return LoadLibraryW(L"zoltiolibx64.dll"); }
void* find(Module module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}
void close_library(Module module) { FreeLibrary(module); }
#else
using Module = void*;
Module open_library() { return dlopen(ZOLT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
void* find(Module module, const char* name) { return dlsym(module, name); }
void close_library(Module module) { dlclose(module); }
#endif
Module MODULE = nullptr;
std::atomic<bool> UNLOADED = false;

#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
}  // namespace
// Once the library has been unloaded while its threads work, the leak checker's own scan at the
// exit crashes now and then ("Tracer caught signal 11", a fatal error of its own). These runs check
// how the process ends, and the address checker still watches every access; the leaks are checked
// by every run that does not unload.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return UNLOADED ? 1 : 0;
}
namespace {
#endif

template <class Function>
void load(Function& function, const char* name) {
  function = reinterpret_cast<Function>(find(MODULE, name));
  if (function == nullptr) {
    std::fprintf(stderr, "exit_host: no export %s\n", name);
    std::_Exit(3);
  }
}
#define ZOLT_BIND(name) load(LIBRARY.name, #name)
#else
#define ZOLT_BIND(name) LIBRARY.name = &::name
#endif

void bind_library() {
#ifdef ZOLT_HOST_LOADS
  MODULE = open_library();
  if (MODULE == nullptr) {
    std::fprintf(stderr, "exit_host: the library does not load\n");
    std::_Exit(3);
  }
#endif
  ZOLT_BIND(SetHost);
  ZOLT_BIND(SetSysMessageCallback);
  ZOLT_BIND(SetRequestCallback);
  ZOLT_BIND(SetExecuteStepCallback);
  ZOLT_BIND(PushFlow);
  ZOLT_BIND(UpdatedFlowStatus);
  ZOLT_BIND(PushRepo);
  ZOLT_BIND(GetRepoVersion);
  ZOLT_BIND(GantEventRegistryFunc);
  ZOLT_BIND(InitZolt);
  ZOLT_BIND(Execute);
  ZOLT_BIND(SessionSignup);
  ZOLT_BIND(SessionLogin);
  ZOLT_BIND(StartNotificationServer);
  ZOLT_BIND(StopNotificationServer);
  ZOLT_BIND(SetHSMSHost);
  ZOLT_BIND(HSMSSubscribeEvents);
  ZOLT_BIND(HSMSSubscribeStatus);
  ZOLT_BIND(HSMSSubscribeMessages);
  ZOLT_BIND(NewLogger);
  ZOLT_BIND(NewLoggerWithPath);
  ZOLT_BIND(WriteLog);
  ZOLT_BIND(WriteErrorLog);
}

std::thread::id MAIN_THREAD;
// Set before the work begins when the ending is "callback".
std::atomic<bool> EXIT_IN_CALLBACK = false;
// Set by the synchronisation's "Executed", and by the step callback.
std::atomic<bool> STARTED = false;

// Only one thread may call exit; the others wait for it there.
void in_callback() {
  if (!EXIT_IN_CALLBACK.load() || std::this_thread::get_id() == MAIN_THREAD) return;
  if (EXIT_IN_CALLBACK.exchange(false)) std::exit(0);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void on_log(const char*, const char*) { in_callback(); }
void on_request(const char*, const char* value) {
  if (std::strcmp(value, "Executed") == 0) STARTED = true;
  in_callback();
}
int32_t on_step(const char*, int32_t) {
  STARTED = true;
  in_callback();
  return 1;
}
void on_hsms_event(int64_t, const char*, const char*, const char*) { in_callback(); }
void on_hsms_status(int64_t, const char*, const char*, bool, bool, uint32_t, const char*) {
  in_callback();
}
void on_hsms_message(int64_t, const char*, uint32_t, uint32_t, const char*, uint32_t, uint32_t,
                     uint32_t, uint32_t, uint32_t) {
  in_callback();
}

// Host threads that call the library until the process ends.
template <class Work>
void keep_calling(int threads, Work work) {
  for (int thread = 0; thread < threads; ++thread) {
    std::thread([thread, work] {
      for (int round = 0;; ++round) work(thread, round);
    }).detach();
  }
}

const char* const FLOW =
    R"({"name":"press.load","steps":[{"NM":"load","IDX":0,"PREV":""},{"NM":"press","IDX":1,"PREV":"load"}]})";

bool start_work(const std::string& kind) {
  const Library& zolt = LIBRARY;
  if (kind == "flow") {
    // No server: every report of the step is refused, and its Gantt bar too.
    zolt.SetHost("http://127.0.0.1:1");
    zolt.SetExecuteStepCallback(on_step);
    zolt.PushFlow("", "exits", "press.load", FLOW);
    return zolt.UpdatedFlowStatus("press.load", 2, "host", "main") == 1;
  }
  if (kind == "rest") {
    keep_calling(3, [](int thread, int round) {
      const Library& zolt = LIBRARY;
      switch ((thread + round) % 3) {
        case 0: zolt.PushRepo("/repo", "", "1.0.0"); break;
        case 1: zolt.GetRepoVersion("exits"); break;
        default: zolt.GantEventRegistryFunc("press.load - bar", 1, 2, 50, "", "", ""); break;
      }
    });
    return true;
  }
  if (kind == "audit") {
    // The parent serves the gRPC side, so that the records leave as they are made.
    if (zolt.InitZolt("exits") != 0) return false;
    const std::string run =
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    keep_calling(3, [run](int thread, int round) {
      const std::string user =
          "u" + run + "-" + std::to_string(thread) + "-" + std::to_string(round);
      if (round % 2 == 0) {
        LIBRARY.SessionSignup(user.c_str(), "secret", "User", 1);
      } else {
        LIBRARY.SessionLogin(user.c_str(), "wrong");
      }
    });
    return true;
  }
  if (kind == "notification") {
    zolt.StartNotificationServer(50001);
    zolt.StopNotificationServer();
    zolt.StartNotificationServer(50001);
    return true;
  }
  if (kind == "sync") {
    zolt.SetRequestCallback(on_request);
    zolt.SetHost("http://127.0.0.1:50000");
    if (zolt.InitZolt("exits") != 0 || zolt.Execute("exits", "") != 1) return false;
    while (!STARTED.load()) std::this_thread::yield();
    return true;
  }
  if (kind == "hsms") {
    // Nothing listens there, so each stream reconnects.
    zolt.SetHSMSHost("127.0.0.1:1");
    zolt.HSMSSubscribeEvents("exits", nullptr, 0, on_hsms_event);
    zolt.HSMSSubscribeStatus("exits", nullptr, 0, on_hsms_status);
    zolt.HSMSSubscribeMessages("exits", nullptr, 0, on_hsms_message);
    return true;
  }
  if (kind == "logs") {
    const std::string folder = std::string(std::getenv("HOME")) + "/exit-logs";
    zolt.NewLoggerWithPath("rows", folder.c_str());
    keep_calling(3, [](int thread, int round) {
      const std::string line = "line " + std::to_string(round);
      if (thread == 0) LIBRARY.WriteLog("rows", line.c_str());
      if (thread == 1) LIBRARY.WriteErrorLog("exits", line.c_str());
      if (thread == 2) LIBRARY.WriteLog("nobody", line.c_str());
    });
    return true;
  }
  std::fprintf(stderr, "exit_host: no kind %s\n", kind.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: exit_host KIND ENDING DELAY_MS\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::string ending = argv[2];
  const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  MAIN_THREAD = std::this_thread::get_id();
  bind_library();
  LIBRARY.SetSysMessageCallback(on_log);
  // As a host starts: the log first, whose lines then reach the callback. The flow starts without.
  if (kind != "flow") LIBRARY.NewLogger("exits", 1024, 10, 7);
  EXIT_IN_CALLBACK = ending == "callback";
  if (!start_work(kind)) return 4;
  std::this_thread::sleep_for(delay);

  if (ending == "return") return 0;
  if (ending == "exit") {
    std::thread([] { std::exit(0); }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (ending == "callback") {
    // Every kind calls back on some other thread soon; one that never does is a failure.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 5;
  }
#ifdef ZOLT_HOST_LOADS
  if (ending == "unload") {
    UNLOADED = true;
    close_library(MODULE);
    return 0;
  }
#endif
  std::fprintf(stderr, "exit_host: no ending %s\n", ending.c_str());
  return 2;
}
