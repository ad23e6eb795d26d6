/* A host that runs two flows through zoltiolib.
 *
 * The library calls the host's step callback to perform a step. The host does the work, returns,
 * and then tells the library to go on with MoveToNextStep, which runs the next step, callback and
 * all, on the host's own thread. Here the callback only hands the step to the main thread, which
 * plays the machine:
 *
 *   1. "demo.assembly" has three steps. The main thread moves on after each, and reports each as
 *      done; after the last one the library ends the run and calls the flow-finished callback with
 *      a report of the steps.
 *   2. "demo.oven" has one step with a time-out of 300 ms. The main thread never moves on, so the
 *      library stops the flow and calls the flow-issue callback.
 *
 * It exits with 0 when both flows went as told. */
#include <stdio.h>
#include <string.h>
#include <threads.h>

#include "zoltiolib.h"

/* What the callbacks tell the main thread. They may come on any thread. */
static mtx_t lock;
static cnd_t changed;
static int steps_called = 0;
static int last_step = -1;
static int runs_finished = 0;
static int flows_stopped = 0;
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

/* Performs a step. Returning more than 0 tells the library it succeeded. Calling MoveToNextStep
 * from here would return -200: the flow's execution lock is held while this runs. */
static int32_t on_step(const char* flow, int32_t step_index) {
  printf("  step %d of %s\n", step_index, flow);
  mtx_lock(&lock);
  last_step = step_index;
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

int main(void) {
  mtx_init(&lock, mtx_plain);
  cnd_init(&changed);
  SetSysMessageCallback(on_log);
  SetExecuteStepCallback(on_step);
  SetFlowFinishedCallback(on_finished);
  SetFlowIssueCallback(on_issue);

  /* Connects to the zolt server on this machine; without one, flows run all the same. */
  if (InitZolt("demo") != 0) return 1;
  const int assembled = run_assembly();
  const int stopped = run_oven();
  printf("assembly %s, oven %s\n", assembled ? "finished" : "FAILED",
         stopped ? "stopped by its time-out" : "FAILED");
  return assembled && stopped ? 0 : 1;
}
