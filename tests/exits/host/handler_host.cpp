// A host whose own exit handler calls the library while another of its threads is in a blocking
// call that does not end. The handler is registered before the host's first call, as every static
// object's destructor is, and so runs after the library's own exit handler. Its exit status is 0
// unless something went wrong:
//
//   exit_handler_host HANDLER BUSY SERVER DELAY_MS [FOLDER]
//
// HANDLER  SendLocalMessage, UpdatedEvent, DisconnectGrpcClient, InitZolt: an atexit function
//          makes that call; static: the destructor of a static client object disconnects; none
// BUSY     execute: another thread is in Execute, whose health call SERVER never answers
//          init: another thread is in InitZolt against SERVER, which never answers at all
//          callback: the same, but inside the host's log callback, whose turn it holds
//          lost: connected to SERVER, it writes FOLDER/connected and waits for FOLDER/silent, by
//          which SERVER has gone and a process that takes connections and never speaks holds its
//          port; another thread is then in UpdatedEvent, whose call waits for its connection.
//          Once FOLDER/taken shows that the connection was taken, main returns after DELAY_MS,
//          and the exit, measured from there by an atexit function that runs after the library's
//          handler, ends with status 7 if it took EXIT_BOUND or longer
// SERVER   the server's address, "http://127.0.0.1:PORT"
//
// main returns DELAY_MS after it set the other thread off, the library started.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "zoltiolib.h"

namespace {

std::string HANDLER;

// What a call from the handler must give: it cannot reach the server from there.
void expect(const char* call, int32_t got, int32_t wanted) {
  if (got == wanted) return;
  std::fprintf(stderr, "exit_handler_host: %s gave %d, not %d\n", call, got, wanted);
  std::_Exit(6);
}

void call_from_handler() {
  if (HANDLER == "SendLocalMessage") {
    expect("SendLocalMessage", SendLocalMessage("the host ends"), -4);
  } else if (HANDLER == "UpdatedEvent") {
    expect("UpdatedEvent", UpdatedEvent("task-1", "press", 2, "the host ends"), -1);
  } else if (HANDLER == "DisconnectGrpcClient") {
    DisconnectGrpcClient();
  } else if (HANDLER == "InitZolt") {
    // Only its log's set-up can fail it, and that needs no other thread.
    expect("InitZolt", InitZolt("exits"), 0);
  }
}

// A host's global client object, made before main and so destroyed after the library's handler.
struct Client {
  ~Client() {
    if (HANDLER == "static") DisconnectGrpcClient();
  }
};
Client CLIENT;

// The thread whose first log line is to call InitZolt, inside the log callback.
std::atomic<bool> CONNECT_IN_CALLBACK = false;
thread_local bool CONNECTS_IN_CALLBACK = false;

void on_log(const char*, const char*) {
  if (CONNECTS_IN_CALLBACK && CONNECT_IN_CALLBACK.exchange(false)) InitZolt("exits");
}

// Far less than the exit's wait for the passes out, which a thread that waits for its connection
// inside one would cost.
constexpr auto EXIT_BOUND = std::chrono::milliseconds(400);
std::atomic<std::chrono::steady_clock::rep> RETURNED_AT = 0;

void measure_exit() {
  const auto returned = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(RETURNED_AT.load()));
  const auto took = std::chrono::steady_clock::now() - returned;
  if (took < EXIT_BOUND) return;
  std::fprintf(
      stderr, "exit_handler_host: the exit took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::_Exit(7);
}

// Polls for the file that the test writes when it has done its part.
void wait_for_file(const std::filesystem::path& file) {
  while (!std::filesystem::exists(file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: exit_handler_host HANDLER BUSY SERVER DELAY_MS [FOLDER]\n");
    return 2;
  }
  HANDLER = argv[1];
  const std::string busy = argv[2];
  const std::string server = argv[3];
  const auto delay = std::chrono::milliseconds(std::atoi(argv[4]));
  const std::filesystem::path folder = argc == 6 ? argv[5] : "";
  // Before the first call of the library, which registers its own handler, and first of all, so
  // that it runs last.
  if (busy == "lost" && std::atexit(measure_exit) != 0) return 3;
  if (HANDLER != "static" && std::atexit(call_from_handler) != 0) return 3;

  SetSysMessageCallback(on_log);
  SetHost(server.c_str());
  if (busy == "execute") {
    // Connected here, so that the other thread goes straight to its health call.
    if (InitZolt("exits") != 0) return 4;
    std::thread([] { Execute("exits", ""); }).detach();
  } else if (busy == "init" || busy == "callback") {
    // As a host starts: the log first, which starts the library.
    if (NewLogger("exits", 1024, 10, 7) != 0) return 4;
    CONNECT_IN_CALLBACK = busy == "callback";
    std::thread([] {
      CONNECTS_IN_CALLBACK = true;
      InitZolt("exits");
    }).detach();
  } else if (busy == "lost" && !folder.empty()) {
    if (InitZolt("exits") != 0) return 4;
    std::FILE* const connected = std::fopen((folder / "connected").c_str(), "w");
    if (connected == nullptr) return 5;
    std::fclose(connected);
    wait_for_file(folder / "silent");
    std::thread([] { UpdatedEvent("task-1", "press", 2, "{}"); }).detach();
    wait_for_file(folder / "taken");
    std::this_thread::sleep_for(delay);
    RETURNED_AT = std::chrono::steady_clock::now().time_since_epoch().count();
    return 0;
  } else {
    std::fprintf(stderr, "exit_handler_host: no busy kind %s\n", busy.c_str());
    return 2;
  }
  std::this_thread::sleep_for(delay);
  return 0;
}
