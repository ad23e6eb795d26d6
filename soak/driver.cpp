// The soak's driver: runs the server and the hosts as processes of their own, does harm to them by
// a schedule drawn from the seed, and checks what must hold afterwards. It calls no export.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak/soak.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The heartbeat's promise: "Shutdown" 3 to 3.5 s after the last beat, read every 500 ms.
constexpr int64_t SHUTDOWN_EARLIEST_NS = 3'000'000'000;
constexpr int64_t SHUTDOWN_LATEST_NS = 3'500'000'000;
constexpr int64_t LOST_AFTER_NS = 3'000'000'000;
// Readings between the last beat and "Shutdown": the first without a beat, and six more.
constexpr int64_t READINGS_AFTER_TIMER = 6;
// How long anything may take once the server answers again before it counts as a hang.
constexpr auto HANG = 60s;

std::atomic<int> FAULTS{0};

template <class... Args>
void fault(fmt::format_string<Args...> format, Args&&... args) {
  ++FAULTS;
  say("FAULT {}", fmt::format(format, std::forward<Args>(args)...));
}

// A child process whose standard input the driver writes and whose lines it reads.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::string name) : name_(std::move(name)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (input_ >= 0) ::close(input_);
    kill_now();
    reap();
    reader_.join();
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) < 0) return;
  }
  void close_input() {
    ::close(input_);
    input_ = -1;
  }
  void kill_now() {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  // The exit status as waitpid gives it.
  int reap() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }
  bool ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
  }
  // Whether the process has closed its output, as it does when it ends, in time.
  bool wait_end(Clock::duration patience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return ended_; });
  }
  size_t line_count() const {
    const std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The first line from `from` on that begins with `prefix`, and its index.
  std::optional<std::pair<size_t, std::string>> wait_line(const std::string& prefix, size_t from,
                                                          Clock::duration patience) const {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<size_t, std::string>> found;
    changed_.wait_for(lock, patience, [&] {
      for (; from < lines_.size(); ++from) {
        if (lines_[from].starts_with(prefix)) {
          found = {from, lines_[from]};
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::vector<std::string> lines(size_t from, size_t to = SIZE_MAX) const {
    const std::lock_guard lock(mutex_);
    to = std::min(to, lines_.size());
    return from < to ? std::vector(lines_.begin() + from, lines_.begin() + to)
                     : std::vector<std::string>{};
  }
  const std::string& name() const { return name_; }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<size_t>(got));
      const std::lock_guard lock(mutex_);
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        if (lines_.back().starts_with("FAULT") || lines_.back().starts_with("hang")) {
          fault("{}: {}", name_, lines_.back());
        }
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    ::close(fd);
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::string name_;
  pid_t pid_;
  int input_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

std::string describe(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("exit {}", WEXITSTATUS(status));
}

bool was_killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// A process that the soak kills must not have ended before: a sanitizer's report, for one, ends
// it with a code of its own.
void check_killed(const Child& child, int status) {
  if (!was_killed(status))
    fault("the {} ended with {} before it was killed", child.name(), describe(status));
}

// The server process, which is killed and started again.
class Server {
 public:
  explicit Server(std::string program) : program_(std::move(program)) { start(); }

  void start() {
    const std::lock_guard lock(mutex_);
    child_ = std::make_unique<Child>(std::vector{program_}, "server");
    if (!child_->wait_line("ready", 0, 30s)) fault("the server did not start");
  }
  // Returns the time of the kill.
  int64_t kill() {
    const std::lock_guard lock(mutex_);
    const int64_t at = monotonic_ns();
    child_->kill_now();
    check_killed(*child_, child_->reap());
    return at;
  }
  bool up() const {
    const std::lock_guard lock(mutex_);
    return !child_->ended();
  }
  // The lines of the answer, the last being "done NS"; empty when the server is down.
  std::vector<std::string> command(const std::string& line, Clock::duration patience = HANG) {
    const std::lock_guard lock(mutex_);
    const size_t from = child_->line_count();
    child_->send(line);
    const auto done = child_->wait_line("done", from, patience);
    if (!done) {
      if (!child_->ended()) fault("the server did not answer \"{}\"", line);
      return {};
    }
    return child_->lines(from, done->first + 1);
  }
  // The number after `prefix` in the answer to `line`, if one came.
  std::optional<int64_t> command_number(const std::string& line, const std::string& prefix) {
    for (const auto& answer : command(line)) {
      if (answer.starts_with(prefix)) return std::stoll(answer.substr(prefix.size()));
    }
    return std::nullopt;
  }
  size_t beating() {
    for (const auto& line : command("beating", 10s)) {
      if (line.starts_with("beating ")) return std::stoul(line.substr(8));
    }
    return 0;
  }
  void end() {
    const std::lock_guard lock(mutex_);
    child_->close_input();
    if (const int status = child_->reap(); status != 0) {
      fault("the server ended with {}", describe(status));
    }
  }

 private:
  std::string program_;
  mutable std::mutex mutex_;
  std::unique_ptr<Child> child_;
};

struct Resources {
  long rss_kib = 0, threads = 0, fds = 0;
  std::string line;
};

std::optional<Resources> parse_resources(const std::string& line) {
  Resources found{.line = line};
  const auto number = [&](const char* key) -> long {
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stol(line.substr(at + std::strlen(key)));
  };
  found.rss_kib = number("rss_kib=");
  found.threads = number("threads=");
  found.fds = number("fds=");
  if (found.rss_kib < 0 || found.threads < 0 || found.fds < 0) return std::nullopt;
  return found;
}

std::set<std::string> quoted_texts(const std::string& json) {
  std::set<std::string> texts;
  for (size_t at = 0; (at = json.find('"', at)) != std::string::npos;) {
    const size_t end = json.find('"', at + 1);
    if (end == std::string::npos) break;
    texts.insert(json.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return texts;
}

class Soak {
 public:
  Soak(double seconds, uint64_t seed, const std::string& programs, std::string only)
      : only_(std::move(only)),
        random_(seed),
        seed_(seed),
        seconds_(seconds),
        self_(programs + "/zolt_soak"),
        server_(programs + "/soak_server") {}

  int run() {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds_));
    host_ = std::make_unique<Child>(std::vector<std::string>{self_, "host", std::to_string(seed_)},
                                    "host");
    if (!host_->wait_line("status Synchronized", 0, HANG)) fault("the host never synchronised");
    std::thread feeder([this] { feed(); });

    // The first tenth warms caches and pools up. The level is the most that the host holds
    // between episodes of the next four tenths: one reading alone may come just after the server
    // was killed, before the host has connected again, and then any later one looks grown.
    const auto warm_from = Clock::now() + (deadline - Clock::now()) / 10;
    const auto warm_until = Clock::now() + (deadline - Clock::now()) / 2;
    while (Clock::now() < deadline) {
      if (const auto now = Clock::now(); now >= warm_from && (now < warm_until || !warm_)) {
        note_level(host_resources("now"));
      }
      episode();
      recover();
    }
    if (!warm_) note_level(host_resources("now"));
    finish();
    feeding_ = false;
    feeder.join();
    server_.end();
    // The home is a file system that ends with the soak: keep what it says of a fault.
    if (const char* keep = std::getenv("SOAK_KEEP"); keep != nullptr && FAULTS > 0) {
      if (std::system(fmt::format("cp -r '{}/AppData' '{}'", home(), keep).c_str()) == 0) {
        say("the logs are kept in {}", keep);
      }
    }
    say("soak seed={} seconds={:.0f} episodes={} faults={}", seed_, seconds_, episodes_, FAULTS);
    for (const auto& [kind, count] : kinds_) say("  {} {}", kind, count);
    return FAULTS == 0 ? 0 : 1;
  }

 private:
  int pick(int below) { return static_cast<int>(random_() % static_cast<uint64_t>(below)); }
  Clock::duration between(int low_ms, int high_ms) {
    return std::chrono::milliseconds(low_ms + pick(high_ms - low_ms + 1));
  }

  // Values, notifications and HSMS items stream in all the while.
  void feed() {
    while (feeding_) {
      if (server_.up()) {
        server_.command("notify 50001 4", 30s);
        server_.command("hsms 3", 30s);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  void note_level(const std::optional<Resources>& now) {
    if (!now) return;
    if (!warm_) warm_ = now;
    warm_->rss_kib = std::max(warm_->rss_kib, now->rss_kib);
    warm_->threads = std::max(warm_->threads, now->threads);
    warm_->fds = std::max(warm_->fds, now->fds);
  }

  std::optional<Resources> host_resources(const std::string& which, size_t from = SIZE_MAX) {
    if (from == SIZE_MAX) from = host_->line_count();
    if (which == "now") host_->send("resources");
    const auto line = host_->wait_line("resources " + which, from, HANG);
    if (!line) {
      fault("the host did not report its resources");
      return std::nullopt;
    }
    say("host {}", line->second);
    return parse_resources(line->second);
  }

  void episode() {
    ++episodes_;
    static const std::vector<std::pair<const char*, int>> KINDS = {
        {"kill", 3},    {"silence", 3},   {"refuse", 2},  {"garbage", 2},
        {"durable", 3}, {"disk-full", 1}, {"restart", 1}, {"calm", 2}};
    int total = 0;
    for (const auto& kind : KINDS) total += kind.second;
    int left = pick(total);
    std::string kind = KINDS.back().first;
    for (const auto& [name, weight] : KINDS) {
      if (left < weight) {
        kind = name;
        break;
      }
      left -= weight;
    }
    if (!only_.empty()) kind = only_;
    ++kinds_[kind];
    say("episode {} {}", episodes_, kind);
    if (kind == "kill") {
      const bool long_loss = pick(2) == 0;
      const size_t from = host_->line_count();
      const int64_t at = server_.kill();
      std::this_thread::sleep_for(long_loss ? between(3700, 6000) : between(200, 2000));
      // A beat stream that cannot start says "Shutdown" at once, so only the latest time holds.
      check_shutdown(from, at, long_loss, false, std::nullopt);
      server_.start();
    } else if (kind == "silence") {
      const size_t from = host_->line_count();
      const int64_t at = monotonic_ns();
      const auto last_beat = server_.command_number("silence", "beat ");
      std::this_thread::sleep_for(between(3700, 6000));
      check_shutdown(from, at, true, true, last_beat.value_or(0) > 0 ? last_beat : std::nullopt);
      server_.command("usual");
    } else if (kind == "refuse" || kind == "garbage") {
      server_.command(kind);
      std::this_thread::sleep_for(between(500, 4000));
      server_.command("usual");
    } else if (kind == "durable") {
      durable_round(false);
    } else if (kind == "disk-full") {
      durable_round(true);
    } else if (kind == "restart") {
      restart_host();
    } else {
      std::this_thread::sleep_for(between(500, 2000));
    }
  }

  // The last beat that the host's library received lies after the server's last beat and before
  // the host's line for the end of the stream, so "Shutdown" must be no sooner than 3 s after the
  // one, when it is known, and no later than 3.5 s after the other. The 3.5 s presume readings
  // that come on time; on a loaded machine they come late, and the six from the watchdog's first
  // empty reading to "Shutdown" show how late: the average is allowed to each of the seven
  // readings that the promise spans.
  void check_shutdown(size_t from, int64_t cut_at, bool must_come, bool silent,
                      std::optional<int64_t> last_beat_sent) {
    const auto line = host_->wait_line("status Shutdown", from, must_come ? 5s : 0s);
    if (!line) {
      if (must_come) fault("no \"Shutdown\" within 5 s of losing the server");
      return;
    }
    const auto time_of = [](const std::string& text) {
      return std::stoll(text.substr(text.rfind(' ') + 1));
    };
    const int64_t shutdown = time_of(line->second);
    std::optional<int64_t> stream_end, timer;
    for (const auto& text : host_->lines(from, line->first)) {
      if (text.starts_with("cleared ")) {
        stream_end = time_of(text);
        timer.reset();
      }
      if (text.starts_with("timer ")) timer = time_of(text);
    }
    const int64_t late =
        timer ? std::max<int64_t>(0, shutdown - *timer - LOST_AFTER_NS) : int64_t{0};
    const int64_t allowed =
        SHUTDOWN_LATEST_NS + late * (READINGS_AFTER_TIMER + 1) / READINGS_AFTER_TIMER;
    const int64_t after_end = shutdown - stream_end.value_or(cut_at);
    (silent ? silent_after_ns_ : killed_after_ns_).push_back(after_end);
    if (after_end > allowed) {
      fault(
          "\"Shutdown\" came {:.3f} s after the beat stream ended, {:.3f} s late readings allowed",
          after_end / 1e9, (allowed - SHUTDOWN_LATEST_NS) / 1e9);
    }
    if (last_beat_sent) after_beat_ns_.push_back(shutdown - *last_beat_sent);
    if (last_beat_sent && shutdown - *last_beat_sent < SHUTDOWN_EARLIEST_NS) {
      fault("\"Shutdown\" came {:.3f} s after the server's last beat",
            (shutdown - *last_beat_sent) / 1e9);
    }
  }

  void restart_host() {
    const size_t from = host_->line_count();
    host_->send("restart");
    if (!host_->wait_line("restarted", from, HANG)) fault("the host's restart hung");
    if (!host_->wait_line("status Synchronized", from, HANG)) {
      fault("no \"Synchronized\" after a restart");
    }
  }

  // Once the server answers again, the heartbeat must find it; a host that has lost its
  // synchronisation starts over, as hosts do.
  void recover() {
    server_.command("usual");
    const auto deadline = Clock::now() + 10s;
    while (server_.beating() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (server_.beating() == 0) {
      restart_host();
      const auto again = Clock::now() + HANG;
      while (server_.beating() == 0 && Clock::now() < again) std::this_thread::sleep_for(50ms);
      if (server_.beating() == 0) fault("no heartbeat after a restart");
    }
    // Beats are coming. Once the watchdog has seen one after the last loss it declared, or a new
    // watchdog has started, the next loss is a loss of its own.
    size_t last_loss = SIZE_MAX;
    for (size_t at = 0; auto line = host_->wait_line("lost ", at, 0s);) {
      last_loss = line->first;
      at = line->first + 1;
    }
    if (last_loss != SIZE_MAX && !host_->wait_line("restored", last_loss, 15s)) {
      fault("the heartbeat did not see the server again");
    }
    std::this_thread::sleep_for(100ms);
  }

  // A host that signs users up and pushes definitions is killed in the middle, and everything it
  // was told had succeeded must be there when the files are opened again.
  void durable_round(bool disk_full) {
    const std::string filler = home() + "/filler";
    Child durable({self_, "durable", std::to_string(seed_ * 1000 + episodes_)}, "durable");
    if (!durable.wait_line("durable running", 0, HANG)) fault("the durable host did not start");
    std::this_thread::sleep_for(between(300, 2000));
    if (disk_full) {
      // Writes fail from here on, in the middle of a commit as likely as not.
      fill_disk(filler);
      std::this_thread::sleep_for(between(300, 2000));
    }
    durable.kill_now();
    check_killed(durable, durable.reap());
    if (disk_full) ::unlink(filler.c_str());

    std::set<std::string> users, definitions;
    for (const auto& line : durable.lines(0)) {
      if (line.starts_with("user ")) users.insert(line.substr(5));
      if (line.starts_with("def ")) definitions.insert(line.substr(4));
    }
    acknowledged_ += users.size() + definitions.size();
    Child verify({self_, "verify"}, "verify");
    const auto listed = verify.wait_line("users ", 0, HANG);
    if (!listed) {
      fault("the verifying host listed no users: {}", describe(verify.reap()));
      return;
    }
    if (!verify.wait_end(HANG)) {
      fault("the verifying host did not end");
    } else if (const int status = verify.reap(); status != 0) {
      fault("the verifying host ended with {}", describe(status));
    }
    const auto present = quoted_texts(listed->second);
    for (const auto& user : users) {
      if (!present.contains(user)) fault("user {} was acknowledged and is lost", user);
    }
    std::set<std::string> pages;
    for (const auto& line :
         server_.command("pages " + home() + "/AppData/Local/zolt/DB/durable/durable.db")) {
      if (line.starts_with("page ")) pages.insert(line.substr(5));
      if (line.starts_with("error ") && !definitions.empty()) fault("pages: {}", line);
    }
    for (const auto& definition : definitions) {
      if (!pages.contains(definition))
        fault("definition {} was acknowledged and is lost", definition);
    }
    say("durable{} users={} definitions={} kept", disk_full ? " with a full disk" : "",
        users.size(), definitions.size());
  }

  void fill_disk(const std::string& filler) {
    const int file = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return;
    const std::string block(1 << 20, 'x');
    size_t written = 0;
    for (ssize_t got; (got = ::write(file, block.data(), block.size())) > 0;) written += got;
    // The last few bytes too.
    for (ssize_t got; (got = ::write(file, block.data(), 512)) > 0;) written += got;
    ::close(file);
    say("disk filled with {} MiB", written >> 20);
  }

  void finish() {
    server_.command("usual");
    recover();
    // The host's flows change a while longer with the server up, so that the server's last word
    // on each is one that the library sent while nothing was lost.
    host_->send("server up");
    std::this_thread::sleep_for(2s);
    const size_t from = host_->line_count();
    host_->send("quiesce");
    if (!host_->wait_line("quiesced", from, 2 * HANG)) {
      fault("the host did not come to rest");
      return;
    }
    // What the host holds of each flow, and what the server heard last.
    std::map<std::string, std::string> finals;
    static const char* const NAMES[] = {"idle",     "initialization", "executing", "stopped",
                                        "canceled", "failed",         "success"};
    for (const auto& line : host_->lines(from)) {
      if (!line.starts_with("final ")) continue;
      std::istringstream words(line.substr(6));
      std::string flow;
      int code = 0;
      words >> flow >> code;
      finals[flow] = code >= 0 && code < 7 ? NAMES[code] : "unknown";
    }
    std::map<std::string, std::string> heard;
    for (auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(100ms)) {
      heard.clear();
      for (const auto& line : server_.command("flows")) {
        std::istringstream words(line);
        std::string word, flow, status;
        if (words >> word >> flow >> status && word == "flow") heard[flow] = status;
      }
      bool same = true;
      for (const auto& [flow, status] : finals) same = same && heard[flow] == status;
      if (same || Clock::now() > deadline) break;
    }
    for (const auto& [flow, status] : finals) {
      if (heard[flow] != status) {
        fault("flow {} is {} but the server's last word is {}", flow, status,
              heard[flow].empty() ? "none" : heard[flow]);
      }
    }
    const auto end = host_resources("end", from);
    if (warm_ && end) {
      say("resources warm rss_kib={} threads={} fds={}; end rss_kib={} threads={} fds={}",
          warm_->rss_kib, warm_->threads, warm_->fds, end->rss_kib, end->threads, end->fds);
      if (end->threads > warm_->threads + 16) fault("threads grew");
      if (end->fds > warm_->fds * 5 / 4 + 32) fault("descriptors grew");
      if (end->rss_kib > warm_->rss_kib * 3 / 2 + 64 * 1024) fault("memory grew");
    }
    const auto tell = [](const char* what, const char* since, std::vector<int64_t> times) {
      if (times.empty()) return;
      std::ranges::sort(times);
      say("\"Shutdown\" after the server {}: {} times, {:.3f} to {:.3f} s after {}", what,
          times.size(), times.front() / 1e9, times.back() / 1e9, since);
    };
    tell("fell silent", "its last beat", after_beat_ns_);
    tell("fell silent", "the stream ended", silent_after_ns_);
    tell("was killed", "the stream ended", killed_after_ns_);
    say("acknowledged and found again: {}", acknowledged_);
    host_->send("exit");
    const int status = host_->reap();
    if (status != 0) fault("the host ended with {}", describe(status));
  }

  std::string only_;  // the one kind of episode, when given
  std::mt19937_64 random_;
  uint64_t seed_;
  double seconds_;
  std::string self_;
  Server server_;
  std::unique_ptr<Child> host_;
  std::atomic<bool> feeding_{true};
  std::optional<Resources> warm_;
  std::vector<int64_t> after_beat_ns_;
  std::vector<int64_t> silent_after_ns_;
  std::vector<int64_t> killed_after_ns_;
  std::map<std::string, int> kinds_;
  size_t episodes_ = 0;
  size_t acknowledged_ = 0;
};

}  // namespace

int run_driver(double seconds, uint64_t seed, const std::string& programs,
               const std::string& only) {
  ::signal(SIGPIPE, SIG_IGN);
  say("soak seed={} seconds={:.0f}", seed, seconds);
  return Soak(seconds, seed, programs, only).run();
}

}  // namespace soak
