// Loads zoltiolibx64.dll as a host does, in an account whose home folder has letters outside ASCII,
// takes the library through its start-up against the stand-in server, keeps a user in the auth
// database, lets host threads come and go by the thousand, each taking a text result, and ends
// while the library's threads still run. Prints what it found; any failure is exit code 1.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "standin/server.h"

namespace {

using RequestCallback = void (*)(const char*, const char*);

struct Library {
  HMODULE module;
  const char* (*GetVersion)();
  void (*SetRequestCallback)(RequestCallback);
  int32_t (*InitZolt)(const char*);
  int32_t (*Execute)(const char*, const char*);
  const char* (*GenerateULID)();
  bool (*SessionSignup)(const char*, const char*, const char*, int32_t);
  bool (*SessionLogin)(const char*, const char*);
  const char* (*SessionGetCurrentUserName)();
  void (*DisconnectGrpcClient)();
  int32_t (*StopNotificationServer)();
};

template <class Function>
void find(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (function == nullptr) throw std::runtime_error(std::string("missing export ") + name);
}

Library load() {
  Library library{LoadLibraryW(L"zoltiolibx64.dll")};
  if (library.module == nullptr) {
    throw std::runtime_error("LoadLibrary: Windows error " + std::to_string(GetLastError()));
  }
  find(library.module, "GetVersion", library.GetVersion);
  find(library.module, "SetRequestCallback", library.SetRequestCallback);
  find(library.module, "InitZolt", library.InitZolt);
  find(library.module, "Execute", library.Execute);
  find(library.module, "GenerateULID", library.GenerateULID);
  find(library.module, "SessionSignup", library.SessionSignup);
  find(library.module, "SessionLogin", library.SessionLogin);
  find(library.module, "SessionGetCurrentUserName", library.SessionGetCurrentUserName);
  find(library.module, "DisconnectGrpcClient", library.DisconnectGrpcClient);
  find(library.module, "StopNotificationServer", library.StopNotificationServer);
  return library;
}

std::mutex STATUS_MUTEX;
std::condition_variable STATUS_CHANGED;
std::string STATUS;

void on_request(const char* key, const char* value) {
  const std::lock_guard lock(STATUS_MUTEX);
  if (std::string_view(key) == "status") STATUS = value;
  STATUS_CHANGED.notify_all();
}

Library* LIBRARY = nullptr;
std::atomic<int> WRONG{0};

// A host thread: it takes two text results, which live in its own buffer.
DWORD WINAPI host_thread(void* /*argument*/) {
  const std::string ulid = LIBRARY->GenerateULID();
  const std::string version = LIBRARY->GetVersion();
  if (ulid.size() != 26 || version != "1.1.80") WRONG.fetch_add(1);
  return 0;
}

// Starts `count` host threads and waits for all of them.
void host_threads(int count) {
  constexpr int AT_ONCE = 50;
  for (int started = 0; started < count; started += AT_ONCE) {
    std::vector<HANDLE> threads;
    for (int i = 0; i < AT_ONCE; ++i) {
      threads.push_back(CreateThread(nullptr, 0, host_thread, nullptr, 0, nullptr));
      if (threads.back() == nullptr) throw std::runtime_error("CreateThread");
    }
    WaitForMultipleObjects(AT_ONCE, threads.data(), TRUE, INFINITE);
    for (HANDLE thread : threads) CloseHandle(thread);
  }
}

// A new home folder whose name is not ASCII, as the account's profile: the library finds it
// through the environment, and must reach it through the wide calls.
std::filesystem::path make_home() {
  const auto home = std::filesystem::temp_directory_path() /
                    (L"zolt-Jürgen-Ωmega-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  SetEnvironmentVariableW(L"USERPROFILE", home.c_str());
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  return home;
}

void expect(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

uint64_t committed() { return zolt::platform::memory_counters().value().pagefile_usage; }

}  // namespace

int main() try {
  const auto home = make_home();
  zolt::standin::Server server;
  Library library = load();
  LIBRARY = &library;
  std::printf("loaded zoltiolibx64.dll %s\n", library.GetVersion());

  library.SetRequestCallback(on_request);
  if (library.InitZolt("demo") != 0) throw std::runtime_error("InitZolt failed");
  if (library.Execute("demo", "") != 1) throw std::runtime_error("Execute failed");
  {
    std::unique_lock lock(STATUS_MUTEX);
    if (!STATUS_CHANGED.wait_for(lock, std::chrono::seconds(60),
                                 [] { return STATUS == "Executed"; })) {
      throw std::runtime_error("no Executed status; last: " + STATUS);
    }
  }
  std::printf("status Executed\n");

  const auto zolt_folder = home / L"AppData" / L"Local" / L"zolt";
  expect(library.SessionSignup("operator", "s3cret", "J\xC3\xBCrgen", 1), "SessionSignup failed");
  expect(library.SessionLogin("operator", "s3cret"), "SessionLogin failed");
  expect(std::string(library.SessionGetCurrentUserName()) == "J\xC3\xBCrgen", "wrong user name");
  expect(std::filesystem::is_regular_file(zolt_folder / L"DB" / L"demo" / L"demo_auth.db"),
         "no auth database in the home folder");
  expect(std::filesystem::is_directory(zolt_folder / L"logs"), "no log folder in the home folder");
  std::printf("a user kept in the auth database of the home folder\n");

  // The first round makes what lives once per process; later rounds may only reuse it.
  host_threads(1000);
  const uint64_t before = committed();
  host_threads(4000);
  const uint64_t growth = committed() > before ? committed() - before : 0;
  std::printf("4000 host threads: %d wrong texts, %llu KiB more committed memory\n", WRONG.load(),
              static_cast<unsigned long long>(growth / 1024));
  // A leak of even a small buffer per thread would be 4000 of them.
  if (WRONG.load() != 0 || growth > 2 * 1024 * 1024) return 1;

  // Ends with the library's threads running, but without calls in flight, which can hang Wine's
  // own exit now and then.
  library.DisconnectGrpcClient();
  library.StopNotificationServer();
  std::printf("exiting\n");
  std::fflush(stdout);
  return 0;
} catch (const std::exception& error) {
  std::printf("loading_host: %s\n", error.what());
  return 1;
}
