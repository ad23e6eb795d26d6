#include "platform/pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/posix/pipe_address.h"
#include "platform/posix/system_call.h"
#include "platform/process.h"

namespace zolt::platform {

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

OsResult<Pipe> Pipe::open(std::string_view name) {
  const auto address = pipe_address(name);
  if (!address) return tl::unexpected(address.error());
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor == -1) return tl::unexpected(last_error());
  Pipe pipe(descriptor);
  const auto* target = reinterpret_cast<const sockaddr*>(&*address);
  if (uninterrupted([&] { return ::connect(descriptor, target, sizeof *address); }) == -1) {
    return tl::unexpected(last_error());
  }
  return pipe;
}

Pipe::~Pipe() {
  if (handle_ != CLOSED) ::close(static_cast<int>(handle_));
}

OsResult<> Pipe::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = uninterrupted([&] {
      return ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
    if (sent == -1) return tl::unexpected(last_error());
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

OsResult<size_t> Pipe::read(char* buffer, size_t capacity) {
  const auto count =
      uninterrupted([&] { return ::recv(static_cast<int>(handle_), buffer, capacity, 0); });
  if (count == -1) return tl::unexpected(last_error());
  return static_cast<size_t>(count);
}

}  // namespace zolt::platform
