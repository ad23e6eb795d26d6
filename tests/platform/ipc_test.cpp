/*
 * Runs the client side, SharedMemory and Pipe, against a server end that the helpers of peer.h
 * create in the same process. The server end is made first, then the client opens it by name, and
 * for pipes the server accepts only after that. This works on one thread because a client can
 * connect to a listening end before accept is called.
 */
#include <gmock/gmock.h>

#include <array>
#include <future>
#include <thread>

#include "peer.h"
#include "platform/pipe.h"
#include "platform/shared_memory.h"

namespace zolt::platform {
namespace {

using test::create_mapping;
using test::create_pipe_server;
using test::unique_name;

TEST(SharedMemory, SharesTheServersBytesBothWays) {
  const std::string name = unique_name("zolt.test.shm");
  constexpr size_t SIZE = 16 * 4096;
  const auto server = create_mapping(name, SIZE);
  auto opened = SharedMemory::open(name);
  ASSERT_TRUE(opened) << opened.error().code.message();
  const auto view = (*opened)->bytes();
  ASSERT_EQ(view.size(), SIZE);

  // Writes go in both directions, and the client's goes to the last byte, so the view must reach
  // the whole mapping.
  server->bytes()[100] = 'S';
  EXPECT_EQ(view[100], 'S');
  view[SIZE - 1] = 'L';
  EXPECT_TRUE((*opened)->flush());
  EXPECT_EQ(server->bytes()[SIZE - 1], 'L');
}

TEST(SharedMemory, AMissingMappingFailsToOpenAndCreatesNothing) {
  const std::string name = unique_name("zolt.test.missing");
  const auto opened = SharedMemory::open(name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().step, SharedMemory::OpenError::Step::Open);
  // Had the first attempt created the mapping, this second one would find it.
  EXPECT_FALSE(SharedMemory::open(name)) << "still missing";
}

std::string pipe_name(std::string_view stem) { return "\\\\.\\pipe\\" + unique_name(stem); }

TEST(Pipe, CarriesBytesBothWaysUntilTheServerCloses) {
  const std::string name = pipe_name("zolt.test.pipe");
  const auto server = create_pipe_server(name);
  auto pipe = Pipe::open(name);
  ASSERT_TRUE(pipe) << pipe.error().message();
  server->accept();

  ASSERT_TRUE(pipe->write("request \xE6\x97\xA5"));
  EXPECT_EQ(server->read(), "request \xE6\x97\xA5");
  server->write("reply");
  std::array<char, 64> buffer{};
  EXPECT_EQ(pipe->read(buffer.data(), buffer.size()).value(), 5U);
  EXPECT_EQ(std::string_view(buffer.data(), 5), "reply");

  server->disconnect();
  EXPECT_EQ(pipe->read(buffer.data(), buffer.size()).value(), 0U) << "the end, not an error";
  // Writing to a server that has gone is an error, and never ends the process.
  bool failed = false;
  // The first writes after the disconnect may still succeed, so the loop repeats until one fails,
  // 100 times at most.
  for (int i = 0; i < 100 && !failed; ++i) failed = !pipe->write("late");
  EXPECT_TRUE(failed);
}

TEST(Pipe, ALargeWriteArrivesWhole) {
  const std::string name = pipe_name("zolt.test.large");
  const auto server = create_pipe_server(name);
  auto pipe = Pipe::open(name);
  ASSERT_TRUE(pipe);
  server->accept();
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  // One MiB is far more than the pipe's buffers hold, so the write blocks until the server reads.
  // On this thread it would wait forever.
  auto writing = std::async(std::launch::async, [&] { return pipe->write(bytes).has_value(); });
  std::string received;
  while (received.size() < bytes.size()) {
    const std::string part = server->read();
    // An empty read means that the client has gone; without this stop the loop would never reach
    // its size.
    ASSERT_FALSE(part.empty());
    received += part;
  }
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(received, bytes);
}

TEST(Pipe, AMissingServerIsAnError) {
  const auto pipe = Pipe::open(pipe_name("zolt.test.nobody"));
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error());
}

}  // namespace
}  // namespace zolt::platform
