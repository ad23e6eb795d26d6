// What the stand-in needs of the operating system. Failures to set up throw `std::runtime_error`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zolt::standin {

// The server's end of a TCP or pipe connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // The bytes of one read; none once the connection has ended.
  virtual std::string read() = 0;
  virtual void write(std::string_view bytes) = 0;
  // Ends the connection. From another thread, it wakes a blocked read or write.
  virtual void shut_down() = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Null once `shut_down` has been called, from any thread.
  virtual std::unique_ptr<Connection> accept() = 0;
  virtual void shut_down() = 0;
};

std::unique_ptr<Listener> listen_on_loopback(int port);
std::unique_ptr<Listener> listen_on_pipe(std::string_view name);

// The named shared memory, zero-filled at first. Its name goes away with the object.
class SharedMemory {
 public:
  explicit SharedMemory(size_t size = 1 << 20, std::string name = "zolt.shm");
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  std::span<char> bytes() const { return bytes_; }
  std::string read(size_t offset, size_t length) const {
    return std::string(std::string_view(bytes_.data(), bytes_.size()).substr(offset, length));
  }
  void write(size_t offset, std::string_view data) {
    data.copy(bytes_.subspan(offset, data.size()).data(), data.size());
  }

 private:
  std::string name_;
  std::span<char> bytes_;
  void* handle_ = nullptr;  // Windows only: it keeps the mapping's name alive.
};

}  // namespace zolt::standin
