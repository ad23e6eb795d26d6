#include "hsms_client/runtime.h"

#include <cstdlib>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/guarded.h"
#include "logger/log.h"
#include "platform/process.h"

namespace zolt::hsms_client {
namespace {

constexpr int WORKER_THREADS = 2;

using Executor = asio::io_context::executor_type;

class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < WORKER_THREADS; ++i) {
      if (const auto spawned = spawn_thread("hsms-runtime", [this] { context_.run(); }); !spawned) {
        logger::write_stderr_line(
            fmt::format("Failed to create HSMS runtime: {}", spawned.error()));
        std::abort();
      }
    }
  }

  Executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_{WORKER_THREADS};
  asio::executor_work_guard<Executor> keep_running_{context_.get_executor()};
};

constinit Lazy<Runtime> HSMS_RUNTIME;

}  // namespace

struct Strand::State {
  asio::strand<Executor> strand{HSMS_RUNTIME->executor()};
};

Strand::Strand() : state_(std::make_shared<State>()) {}

void Strand::post(Job job) const {
  asio::post(state_->strand, [job = std::move(job)] { run_job("hsms-runtime", job); });
}

void Strand::post_after(Duration delay, Job job) const {
  const auto timer = std::make_shared<asio::steady_timer>(state_->strand, delay);
  timer->async_wait(
      [timer, job = std::move(job)](std::error_code) { run_job("hsms-runtime", job); });
}

}  // namespace zolt::hsms_client
