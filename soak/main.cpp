// zolt_soak: faults under load. `zolt_soak SECONDS [SEED [EPISODE]]` runs the whole soak from the
// folder of this program, where soak_server lies too; an EPISODE such as "disk-full" is then the
// only kind. The other forms are the soak's own processes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "soak/soak.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const uint64_t seed = argc > 2 ? std::stoull(argv[2]) : std::random_device{}();
  if (mode == "host" || mode == "durable" || mode == "verify") soak::keep_reports_apart();
  if (mode == "host") return soak::run_host(seed);
  if (mode == "durable") return soak::run_durable(seed);
  if (mode == "verify") return soak::run_verify();
  if (argc < 2 || std::strspn(argv[1], "0123456789.") != std::strlen(argv[1])) {
    std::fprintf(stderr, "usage: zolt_soak SECONDS [SEED [EPISODE]]\n");
    return 2;
  }
  const auto programs = std::filesystem::canonical("/proc/self/exe").parent_path();
  return soak::run_driver(std::stod(argv[1]), seed, programs.string(), argc > 3 ? argv[3] : "");
}
