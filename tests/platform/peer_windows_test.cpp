/*
 * Makes the Windows server ends for the pipe and shared memory tests from a named file mapping and
 * a named pipe. A pipe instance is always created before it is needed, in the constructor and
 * after each disconnect, so that a client can open it ahead of accept. Failed setup steps throw
 * with the number from GetLastError. The file also wraps free for the test program.
 */
#include <windows.h>

#include <malloc.h>
#include <process.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "peer.h"
#include "platform/windows/wide.h"

extern "C" void __real_free(void* block);
// Works with the linker's --wrap=free. _msize gives the size of the heap block, so all of it is
// overwritten before the real free gets it.
extern "C" void __wrap_free(void* block) {
  if (block != nullptr) std::memset(block, 0xDD, _msize(block));
  __real_free(block);
}

namespace zolt::test {
namespace {

void check(bool done, const char* what) {
  // The inner parentheses build a std::string first, since two plain character pointers cannot be
  // added.
  if (!done) throw std::runtime_error(what + (": Windows error " + std::to_string(GetLastError())));
}

std::wstring wide(std::string_view text) { return platform::to_wide(text).value(); }

class WindowsMapping : public Mapping {
 public:
  WindowsMapping(std::string_view name, size_t size) {
    // INVALID_HANDLE_VALUE asks for memory backed by the paging file instead of a file on disk.
    // The size is passed in two halves: 65536 gives 0 for the high one and 65536 for the low one.
    mapping_ = CreateFileMappingW(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(uint64_t{size} >> 32),
        static_cast<DWORD>(size), wide("Local\\" + std::string(name)).c_str());
    check(mapping_ != nullptr, "CreateFileMappingW");
    void* view = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size);
    check(view != nullptr, "MapViewOfFile");
    bytes_ = {static_cast<char*>(view), size};
  }
  // No name has to be removed: the system drops the mapping with its last view and handle.
  ~WindowsMapping() override {
    UnmapViewOfFile(bytes_.data());
    CloseHandle(mapping_);
  }
  std::span<char> bytes() override { return bytes_; }

 private:
  HANDLE mapping_;
  std::span<char> bytes_;
};

class NamedPipeServer : public PipeServer {
 public:
  explicit NamedPipeServer(std::string_view name) : name_(wide(name)) { listen(); }
  ~NamedPipeServer() override { CloseHandle(pipe_); }

  void accept() override {
    // A client that opened the pipe before this call makes ConnectNamedPipe fail with
    // ERROR_PIPE_CONNECTED, which here means that it is already connected.
    check(ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED,
          "ConnectNamedPipe");
  }
  std::string read() override {
    std::array<char, 4096> buffer;
    DWORD count = 0;
    // A read fails once the client has gone, and a count of 0 turns that into the empty string
    // that callers expect.
    if (!ReadFile(pipe_, buffer.data(), buffer.size(), &count, nullptr)) count = 0;
    return {buffer.data(), count};
  }
  void write(std::string_view bytes) override {
    DWORD written = 0;
    check(WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size(),
          "WriteFile");
  }
  // Disconnecting discards what the client has not read yet, so a test must read a reply before it
  // calls this. The new instance lets the next client connect.
  void disconnect() override {
    DisconnectNamedPipe(pipe_);
    CloseHandle(pipe_);
    listen();
  }

 private:
  // A fresh instance, which a client may open before `accept` is called.
  void listen() {
    pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    check(pipe_ != INVALID_HANDLE_VALUE, "CreateNamedPipeW");
  }

  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<Mapping> create_mapping(std::string_view name, size_t size) {
  return std::make_unique<WindowsMapping>(name, size);
}

std::unique_ptr<PipeServer> create_pipe_server(std::string_view name) {
  return std::make_unique<NamedPipeServer>(name);
}

std::string unique_name(std::string_view stem) {
  return std::string(stem) + "." + std::to_string(GetCurrentProcessId());
}

}  // namespace zolt::test
