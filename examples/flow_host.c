/* A host that starts zoltiolib as a production machine does and runs two flows through it.
 *
 * Start-up: the host registers its callbacks, keeps its package, asks for the HSMS broadcast, and
 * calls InitZolt and Execute. The server then says "Executed" through the request callback, the
 * library synchronises with it (process values, change notifications, HSMS streams) and says
 * "Synchronized". Only then does the host rely on process values.
 *
 * The library calls the host's step callback to perform a step. The host does the work, returns,
 * and then tells the library to go on with MoveToNextStep, which runs the next step, callback and
 * all, on the host's own thread. Here the callback only hands the step to the main thread, which
 * plays the machine:
 *
 *   1. "demo.assembly" has three steps. "Pick" reads the oven's temperature, "Place" counts the
 *      part into a process value, and "Inspect" waits until the server has pushed a new setpoint
 *      and an HSMS message has come. The main thread moves on after each and reports each as done;
 *      after the last one the library ends the run and calls the flow-finished callback with a
 *      report of the steps.
 *   2. "demo.oven" has one step with a time-out of 300 ms. The main thread never moves on, so the
 *      library stops the flow and calls the flow-issue callback.
 *
 * It exits with 0 when everything went as told. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>

#include "zoltiolib.h"

/* What the callbacks tell the main thread. They may come on any thread. */
static mtx_t lock;
static cnd_t changed;
static int synchronized = 0;
static int steps_called = 0;
static int runs_finished = 0;
static int flows_stopped = 0;
static int setpoints_pushed = 0;
static int hsms_messages = 0;
static char finished_report[4096];

static void signal_change(void) {
  cnd_broadcast(&changed);
  mtx_unlock(&lock);
}

/* Waits until `*counter` reaches `count`, for at most 10 s. */
static int wait_for(const int* counter, int count) {
  struct timespec deadline;
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += 10;
  mtx_lock(&lock);
  while (*counter < count) {
    if (cnd_timedwait(&changed, &lock, &deadline) != thrd_success) break;
  }
  const int reached = *counter >= count;
  mtx_unlock(&lock);
  return reached;
}

/* The status channel. "Failed" ends the demo; a real host would call DisconnectGrpcClient,
 * SetHost and Execute to start over (docs/startup.md). */
static void on_request(const char* key, const char* value) {
  printf("  %s: %s\n", key, value);
  if (strcmp(key, "status") != 0) return;
  mtx_lock(&lock);
  if (strcmp(value, "Synchronized") == 0) synchronized = 1;
  if (strcmp(value, "Failed") == 0) synchronized = -1;
  signal_change();
}

/* The server asks the host to perform a SET method of its package: here it only shows it. */
static void on_request_set(const char* group, const char* message, const char* value,
                           const char* package, const char* method, const char* property) {
  (void)property;
  printf("  the server sets %s.%s to %s (%s.%s)\n", group, message, value, package, method);
  mtx_lock(&lock);
  setpoints_pushed += strcmp(group, "oven") == 0 && strcmp(message, "setpoint") == 0;
  signal_change();
}

static void on_hsms_message(int64_t timestamp, const char* direction, uint32_t stream,
                            uint32_t function, const char* json_data, uint32_t s1, uint32_t s2,
                            uint32_t s3, uint32_t s4, uint32_t device_id) {
  (void)timestamp;
  (void)s1;
  (void)s2;
  (void)s3;
  (void)s4;
  (void)device_id;
  printf("  HSMS %s S%uF%u %s\n", direction, stream, function, json_data);
  mtx_lock(&lock);
  ++hsms_messages;
  signal_change();
}

/* Performs a step. Returning more than 0 tells the library it succeeded. Calling MoveToNextStep
 * from here would return -200: the flow's execution lock is held while this runs. */
static int32_t on_step(const char* flow, int32_t step_index) {
  printf("  step %d of %s\n", step_index, flow);
  mtx_lock(&lock);
  ++steps_called;
  signal_change();
  return 1;
}

static void on_finished(const char* flow, uint64_t start, uint64_t end, const char* report,
                        const char* context) {
  (void)context;
  printf("  %s finished after %llu ms\n  report: %s\n", flow, (unsigned long long)(end - start),
         report);
  mtx_lock(&lock);
  snprintf(finished_report, sizeof finished_report, "%s", report);
  ++runs_finished;
  signal_change();
}

static void on_issue(const char* flow, uint64_t timestamp, int32_t kind, const char* report,
                     int32_t status_code, const char* context) {
  (void)timestamp;
  (void)report;
  (void)context;
  printf("  %s stopped (kind %d, status %d)\n", flow, kind, status_code);
  mtx_lock(&lock);
  flows_stopped += kind == 1;
  signal_change();
}

/* Log lines from WARNING up, as a host might show them. */
static void on_log(const char* level, const char* message) {
  if (strcmp(level, "INFO") != 0) printf("  [%s] %s\n", level, message);
}

/* The machine's work for each step of demo.assembly. Returns 0 when it failed. */
static int do_assembly_step(int step) {
  char* text = NULL; /* owned by the library, valid until its next text on this thread */
  switch (step) {
    case 0: /* Pick: the server keeps the oven's temperature in the shared memory. */
      if (Get("oven", "temperature", &text) < 0) return 0;
      printf("  the oven is at %s degrees\n", text);
      return 1;
    case 1: /* Place: the host counts the part. */
      return Set("oven", "parts", "1", 0) == 1 && Get("oven", "parts", &text) > 0 &&
             strcmp(text, "1") == 0;
    default: /* Inspect: the server's new setpoint and the equipment's report. */
      return wait_for(&setpoints_pushed, 1) && wait_for(&hsms_messages, 1);
  }
}

static int run_assembly(void) {
  static const char* const names[] = {"Pick", "Place", "Inspect"};
  const char* spec =
      "{\"name\":\"demo.assembly\",\"steps\":["
      "{\"NM\":\"Pick\",\"IDX\":1},"
      "{\"NM\":\"Place\",\"IDX\":2,\"PREV\":\"Pick\"},"
      "{\"NM\":\"Inspect\",\"IDX\":3,\"PREV\":\"Place\"}]}";
  puts("demo.assembly:");
  if (PushFlow("", "demo", "demo.assembly", spec) != 1) return 0;
  if (UpdatedFlowStatus("demo.assembly", 2, "FlowHost", "run_assembly") != 1) return 0;
  /* The first step comes on a thread of the library. */
  if (!wait_for(&steps_called, 1)) return 0;
  for (int step = 0; step < 3; ++step) {
    if (!do_assembly_step(step)) return 0;
    /* Runs the next step's callback on this thread, and returns its result; -1 after the last. */
    int32_t moved;
    while ((moved = MoveToNextStep("demo.assembly", names[step])) == -200) {
      /* The first step's callback has returned, but the library still holds the lock. */
      thrd_sleep(&(struct timespec){.tv_nsec = 1000000}, NULL);
    }
    if (moved != (step < 2 ? 1 : -1)) return 0;
    StepCallCompleted("demo.assembly", step);
  }
  return wait_for(&runs_finished, 1) && strstr(finished_report, "\"Inspect\"") != NULL &&
         GetFlowStatus("demo.assembly") == 0;
}

static int run_oven(void) {
  const char* spec =
      "{\"name\":\"demo.oven\",\"steps\":[{\"NM\":\"Heat\",\"IDX\":1,\"TIMEOUT\":300}]}";
  puts("demo.oven:");
  if (PushFlow("", "demo", "demo.oven", spec) != 1) return 0;
  const int before = steps_called;
  if (UpdatedFlowStatus("demo.oven", 2, "FlowHost", "run_oven") != 1) return 0;
  if (!wait_for(&steps_called, before + 1)) return 0;
  /* Nobody moves on: 300 ms after the step began the library stops the flow. */
  return wait_for(&flows_stopped, 1) && GetFlowStatus("demo.oven") == 3;
}

/* Brings the library up and waits for "Synchronized". */
static int start_up(void) {
  /* The host implements the SET method "SetTemperature", to which the server binds a value. */
  const char* package =
      "{\"get\":null,\"set\":\"[{\\\"NM\\\":\\\"SetTemperature\\\",\\\"AT\\\":0,\\\"DT\\\":11,"
      "\\\"PF\\\":0,\\\"PK\\\":[]}]\"}";
  PushPackage("", "demo", "Oven", package);
  /* Subscribe to the HSMS broadcast at the address in the project's env files. */
  ActivateGemBroadcast();
  puts("start-up:");
  /* Connects to the zolt server on this machine, at 127.0.0.1:50000 unless SetHost said else. */
  if (InitZolt("demo") != 0) return 0;
  if (Execute("demo", "") != 1) return 0;
  /* Execute returns once the server's status stream is open; "Synchronized" comes later. */
  struct timespec deadline;
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += 30;
  mtx_lock(&lock);
  while (synchronized == 0 && cnd_timedwait(&changed, &lock, &deadline) == thrd_success) {
  }
  const int ready = synchronized == 1;
  mtx_unlock(&lock);
  return ready;
}

int main(void) {
  mtx_init(&lock, mtx_plain);
  cnd_init(&changed);
  SetSysMessageCallback(on_log);
  SetRequestCallback(on_request);
  SetRequestSetCallback(on_request_set);
  SetHsmsMessageCallback(on_hsms_message);
  SetExecuteStepCallback(on_step);
  SetFlowFinishedCallback(on_finished);
  SetFlowIssueCallback(on_issue);

  const int started = start_up();
  const int assembled = started && run_assembly();
  const int stopped = started && run_oven();
  printf("start-up %s, assembly %s, oven %s\n", started ? "synchronized" : "FAILED",
         assembled ? "finished" : "FAILED", stopped ? "stopped by its time-out" : "FAILED");
  /* What the library started ends with the process. */
  return started && assembled && stopped ? EXIT_SUCCESS : EXIT_FAILURE;
}
