// The soak's host: a process that uses the library through zoltiolib.h alone, as a host does.
//
//   zolt_soak host SEED     16 threads call exports of every area at random, and so do the
//                           callbacks, until "quiesce" comes on standard input
//   zolt_soak durable SEED  signs users up and pushes definitions until it is killed
//   zolt_soak verify        prints the users of the durable project
//
// Everything that the driver must know comes as one line on standard output, written at once.
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "soak/flows.h"
#include "soak/soak.h"
#include "zoltiolib.h"

namespace soak {
namespace {

constexpr int WORKERS = 16;
constexpr int REGIONS = 64;
// A start with the client id of the last subscription of its kind is refused while that runs; any
// other id starts one more for good. The synchronisation sequence subscribes as "zoltiolib" at
// every start, so the host's calls take that id too, or each restart would add streams for good.
// One subscription of the host's own delivers to the functions that it passes.
constexpr const char* HSMS_CLIENT = "zoltiolib";
constexpr const char* HSMS_OWN_CLIENT = "soak";

std::atomic<uint64_t> STEPS_DONE{0};
std::atomic<uint64_t> VALUE_CALLS{0};
std::atomic<uint64_t> CALLBACKS{0};
std::atomic<bool> QUIESCING{false};
std::atomic<bool> SYNCHRONIZED{false};

// A line of the synchronisation at which the log callback ends the run under way, by a disconnect
// or a start-over; then what the run may still tell. Set before a restart, cleared after it.
constexpr const char* RUN_LINES[] = {
    "OK Fresh gRPC client initialized for memory map",
    "OK Using notification server port: ",
    "OK Notification server started on port ",
    "OK Starting heartbeat monitor in background thread",
    "OK Heartbeat monitor started successfully",
    "OK zoltiolib is synchronized with zolt server",
};
enum class Ending { None, Armed, Disconnected, StartedOver };
std::atomic<const char*> END_AT{nullptr};
std::atomic<bool> END_BY_START_OVER{false};
std::atomic<Ending> ENDED{Ending::None};

// The step of each flow that the library last asked for, or -1.
std::array<std::atomic<int>, FLOWS> PENDING_STEP;

constexpr const char* PACKAGE_SPEC =
    R"({"get":"[{\"NM\":\"Read\",\"AT\":0,\"DT\":12,\"PF\":0,\"PK\":[]}]",)"
    R"("set":"[{\"NM\":\"Write\",\"AT\":0,\"DT\":12,\"PF\":0,\"PK\":[]}]"})";

thread_local std::mt19937_64 RANDOM{std::random_device{}()};
thread_local int NESTING = 0;

int pick(int below) { return static_cast<int>(RANDOM() % static_cast<uint64_t>(below)); }
std::string region() { return "V" + std::to_string(pick(REGIONS)); }

// The actions of the host threads, each one export call or a few.
struct Action {
  const char* name;
  int weight;

  void (*run)();
};

void value_get() {
  char* out = nullptr;
  Get("Soak", region().c_str(), &out);
  VALUE_CALLS.fetch_add(1, std::memory_order_relaxed);
}
void value_set() {
  Set("Soak", region().c_str(), std::to_string(pick(100000)).c_str(), pick(3));
  VALUE_CALLS.fetch_add(1, std::memory_order_relaxed);
}
void value_misc() {
  char* out = nullptr;
  switch (pick(6)) {
    case 0: GetFunc("Soak", region().c_str(), &out); break;
    case 1: Getentry("Soak", &out); break;
    case 2: GetGroups(&out); break;
    case 3: GetEntriesMetadata("Soak", &out); break;
    case 4: GetMessageDataType("Soak", region().c_str()); break;
    default: Get("Soak", "Missing", &out); break;
  }
  VALUE_CALLS.fetch_add(1, std::memory_order_relaxed);
}

void flow_start() { change_status(pick(FLOWS), pick(8) == 0 ? 3 : 2, "start"); }

// Stops and starts a flow again while the host moves it on from a step in another thread: the
// move's "Finished" event, or the end of the run that it begins, is then in flight.
void flow_restart_during_move() {
  const int flow = pick(FLOWS);
  const int step = PENDING_STEP[flow].exchange(-1);
  if (step < 0) return;
  const std::string name = flow_name(flow);
  std::thread mover([&] {
    if (MoveToNextStep(name.c_str(), ("S" + std::to_string(step)).c_str()) != -200) {
      StepCallCompleted(name.c_str(), step);
    }
  });
  if (pick(2) == 0) std::this_thread::sleep_for(std::chrono::microseconds(pick(2000)));
  change_status(flow, 3, "restart");
  change_status(flow, 2, "restart");
  mover.join();
}
void flow_advance() {
  const int flow = pick(FLOWS);
  const int step = PENDING_STEP[flow].exchange(-1);
  if (step < 0) return;
  const std::string name = flow_name(flow);
  // -200 while the library still holds the flow: try again later.
  if (MoveToNextStep(name.c_str(), ("S" + std::to_string(step)).c_str()) == -200) {
    int expected = -1;
    PENDING_STEP[flow].compare_exchange_strong(expected, step);
    return;
  }
  StepCallCompleted(name.c_str(), step);
}
void flow_misc() {
  const int flow = pick(FLOWS);
  const std::string name = flow_name(flow);
  switch (pick(10)) {
    case 0: GetFlowStatus(name.c_str()); break;
    case 1: ActiveStep(name.c_str()); break;
    case 2: GetControlStatus(); break;
    case 3: NotifyStepAlarm(name.c_str(), pick(STEPS), "S0", pick(5) - 1); break;
    case 4: NotifyStepAlert(name.c_str(), pick(STEPS), "S1", "soak alert"); break;
    case 5: SetStepStatus(name.c_str(), pick(STEPS), pick(4)); break;
    case 6: MoveToStep(name.c_str(), "S1"); break;
    case 7: ExecuteStep(name.c_str(), pick(STEPS)); break;
    case 8: UpdatedStepStatus(name.c_str(), "S2", pick(4)); break;
    default: WriteFlowLog(name.c_str(), "S0", "soak row"); break;
  }
}
void flow_control() {
  const std::string controller = controller_name(pick(FLOWS));
  switch (pick(4)) {
    case 0: AbortController(controller.c_str(), "soak", "abort"); break;
    case 1:
      // Never left locked for long.
      LockController(controller.c_str(), "soak", "lock");
      ReleaseController(controller.c_str(), "soak", "release");
      break;
    case 2: ReleaseController(controller.c_str(), "soak", "release"); break;
    default: push_silently(pick(FLOWS));
  }
}

void remote_call() {
  switch (pick(9)) {
    case 0: SendLocalMessage("soak message"); break;
    case 1: UpdatedEvent(GenerateULID(), "soak", pick(3), "{}"); break;
    case 2: GantEventRegistryFunc("soak", 1, 2, pick(100), "", "", ""); break;
    case 3: {
      const FfiModelEntry entries[] = {{"Speed", "Soak.V1"}, {"Temp", "Soak.V2"}};
      RegisterModel("soak0.run", "Mixer", entries, 2);
      break;
    }
    case 4: {
      char* out = nullptr;
      GetModelValue("Mixer", "Speed", &out);
      break;
    }
    case 5: SetModelValue("Mixer", "Temp", "12", 0); break;
    case 6: {
      char* out = nullptr;
      GetModelDefinition("Mixer", &out);
      break;
    }
    case 7: PreloadModelBindings("soak0.run", "Mixer"); break;
    default: ClearModelBindingCache("Mixer"); break;
  }
}

void package_call() {
  char* out = nullptr;
  switch (pick(7)) {
    case 0: PushPackage("", PROJECT, "Pump", PACKAGE_SPEC); break;
    case 1: ActiveGetMethod("Pump", "Read", &out); break;
    case 2: ActiveSetMethod("Pump", "Write", &out, nullptr); break;
    case 3:
      PushEnum(PROJECT, "", "Mode",
               R"({"key":"Mode","list":{"items":[{"text":"On","number":1}]}})");
      break;
    case 4:
      PushMessage(PROJECT, "Page", ("M" + std::to_string(pick(50))).c_str(), "U4 Speed min:0");
      break;
    case 5: Updated("Pump", pick(10), "1"); break;
    default: Commited("Pump", pick(10)); break;
  }
}

void session_call() {
  const std::string user = "user" + std::to_string(pick(6));
  switch (pick(12)) {
    case 0: SessionSignup(user.c_str(), "secret", "Soak User", 1 + pick(3)); break;
    case 1: SessionLogin(user.c_str(), pick(2) ? "secret" : "wrong"); break;
    case 2: SessionDeleteUser(user.c_str()); break;
    case 3: SessionLogout(); break;
    case 4: SessionReassignControlState(pick(3)); break;
    default:
      SessionGetUsers();
      SessionIsAuthenticated();
      SessionGetCurrentUserId();
      SessionGetControlState();
      break;
  }
}

void log_call() {
  switch (pick(8)) {
    case 0: WriteLog("soak", "soak line"); break;
    case 1: WriteWarningLog("soak", "soak warning"); break;
    case 2: WriteErrorLog("soak", "soak error"); break;
    case 3: WriteDebugLog("soak", "soak debug"); break;
    case 4: WriteJsonLog("soak", 1, "soak json", "{\"a\":1}"); break;
    case 5: LogMemoryUsage(); break;
    case 6: {
      char* out = nullptr;
      GetGlobalStateReport(&out);
      break;
    }
    default: GenerateULID(); break;
  }
}

void on_hsms_event(int64_t, const char*, const char*, const char*);
void on_hsms_status(int64_t, const char*, const char*, bool, bool, uint32_t, const char*);
void on_hsms_message(int64_t, const char*, uint32_t, uint32_t, const char*, uint32_t, uint32_t,
                     uint32_t, uint32_t, uint32_t);
void set_callbacks();

void link_call() {
  const char* filters[] = {"*"};
  const char* client = HSMS_CLIENT;
  switch (pick(9)) {
    case 0: HSMSSubscribeEvents(client, filters, 1, on_hsms_event); break;
    case 1: HSMSSubscribeStatus(client, filters, 1, on_hsms_status); break;
    case 2: HSMSSubscribeMessages(client, filters, 1, on_hsms_message); break;
    case 3: StartNotificationServer(50001); break;
    case 4: RegisterNotificationEndpoint("Pump"); break;
    case 5: set_callbacks(); break;
    case 6: GetVersion(); break;
    case 7: StopNotificationServer(); break;
    default: {
      int32_t code = 0;
      DocumentCatchTable((home() + "/table.csv").c_str(), "Name,Type", 0, &code);
    }
  }
}

constexpr Action ACTIONS[] = {
    {"value_get", 30, value_get},       {"value_set", 20, value_set},
    {"value_misc", 6, value_misc},      {"flow_start", 4, flow_start},
    {"flow_advance", 12, flow_advance}, {"flow_misc", 6, flow_misc},
    {"flow_control", 2, flow_control},  {"flow_restart_during_move", 2, flow_restart_during_move},
    {"remote_call", 3, remote_call},    {"package_call", 2, package_call},
    {"session_call", 1, session_call},  {"log_call", 4, log_call},
    {"link_call", 2, link_call},
};

const Action& choose() {
  static const int total = [] {
    int sum = 0;
    for (const auto& action : ACTIONS) sum += action.weight;
    return sum;
  }();
  int left = pick(total);
  for (const auto& action : ACTIONS) {
    if (left < action.weight) return action;
    left -= action.weight;
  }
  return ACTIONS[0];
}

void on_hsms_event(int64_t, const char*, const char*, const char*);

// Calls that cause no callback but the log's, which zoltiolib.h allows from inside any callback:
// the host keeps one order of kinds, and the log comes last.
void quiet_call(bool may_block) {
  const int flow = pick(FLOWS);
  switch (pick(may_block ? 9 : 2)) {
    case 0: GetFlowStatus(flow_name(flow).c_str()); break;
    case 1: ActiveStep(flow_name(flow).c_str()); break;
    // The rest may wait for the server.
    case 2: SendLocalMessage("from a callback"); break;
    case 3: NotifyStepAlert(flow_name(flow).c_str(), 0, "S0", "from a callback"); break;
    case 4: WriteLog("soak", "from a callback"); break;
    case 5: SessionGetUsers(); break;
    case 6: {
      const char* filters[] = {"*"};
      HSMSSubscribeEvents(HSMS_CLIENT, filters, 1, on_hsms_event);
      break;
    }
    case 7: UpdatedEvent(GenerateULID(), "soak", 1, "{}"); break;
    default: {
      char* out = nullptr;
      GetGlobalStateReport(&out);
    }
  }
}

// What a callback does besides counting: now and then one more call into the library.
void in_callback(int one_in, bool may_block = true) {
  CALLBACKS.fetch_add(1, std::memory_order_relaxed);
  if (QUIESCING || NESTING > 0 || pick(one_in) != 0) return;
  ++NESTING;
  quiet_call(may_block);
  --NESTING;
}

// The log callback runs in the middle of every operation, the heartbeat's "Shutdown" among them,
// so it waits for nothing and causes no other callback.
void in_log_callback() {
  CALLBACKS.fetch_add(1, std::memory_order_relaxed);
  if (QUIESCING || NESTING > 0 || pick(64) != 0) return;
  ++NESTING;
  if (pick(2) == 0) {
    WriteLog("soak", "from the log callback");
  } else {
    GetFlowStatus(flow_name(pick(FLOWS)).c_str());
  }
  --NESTING;
}

// The host ends the synchronisation from inside its log callback, on the line it chose.
void end_run_at(const char* message) {
  const char* line = END_AT;
  if (line == nullptr || std::strstr(message, line) == nullptr) return;
  if (!END_AT.compare_exchange_strong(line, nullptr)) return;
  if (END_BY_START_OVER) {
    InitZolt(PROJECT);
    ENDED = Ending::StartedOver;
  } else {
    DisconnectGrpcClient();
    ENDED = Ending::Disconnected;
  }
}

void on_request(const char* key, const char* value) {
  say("status {} {}", value, monotonic_ns());
  const Ending ended = ENDED;
  const bool outcome = std::strcmp(value, "Synchronized") == 0 || std::strcmp(value, "Failed") == 0;
  if ((ended == Ending::Disconnected && (outcome || std::strcmp(value, "Shutdown") == 0)) ||
      (ended == Ending::StartedOver && std::strcmp(value, "Synchronized") == 0)) {
    say("FAULT a synchronisation that the host ended told \"{}\"", value);
  }
  if (std::strcmp(value, "Synchronized") == 0) SYNCHRONIZED = true;
  (void)key;
  // Statuses take turns: one that waited for the server would hold "Shutdown" back.
  in_callback(2, false);
}
void on_log(const char*, const char* message) {
  // The watchdog's own losses and their ends. The driver waits for the end of one before it takes
  // the server away again: until the watchdog has seen a beat, a new loss would be the old one. A
  // synchronisation, as after the server's return, starts a watchdog that has lost nothing.
  if (std::strstr(message, "setting status to Shutdown") != nullptr) say("lost {}", monotonic_ns());
  if (std::strstr(message, "Connection restored") != nullptr ||
      std::strstr(message, " Heartbeat monitoring started") != nullptr) {
    say("restored {}", monotonic_ns());
  }
  // What times a loss: the end of a beat stream, which follows its last beat, and the watchdog's
  // first reading without a beat.
  if (std::strstr(message, " Stream ended, will reconnect") != nullptr) {
    say("cleared {}", monotonic_ns());
  }
  if (std::strstr(message, " No heartbeat timestamp, starting timer") != nullptr) {
    say("timer {}", monotonic_ns());
  }
  end_run_at(message);
  in_log_callback();
}
void on_key_not_found(const char* group, const char* message) {
  if (CROSSING.on && std::strcmp(group, "race") == 0) {
    CALLBACKS.fetch_add(1, std::memory_order_relaxed);
    if (std::strcmp(message, "cross") == 0) cross_from_miss();
    return;
  }
  in_callback(8);
}
void on_request_get(const char*, const char*, const char*, const char*, const char*) {
  in_callback(16);
}
void on_request_set(const char*, const char*, const char*, const char*, const char*, const char*) {
  in_callback(16);
}
int32_t on_step(const char* flow, int32_t step) {
  const int index = flow_index(flow);
  if (index >= FLOWS) {
    if (step == 0 || step == 1) RACE[index - FLOWS].steps[step].fetch_add(1);
    CALLBACKS.fetch_add(1, std::memory_order_relaxed);
    if (CROSSING.on && index == FLOWS && step == 1) cross_from_step();
    return 1;
  }
  if (index >= 0) PENDING_STEP[index] = step;
  // Inside the step callback the flow's own functions answer -200.
  if (pick(8) == 0) MoveToNextStep(flow, ("S" + std::to_string(step)).c_str());
  in_callback(4);
  return pick(16) == 0 ? 0 : 1;
}
void on_flow_issue(const char*, uint64_t, int32_t, const char*, int32_t, const char*) {
  in_callback(4);
}
void on_flow_occured(const char*, uint64_t, int32_t, const char*) { in_callback(4); }
void on_flow_finished(const char* name, uint64_t, uint64_t, const char*, const char*) {
  const int finished = flow_index(name);
  if (finished >= FLOWS) {
    // Only the racing thread's own ends clear, so that no clearing comes in the middle of a race.
    Race& race = RACE[finished - FLOWS];
    switch (race.at_end.exchange(0)) {
      case 1: push_again(finished); break;
      case 2: clear_and_push_all(finished); break;
      default: break;
    }
    race.finished.fetch_add(1);
    CALLBACKS.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (finished >= 0 && !QUIESCING && NESTING == 0 && pick(8) == 0) {
    CALLBACKS.fetch_add(1, std::memory_order_relaxed);
    ++NESTING;
    push_again(finished);
    --NESTING;
    return;
  }
  in_callback(4);
}
void on_auth_failure(const char*, const char*, int32_t) { in_callback(2); }
void on_session_changed(const char*, uint32_t, uint32_t) { in_callback(2); }
void on_hsms_event(int64_t, const char*, const char*, const char*) { in_callback(8); }
void on_hsms_status(int64_t, const char*, const char*, bool, bool, uint32_t, const char*) {
  in_callback(8);
}
void on_hsms_message(int64_t, const char*, uint32_t, uint32_t, const char*, uint32_t, uint32_t,
                     uint32_t, uint32_t, uint32_t) {
  in_callback(8);
}
void on_model_update(const char*, const char*, const FfiModelEntry*, uint32_t) { in_callback(2); }

void set_callbacks() {
  SetRequestCallback(on_request);
  SetSysMessageCallback(on_log);
  SetKeyNotFoundCallback(on_key_not_found);
  SetRequestGetCallback(on_request_get);
  SetRequestSetCallback(on_request_set);
  SetExecuteStepCallback(on_step);
  SetFlowIssueCallback(on_flow_issue);
  SetFlowOccuredCallback(on_flow_occured);
  SetFlowFinishedCallback(on_flow_finished);
  SetAuthFailureCallback(on_auth_failure);
  SetSessionChangedCallback(on_session_changed);
  SetHsmsEventCallback(on_hsms_event);
  SetHsmsStatusCallback(on_hsms_status);
  SetHsmsMessageCallback(on_hsms_message);
  SetModelUpdateCallback(on_model_update);
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

void prepare_files() {
  const std::string env = home() + "/AppData/Local/zolt/env/" + PROJECT;
  write_file(env + "/project.env", "ZOLTIOLIB_PORT=50001\nHSMS_ENV=hsms.env\n");
  write_file(env + "/hsms.env", "BROADCAST_HOST=http://127.0.0.1:50000\n");
  write_file(home() + "/table.csv", "Name,Type,Unit\nPump_1,Centrifugal,m3/h\nPump_2,Screw,l/s\n");
}

size_t count_sockets() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
  }
  return count;
}

size_t count_entries(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The three commonest thread names, "name:count,...".
std::string thread_names() {
  std::map<std::string, int> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    ++names[name];
  }
  std::vector<std::pair<int, std::string>> counted;
  for (const auto& [name, count] : names) counted.emplace_back(count, name);
  std::ranges::sort(counted, std::greater{});
  std::string text;
  for (size_t i = 0; i < std::min<size_t>(3, counted.size()); ++i) {
    text += (i ? "," : "") + counted[i].second + ":" + std::to_string(counted[i].first);
  }
  return text;
}

void report_resources(const char* when) {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  // One descriptor is that of the folder being read.
  say("resources {} rss_kib={} threads={} fds={} sockets={} steps={} values={} callbacks={} "
      "names={}",
      when, resident * (sysconf(_SC_PAGESIZE) / 1024), count_entries("/proc/self/task"),
      count_entries("/proc/self/fd") - 1, count_sockets(), STEPS_DONE.load(), VALUE_CALLS.load(),
      CALLBACKS.load(), thread_names());
}

struct Worker {
  std::thread thread;
  std::atomic<const char*> doing{"nothing"};
  std::atomic<bool> finished{false};
};

void work(Worker& self, uint64_t seed) {
  RANDOM.seed(seed);
  while (!QUIESCING) {
    const Action& action = choose();
    self.doing = action.name;
    action.run();
    STEPS_DONE.fetch_add(1, std::memory_order_relaxed);
  }
  self.doing = "nothing";
  self.finished = true;
}

}  // namespace

int run_host(uint64_t seed) {
  RANDOM.seed(seed);
  for (auto& step : PENDING_STEP) step = -1;
  prepare_files();
  set_callbacks();
  ActivateGemBroadcast();
  for (int flow = 0; flow < ALL_FLOWS; ++flow) {
    PushFlow("", PROJECT, flow_name(flow).c_str(), flow_spec(flow).c_str());
  }
  PushPackage("", PROJECT, "Pump", PACKAGE_SPEC);
  if (InitZolt(PROJECT) != 0 || Execute(PROJECT, "") != 1) say("failed to start");
  // The address of the HSMS server is known once the library has synchronised.
  for (int waited = 0; !SYNCHRONIZED && waited < 60000; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const char* filters[] = {"*"};
  HSMSSubscribeEvents(HSMS_OWN_CLIENT, filters, 1, on_hsms_event);
  HSMSSubscribeStatus(HSMS_OWN_CLIENT, filters, 1, on_hsms_status);
  HSMSSubscribeMessages(HSMS_OWN_CLIENT, filters, 1, on_hsms_message);
  report_resources("begin");

  std::vector<Worker> workers(WORKERS);
  for (int i = 0; i < WORKERS; ++i) {
    workers[i].thread = std::thread(work, std::ref(workers[i]), seed * 1000 + i);
  }
  Racer racer(seed * 1000 + WORKERS);
  std::atomic<bool> racing_done = false;
  std::atomic<bool> racer_finished = false;
  std::thread racing([&] {
    racer.run(racing_done);
    racer_finished = true;
  });
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "resources") {
      report_resources("now");
    } else if (line == "server up") {
      // From here on every report reaches the server.
      for (auto& known : KNOWN) {
        const std::lock_guard lock(known.guard);
        known.told = false;
      }
    } else if (line == "restart") {
      // First a start whose synchronisation the host itself ends on one of its lines.
      END_BY_START_OVER = pick(2) == 0;
      ENDED = Ending::Armed;
      END_AT = RUN_LINES[pick(static_cast<int>(std::size(RUN_LINES)))];
      DisconnectGrpcClient();
      SetHost("127.0.0.1:50000");
      Execute(PROJECT, "");
      for (int waited = 0; ENDED == Ending::Armed && waited < 30000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      END_AT = nullptr;
      // What a host does after "Shutdown": start over.
      DisconnectGrpcClient();
      ENDED = Ending::None;
      SetHost("127.0.0.1:50000");
      say("restarted {}", Execute(PROJECT, ""));
    } else if (line == "quiesce") {
      QUIESCING = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (auto& worker : workers) {
        while (!worker.finished && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      bool hung = false;
      for (size_t i = 0; i < workers.size(); ++i) {
        if (workers[i].finished) continue;
        say("hang worker {} in {}", i, workers[i].doing.load());
        hung = true;
      }
      racing_done = true;
      while (!racer_finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!racer_finished) {
        say("hang racer");
        hung = true;
      }
      if (hung) std::abort();
      for (auto& worker : workers) worker.thread.join();
      racing.join();
      racer.last_rounds();
      settle_flows();
      // The library's pools end a thread after 10 s without work.
      std::this_thread::sleep_for(std::chrono::seconds(11));
      report_resources("end");
      say("quiesced");
    } else if (line == "exit") {
      break;
    }
  }
  // A host may end without tearing the library down.
  std::quick_exit(0);
}

int run_durable(uint64_t seed) {
  InitZolt("durable");
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([seed, i] {
      for (int n = 0;; ++n) {
        const std::string user =
            "u" + std::to_string(seed) + "-" + std::to_string(i) + "-" + std::to_string(n);
        if (SessionSignup(user.c_str(), "secret", "Durable", 1)) say("user {}", user);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([seed, i] {
      for (int n = 0;; ++n) {
        const std::string page = "P" + std::to_string(seed) + "-" + std::to_string(i);
        const std::string message = "M" + std::to_string(n);
        if (PushMessage("durable", page.c_str(), message.c_str(), "U4 Speed min:0") == 1) {
          say("def {}.{}", page, message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  say("durable running");
  for (auto& thread : threads) thread.join();
  return 0;
}

int run_verify() {
  if (InitZolt("durable") != 0) say("verify could not open the project");
  say("users {}", SessionGetUsers());
  std::quick_exit(0);
}

}  // namespace soak
