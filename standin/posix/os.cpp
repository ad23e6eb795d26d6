#include "standin/os.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "base/scope_exit.h"
#include "platform/posix/pipe_address.h"
#include "platform/posix/system_call.h"

namespace zolt::standin {
namespace {

using platform::uninterrupted;

int check(int result, const char* what) {
  if (result == -1) throw std::system_error(platform::last_error(), what);
  return result;
}

class SocketConnection : public Connection {
 public:
  explicit SocketConnection(int socket) : socket_(socket) {}
  ~SocketConnection() override { ::close(socket_); }

  std::string read() override {
    std::array<char, 65536> buffer;
    const auto count =
        uninterrupted([&] { return ::recv(socket_, buffer.data(), buffer.size(), 0); });
    return {buffer.data(), count > 0 ? static_cast<size_t>(count) : 0};
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const auto sent =
          uninterrupted([&] { return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
      if (sent == -1) return;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }
  void shut_down() override { ::shutdown(socket_, SHUT_RDWR); }

 private:
  int socket_;
};

class SocketListener : public Listener {
 public:
  // `file` is that of a Unix socket, to be removed at the end.
  template <class Address>
  SocketListener(int family, const Address& address, std::string file = "")
      : socket_(check(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket")),
        file_(std::move(file)) {
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    check(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), "bind");
    check(::listen(socket_, SOMAXCONN), "listen");
  }
  ~SocketListener() override {
    ::close(socket_);
    if (!file_.empty()) ::unlink(file_.c_str());
  }

  std::unique_ptr<Connection> accept() override {
    const int peer =
        uninterrupted([&] { return ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC); });
    return peer == -1 ? nullptr : std::make_unique<SocketConnection>(peer);
  }
  void shut_down() override { ::shutdown(socket_, SHUT_RDWR); }

 private:
  int socket_;
  std::string file_;
};

}  // namespace

std::unique_ptr<Listener> listen_on_loopback(int port) {
  const sockaddr_in address{.sin_family = AF_INET,
                            .sin_port = htons(static_cast<uint16_t>(port)),
                            .sin_addr = {htonl(INADDR_LOOPBACK)}};
  return std::make_unique<SocketListener>(AF_INET, address);
}

std::unique_ptr<Listener> listen_on_pipe(std::string_view name) {
  const auto address = platform::pipe_address(name);
  if (!address) throw std::system_error(address.error(), "pipe address");
  ::unlink(address->sun_path);  // a killed server leaves it behind
  return std::make_unique<SocketListener>(AF_UNIX, *address, address->sun_path);
}

SharedMemory::SharedMemory(size_t size, std::string name) : name_("/" + std::move(name)) {
  ::shm_unlink(name_.c_str());
  const int file = check(::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), "shm_open");
  const ScopeExit close_file([&] { ::close(file); });
  check(::ftruncate(file, static_cast<off_t>(size)), "ftruncate");
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  if (view == MAP_FAILED) throw std::system_error(platform::last_error(), "mmap");
  bytes_ = {static_cast<char*>(view), size};
}

SharedMemory::~SharedMemory() {
  ::munmap(bytes_.data(), bytes_.size());
  ::shm_unlink(name_.c_str());
}

}  // namespace zolt::standin
