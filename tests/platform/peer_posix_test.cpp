/*
 * Makes the POSIX server ends for the pipe and shared memory tests: a shared memory object, and a
 * Unix socket that plays the named pipe. Callers get them through the interfaces of peer.h, and a
 * failed setup step throws. The file also wraps free for the whole test program.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "peer.h"
#include "platform/posix/pipe_address.h"

extern "C" void __real_free(void* block);
// Goes with the linker's --wrap=free, which sends calls of free here and binds __real_free to the
// real one. Freed memory is overwritten first, so a read after the free meets 0xDD bytes and not
// the old contents.
extern "C" void __wrap_free(void* block) {
  if (block != nullptr) std::memset(block, 0xDD, malloc_usable_size(block));
  __real_free(block);
}

namespace zolt::test {
namespace {

void check(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

class PosixMapping : public Mapping {
 public:
  PosixMapping(std::string_view name, size_t size) : name_("/" + std::string(name)) {
    // O_EXCL makes a name that already exists a failure, so a test never shares an object left by
    // something else.
    const int file = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    check(file != -1, "shm_open");
    // A new object has length zero; this gives it its size, filled with zeros. Touching mapped
    // pages beyond the object's end would raise SIGBUS.
    check(::ftruncate(file, static_cast<off_t>(size)) == 0, "ftruncate");
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    ::close(file);
    check(view != MAP_FAILED, "mmap");
    bytes_ = {static_cast<char*>(view), size};
  }
  ~PosixMapping() override {
    ::munmap(bytes_.data(), bytes_.size());
    ::shm_unlink(name_.c_str());
  }
  std::span<char> bytes() override { return bytes_; }

 private:
  std::string name_;
  std::span<char> bytes_;
};

class SocketPipeServer : public PipeServer {
 public:
  explicit SocketPipeServer(std::string_view name) {
    const auto address = platform::pipe_address(name);
    check(address.has_value(), "pipe address");
    // The path is kept because a socket's file outlives its descriptor: bind fails while one
    // exists, so it is removed before bind and again on destruction.
    path_ = address->sun_path;
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ != -1, "socket");
    check(::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0,
          "bind");
    // From here on a client can connect and wait in the queue, even before accept is called.
    check(::listen(listener_, 4) == 0, "listen");
  }
  ~SocketPipeServer() override {
    disconnect();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  void accept() override {
    disconnect();
    client_ = ::accept(listener_, nullptr, nullptr);
    check(client_ != -1, "accept");
  }
  std::string read() override {
    std::array<char, 4096> buffer;
    const auto count = ::recv(client_, buffer.data(), buffer.size(), 0);
    // Both a closed connection (0) and an error (-1) become an empty string.
    return {buffer.data(), count > 0 ? static_cast<size_t>(count) : 0};
  }
  void write(std::string_view bytes) override {
    // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE that would end
    // the tests. A partial send counts as a failure too.
    check(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(bytes.size()),
          "send");
  }
  void disconnect() override {
    if (client_ != -1) ::close(client_);
    // -1 marks that no client is there, so accept and the destructor can call this at any time
    // without closing a descriptor twice.
    client_ = -1;
  }

 private:
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
};

}  // namespace

std::unique_ptr<Mapping> create_mapping(std::string_view name, size_t size) {
  return std::make_unique<PosixMapping>(name, size);
}

std::unique_ptr<PipeServer> create_pipe_server(std::string_view name) {
  return std::make_unique<SocketPipeServer>(name);
}

std::string unique_name(std::string_view stem) {
  return std::string(stem) + "." + std::to_string(::getpid());
}

}  // namespace zolt::test
