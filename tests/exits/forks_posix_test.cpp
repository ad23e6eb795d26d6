// A host that forks while the library works: the child ends at once, whatever the parent's threads
// held at the fork, and saves a page as its parent does, without holding up the parent's saves.
// Each run is a host process of its own (host/fork_host.cpp), which judges its children.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "run_host.h"
#include "support/temporary_home.h"

namespace zolt {
namespace {

// How the host ended, and what it said of its children, without the library's own lines.
std::string describe(const test::Outcome& outcome) {
  std::string said;
  std::istringstream errors(outcome.errors);
  for (std::string line; std::getline(errors, line);) {
    if (!line.starts_with("[zoltiolibx64::DIAG]")) said += line + "\n";
  }
  return test::how_it_ended(outcome) + "\n" + said;
}

TEST(Forks, ChildrenThatExitWhileThreadsLogAndOneWaitsForTheServerEndAtOnce) {
  for (int run = 0; run < 3; ++run) {
    const auto outcome =
        test::run_host(ZOLT_FORK_HOST, {"exit", "20"}, (test::home() / "fork-errors.txt").string());
    EXPECT_TRUE(test::ended_well(outcome)) << "run " << run << ": " << describe(outcome);
  }
}

TEST(Forks, ChildrenSaveThePageDuringTheParentsSavesAndIdleChildrenHoldUpNone) {
  // In memory, so that a save waits only for other saves, never for a disk that other programs
  // keep busy. The sandbox gives each test a /dev/shm of its own; the name is unique besides.
  const Path pages = Path("/dev/shm") / ("zolt-forks-" + std::to_string(::getpid()));
  for (int run = 0; run < 2; ++run) {
    const Path folder = pages / std::to_string(run);
    const auto outcome = test::run_host(ZOLT_FORK_HOST, {"save", folder.string()},
                                        (test::home() / "fork-errors.txt").string());
    EXPECT_TRUE(test::ended_well(outcome)) << "run " << run << ": " << describe(outcome);
  }
  std::filesystem::remove_all(pages);
}

}  // namespace
}  // namespace zolt
