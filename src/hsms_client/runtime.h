// The two "hsms-runtime" threads, which run every HSMS loop, timer and host callback. They start on
// first use and never end.
#pragma once

#include <memory>

#include "base/workers.h"

namespace zolt::hsms_client {

// A line of jobs on the runtime, run one at a time and in order. Copies share it. Safe from any
// thread; no call waits or runs the job itself.
class Strand {
 public:
  Strand();

  void post(Job job) const;
  void post_after(Duration delay, Job job) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zolt::hsms_client
