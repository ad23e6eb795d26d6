#include "platform/pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/posix/pipe_address.h"
#include "platform/posix/system_call.h"
#include "platform/process.h"

namespace zolt::platform {
namespace {

// Waits until the socket is ready for `events`, or fails with `timed_out` at the deadline.
OsResult<> wait_until_ready(int descriptor, short events, Deadline deadline) {
  while (true) {
    int wait = -1;
    if (deadline != NO_DEADLINE) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return tl::unexpected(std::make_error_code(std::errc::timed_out));
      wait = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    pollfd ready{.fd = descriptor, .events = events, .revents = 0};
    const int count = ::poll(&ready, 1, wait);
    if (count == -1 && errno != EINTR) return tl::unexpected(last_error());
    // An error or hang-up is ready too: the call that follows reports it.
    if (count > 0) return {};
  }
}

}  // namespace

OsResult<sockaddr_un> pipe_address(std::string_view pipe_name) {
  std::string path = get_env("XDG_RUNTIME_DIR").value_or("");
  if (path.empty()) path = "/tmp";
  path.append("/").append(pipe_name.substr(pipe_name.rfind('\\') + 1));

  sockaddr_un address{.sun_family = AF_UNIX};
  if (path.size() >= sizeof address.sun_path) {
    return tl::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  path.copy(address.sun_path, path.size());
  return address;
}

// A listener whose queue of connections not yet accepted is full makes `connect` wait for room,
// as a pipe whose every instance is taken makes its client wait for a free one. A hung server
// fills that queue by itself. The socket's send time-out bounds that wait; a signal ends it early,
// and the wait goes on with what is left.
OsResult<Pipe> Pipe::open(std::string_view name, Deadline deadline) {
  const auto address = pipe_address(name);
  if (!address) return tl::unexpected(address.error());
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor == -1) return tl::unexpected(last_error());
  Pipe pipe(descriptor);
  const auto* target = reinterpret_cast<const sockaddr*>(&*address);
  while (true) {
    if (deadline != NO_DEADLINE) {
      // At least a moment, since a time-out of zero would be none at all.
      const auto left =
          std::max(std::chrono::microseconds(1), std::chrono::ceil<std::chrono::microseconds>(
                                                     deadline - std::chrono::steady_clock::now()));
      const timeval limit{.tv_sec = static_cast<time_t>(left.count() / 1'000'000),
                          .tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000)};
      if (::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == -1) {
        return tl::unexpected(last_error());
      }
    }
    if (::connect(descriptor, target, sizeof *address) == 0) break;
    const std::error_code error = last_error();
    if (error.value() != EINTR) return tl::unexpected(error);
    // Interrupted: the wait goes on with what is left, and past the deadline the queue was full.
    if (std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }
  // The time-out has no effect on sends, which never wait in the system.
  return pipe;
}

Pipe::~Pipe() {
  if (handle_ != CLOSED) ::close(static_cast<int>(handle_));
}

OsResult<> Pipe::write(std::string_view bytes, Deadline deadline) {
  const int descriptor = static_cast<int>(handle_);
  while (!bytes.empty()) {
    if (auto ready = wait_until_ready(descriptor, POLLOUT, deadline); !ready) return ready;
    // Only what fits now, so that a full buffer is waited for above, within the deadline.
    const auto sent = uninterrupted([&] {
      return ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent == -1) return tl::unexpected(last_error());
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

OsResult<size_t> Pipe::read(char* buffer, size_t capacity, Deadline deadline) {
  const int descriptor = static_cast<int>(handle_);
  while (true) {
    if (auto ready = wait_until_ready(descriptor, POLLIN, deadline); !ready) {
      return tl::unexpected(ready.error());
    }
    const auto count =
        uninterrupted([&] { return ::recv(descriptor, buffer, capacity, MSG_DONTWAIT); });
    if (count == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (count == -1) return tl::unexpected(last_error());
    return static_cast<size_t>(count);
  }
}

}  // namespace zolt::platform
