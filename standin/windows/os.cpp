#include "standin/os.h"

#include <windows.h>
#include <winsock2.h>

#include <array>
#include <atomic>
#include <cstring>
#include <system_error>

#include "platform/windows/wide.h"

namespace zolt::standin {
namespace {

[[noreturn]] void fail(const char* what, int code = static_cast<int>(GetLastError())) {
  throw std::system_error(code, std::system_category(), what);
}

void start_winsock() {
  static const bool started = [] {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) fail("WSAStartup");
    return true;
  }();
  (void)started;
}

class SocketConnection : public Connection {
 public:
  explicit SocketConnection(SOCKET socket) : socket_(socket) {}
  ~SocketConnection() override { closesocket(socket_); }

  std::string read() override {
    std::array<char, 65536> buffer;
    const int count = ::recv(socket_, buffer.data(), static_cast<int>(buffer.size()), 0);
    return {buffer.data(), count > 0 ? static_cast<size_t>(count) : 0};
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int sent = ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }
  void shut_down() override {
    ::shutdown(socket_, SD_BOTH);
    // A blocked receive is an I/O of the system's; this ends it.
    CancelIoEx(reinterpret_cast<HANDLE>(socket_), nullptr);
  }

 private:
  SOCKET socket_;
};

class SocketListener : public Listener {
 public:
  explicit SocketListener(int port) {
    start_winsock();
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) fail("socket", WSAGetLastError());
    // Another program that holds the port makes this fail, as on Linux.
    const BOOL exclusive = TRUE;
    ::setsockopt(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      fail("bind", WSAGetLastError());
    }
    if (::listen(socket_, SOMAXCONN) != 0) fail("listen", WSAGetLastError());
  }
  ~SocketListener() override { shut_down(); }

  std::unique_ptr<Connection> accept() override {
    const SOCKET peer = ::accept(socket_, nullptr, nullptr);
    if (peer == INVALID_SOCKET) return nullptr;
    return std::make_unique<SocketConnection>(peer);
  }
  // Closing the socket is what ends a blocked accept.
  void shut_down() override {
    if (!closed_.exchange(true)) closesocket(socket_);
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::atomic<bool> closed_{false};
};

// Waits for an overlapped transfer on `handle`, or for `stop`, which cancels it. The count of
// bytes, or nothing when it failed or was stopped.
std::optional<DWORD> finish(HANDLE handle, OVERLAPPED& operation, BOOL started, HANDLE stop) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  const std::array events{operation.hEvent, stop};
  if (WaitForMultipleObjects(2, events.data(), FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(handle, &operation);
  }
  DWORD count = 0;
  if (!GetOverlappedResult(handle, &operation, &count, TRUE)) return std::nullopt;
  return count;
}

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (handle_ == nullptr) fail("CreateEventW");
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { CloseHandle(handle_); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class PipeConnection : public Connection {
 public:
  explicit PipeConnection(HANDLE pipe) : pipe_(pipe) {}
  ~PipeConnection() override {
    DisconnectNamedPipe(pipe_);
    CloseHandle(pipe_);
  }

  std::string read() override {
    std::array<char, 65536> buffer;
    const auto count = transfer([&](OVERLAPPED& operation) {
      return ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &operation);
    });
    return {buffer.data(), count.value_or(0)};
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const auto count = transfer([&](OVERLAPPED& operation) {
        return WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                         &operation);
      });
      if (!count || *count == 0) return;
      bytes.remove_prefix(*count);
    }
  }
  void shut_down() override { SetEvent(stop_.get()); }

 private:
  // One overlapped read or write, which `shut_down` cancels.
  template <class Start>
  std::optional<DWORD> transfer(Start start) {
    const Event done;
    OVERLAPPED operation{};
    operation.hEvent = done.get();
    const BOOL started = start(operation);
    return finish(pipe_, operation, started, stop_.get());
  }

  HANDLE pipe_;
  Event stop_;
};

class PipeListener : public Listener {
 public:
  explicit PipeListener(std::string_view name) : name_(platform::to_wide(name).value()) {
    next_ = open_instance();
  }
  ~PipeListener() override { CloseHandle(next_); }

  std::unique_ptr<Connection> accept() override {
    const Event done;
    OVERLAPPED operation{};
    operation.hEvent = done.get();
    const BOOL started = ConnectNamedPipe(next_, &operation);
    // A client that came before the call is connected already, or has come and gone
    // (ERROR_NO_DATA), which the connection's first read then tells. Either is handed on: the
    // instance of one that has gone stays taken until then, and no later client could connect.
    const DWORD early = started ? 0 : GetLastError();
    if (!started && early != ERROR_PIPE_CONNECTED && early != ERROR_NO_DATA) {
      if (!finish(next_, operation, FALSE, stop_.get())) return nullptr;
    }
    if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return nullptr;
    // The next instance listens before this one is handed on, so that no client finds none.
    auto connection = std::make_unique<PipeConnection>(next_);
    next_ = open_instance();
    return connection;
  }
  void shut_down() override { SetEvent(stop_.get()); }

 private:
  HANDLE open_instance() {
    const HANDLE pipe = CreateNamedPipeW(
        name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) fail("CreateNamedPipeW");
    return pipe;
  }

  std::wstring name_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
  Event stop_;
};

}  // namespace

std::unique_ptr<Listener> listen_on_loopback(int port) {
  return std::make_unique<SocketListener>(port);
}

std::unique_ptr<Listener> listen_on_pipe(std::string_view name) {
  return std::make_unique<PipeListener>(name);
}

SharedMemory::SharedMemory(size_t size, std::string name) : name_("Local\\" + std::move(name)) {
  const HANDLE mapping = CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(uint64_t{size} >> 32),
      static_cast<DWORD>(size), platform::to_wide(name_).value().c_str());
  if (mapping == nullptr) fail("CreateFileMappingW");
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    const auto code = static_cast<int>(GetLastError());
    CloseHandle(mapping);
    fail("MapViewOfFile", code);
  }
  handle_ = mapping;
  bytes_ = {static_cast<char*>(view), size};
  // A mapping of another stand-in in this session may still be there.
  std::memset(view, 0, size);
}

SharedMemory::~SharedMemory() {
  UnmapViewOfFile(bytes_.data());
  CloseHandle(handle_);
}

}  // namespace zolt::standin
