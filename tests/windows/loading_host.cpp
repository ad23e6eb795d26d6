// Loads zoltiolibx64.dll as a host does, takes the library through its start-up against the
// stand-in server, lets host threads come and go by the thousand, each taking a text result, and
// ends while the library's threads still run. Prints what it found; any failure is exit code 1.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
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

uint64_t committed() { return zolt::platform::memory_counters().value().pagefile_usage; }

}  // namespace

int main() try {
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

  // The first round makes what lives once per process; later rounds may only reuse it.
  host_threads(1000);
  const uint64_t before = committed();
  host_threads(4000);
  const uint64_t growth = committed() > before ? committed() - before : 0;
  std::printf("4000 host threads: %d wrong texts, %llu KiB more committed memory\n", WRONG.load(),
              static_cast<unsigned long long>(growth / 1024));
  // A leak of even a small buffer per thread would be 4000 of them.
  if (WRONG.load() != 0 || growth > 2 * 1024 * 1024) return 1;

  // Ends with the library's threads running and the stand-in serving: nothing may hang.
  std::printf("exiting\n");
  std::fflush(stdout);
  return 0;
} catch (const std::exception& error) {
  std::printf("loading_host: %s\n", error.what());
  return 1;
}
