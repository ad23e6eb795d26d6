// The other side of what the platform layer opens: the server's mapping and pipe, made with the
// operating system's own calls, as the zolt server does.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zolt::test {

// A named mapping of `size` zero bytes, removed on destruction. The name is without prefix.
class Mapping {
 public:
  virtual ~Mapping() = default;
  virtual std::span<char> bytes() = 0;
};
std::unique_ptr<Mapping> create_mapping(std::string_view name, size_t size);

// The server end of a pipe with the full Windows name `\\.\pipe\NAME`; one client at a time.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Waits for the next client.
  virtual void accept() = 0;
  // The bytes of one read from the client; empty once it has gone.
  virtual std::string read() = 0;
  virtual void write(std::string_view bytes) = 0;
  // Drops the client.
  virtual void disconnect() = 0;
};
std::unique_ptr<PipeServer> create_pipe_server(std::string_view name);

// A process-unique name, so that runs side by side do not meet.
std::string unique_name(std::string_view stem);

}  // namespace zolt::test
