// The client of the server's named pipes. Messages have no framing. Both calls block, within the
// limits of their schedule, and are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/workers.h"
#include "types/lib_error.h"

namespace zolt::pipe {

struct PipeSchedule {
  Duration connect_pause{500};
  // Tested before each attempt, so with these defaults only two of the five are made.
  Duration connect_budget = std::chrono::seconds(1);
  Duration io_limit = std::chrono::seconds(5);
};

// Writes to the application pipe over a shared connection, which is made anew after any failure.
LibResult<> send_to_pipe(std::string_view bytes, PipeSchedule schedule = {});

// One request over a connection of its own. The reply is one read, of at most 4096 bytes.
LibResult<std::string> pipe_request(std::string_view name, std::string_view request,
                                    PipeSchedule schedule = {});

}  // namespace zolt::pipe
