#include <windows.h>

#include <gmock/gmock.h>

#include <chrono>

#include "pipe/pipe_client.h"
#include "platform/error.h"
#include "platform/windows/wide.h"
#include "support/host_log.h"

namespace zolt::pipe {
namespace {

using namespace std::chrono_literals;
using test::LOG_LINES;
using testing::Contains;
using testing::HasSubstr;

// A pipe whose only instance another client has taken.
class TakenPipe {
 public:
  explicit TakenPipe(std::string_view name) {
    const std::wstring wide = platform::to_wide(name).value();
    server_ = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                               4096, 4096, 0, nullptr);
    client_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
  }
  ~TakenPipe() {
    CloseHandle(client_);
    CloseHandle(server_);
  }
  bool taken() const { return server_ != INVALID_HANDLE_VALUE && client_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE server_;
  HANDLE client_;
};

TEST(BusyPipe, IsWaitedForOnlyWithinTheConnectionBudget) {
  test::capture_log();
  const std::string name = R"(\\.\pipe\zolt.test.busy.)" + std::to_string(GetCurrentProcessId());
  const TakenPipe pipe(name);
  ASSERT_TRUE(pipe.taken());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = pipe_request(name, "S1F1", {.connect_pause = 10ms, .connect_budget = 200ms});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.error().text(), "IO error: Connection timeout exceeded");
  // A wait for a free instance of its own took 5 s, far past the budget.
  EXPECT_LT(took, 3s);
  const std::string busy = platform::error_text({ERROR_PIPE_BUSY, std::system_category()});
  EXPECT_THAT(LOG_LINES->items(),
              Contains("WARNING Connection attempt 1/5 failed: " + busy + ", retrying..."));
}

}  // namespace
}  // namespace zolt::pipe
