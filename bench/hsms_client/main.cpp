#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "hsms.grpc.pb.h"
#include "hsms_client/subscriptions.h"
#include "logger/log.h"
#include "platform/process.h"
#include "standin/grpc_server.h"
#include "support/goals.h"
#include "zoltiolib.h"

namespace zolt::bench {
namespace {

using grpcservice::HsmsMessage;
using standin::Method;

constexpr size_t ITEMS = 20'000;

// What one reader has taken: a count, and whether each item came in the order sent.
struct Tally {
  std::atomic<uint32_t> count = 0;
  std::atomic<bool> in_order = true;

  void take(uint32_t sequence) {
    if (sequence != count.load(std::memory_order_relaxed)) in_order = false;
    count.fetch_add(1, std::memory_order_release);
  }
  void wait_for(uint32_t total) const {
    while (count.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
};

Tally BARE;
Tally OURS;
Tally BARE_LARGE;
Tally REGISTERED;
std::atomic<bool> HOLD = false;
std::atomic<uint32_t> HELD = 0;

std::vector<std::string> numbered_items(size_t count, uint32_t first,
                                        const std::string& json_data) {
  std::vector<std::string> items;
  for (size_t i = 0; i < count; ++i) {
    HsmsMessage item;
    item.set_stream(6);
    item.set_function(first + static_cast<uint32_t>(i));
    item.set_json_data(json_data);
    item.set_message_type(1);
    items.push_back(item.SerializeAsString());
  }
  return items;
}

const std::string SMALL_DATA = R"({"CEID":1001,"RPT":[{"RPTID":1,"V":["LOT-1",42]}]})";

// Pushes a batch to the one open stream of `server` and waits until `tally` has it all.
void deliver_batch(standin::GrpcServer& server, Tally& tally, size_t count = ITEMS,
                   const std::string& json_data = SMALL_DATA) {
  const uint32_t first = tally.count.load();
  for (const std::string& item : numbered_items(count, first, json_data)) {
    server.push_raw(Method::HsmsMessages, item);
  }
  tally.wait_for(first + static_cast<uint32_t>(count));
}

double resident_mib() {
  const auto counters = platform::memory_counters();
  return counters ? static_cast<double>(counters->working_set) / (1 << 20) : 0;
}

// The floor: a server whose message stream a bare gRPC reader takes into `tally` on a thread of
// its own, until the reader goes.
class BareReader {
 public:
  explicit BareReader(Tally& tally)
      : stub_(grpcservice::HSMSBroadcastService::NewStub(grpc::CreateChannel(
            fmt::format("127.0.0.1:{}", server.port()), grpc::InsecureChannelCredentials()))),
        reader_(stub_->SubscribeMessages(&context_, {})),
        thread_([this, &tally] {
          for (HsmsMessage item; reader_->Read(&item);) tally.take(item.function());
        }) {
    if (!server.wait_for_open(Method::HsmsMessages)) std::abort();
  }
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;
  ~BareReader() {
    context_.TryCancel();
    thread_.join();
  }

  standin::GrpcServer server{0};

 private:
  std::unique_ptr<grpcservice::HSMSBroadcastService::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<HsmsMessage>> reader_;
  std::thread thread_;
};

void measure_delivery() {
  BareReader bare(BARE);
  standin::GrpcServer our_server(0);

  SetHSMSHost(fmt::format("127.0.0.1:{}", our_server.port()).c_str());
  HSMSSubscribeMessages("bench", nullptr, 0,
                        [](int64_t, const char*, uint32_t, uint32_t function, const char*, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t) { OURS.take(function); });
  if (!our_server.wait_for_open(Method::HsmsMessages)) std::abort();

  const Timing timing = compare(
      1, [&] { deliver_batch(bare.server, BARE); }, [&] { deliver_batch(our_server, OURS); }, 5);
  report("HSMS items, in order / bare gRPC reader of the same stream", timing,
         OURS.in_order && BARE.in_order ? 2.0 : 0.0);
}

// Items of 256 KiB to the registered callback with the log at WARN, where the line that shows each
// item is not written: its text, which takes longer to make than the item takes to come, is not
// made either.
void measure_filtered_item_text() {
  BareReader bare(BARE_LARGE);
  standin::GrpcServer our_server(0);

  NewLogger("bench", 0, 0, 0);
  logger::THRESHOLD = logger::Level::Warn;
  SetHSMSHost(fmt::format("127.0.0.1:{}", our_server.port()).c_str());
  SetHsmsMessageCallback([](int64_t, const char*, uint32_t, uint32_t function, const char*,
                            uint32_t, uint32_t, uint32_t, uint32_t,
                            uint32_t) { REGISTERED.take(function); });
  hsms_client::start_hsms_messages_subscription("bench-registered", {});
  if (!our_server.wait_for_open(Method::HsmsMessages)) std::abort();

  const std::string data(256 << 10, 'x');
  const Timing timing = compare(
      1, [&] { deliver_batch(bare.server, BARE_LARGE, 100, data); },
      [&] { deliver_batch(our_server, REGISTERED, 100, data); }, 5);
  report("HSMS items of 256 KiB, log at WARN / bare gRPC reader of the same stream", timing, 1.5);
  logger::THRESHOLD = logger::Level::Off;
}

// A server that sends as fast as it may, to a host that takes nothing.
void measure_slow_host() {
  standin::GrpcServer server(0);
  server.answer(Method::HsmsMessages, {.messages = {[] {
                                         HsmsMessage item;
                                         item.set_json_data(std::string(256 << 10, 'x'));
                                         return item.SerializeAsString();
                                       }()},
                                       .sends_headers = true,
                                       .stays_open = true,
                                       .repeat_every = std::chrono::milliseconds(1)});
  HOLD = true;
  SetHSMSHost(fmt::format("127.0.0.1:{}", server.port()).c_str());
  HSMSSubscribeMessages("slow", nullptr, 0,
                        [](int64_t, const char*, uint32_t, uint32_t, const char*, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t) {
                          HELD.fetch_add(1);
                          while (HOLD) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        });
  while (HELD == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = resident_mib();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report_count("MiB gained in 2 s behind a host that takes nothing (25 MB/s sent)",
               resident_mib() - before, 8);
  HOLD = false;
}

}  // namespace
}  // namespace zolt::bench

int main() {
  zolt::bench::measure_delivery();
  zolt::bench::measure_filtered_item_text();
  zolt::bench::measure_slow_host();
  std::fflush(stdout);
  // The library's threads are never joined, and one of them may be inside the host callback.
  std::quick_exit(EXIT_SUCCESS);
}
