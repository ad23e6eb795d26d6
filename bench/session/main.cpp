// A login should cost its bcrypt and nothing else, and hold up nobody.
#include <thread>
#include <vector>

#include "session/auth_db.h"
#include "session/password.h"
#include "support/goals.h"
#include "support/temporary_home.h"
#include "zoltiolib.h"

int main() {
  using namespace zolt;
  using bench::compare;
  const test::TemporaryHome home;
  if (!session::init_auth_db("bench") || !SessionSignup("op", "secret", "Op", 1)) return 1;
  const std::string hash = session::load_user("op").value()->password_hash;

  const auto bare = [&] { session::verify_password("secret", hash); };
  const auto login = [] { SessionLogin("op", "secret"); };
  const auto four_logins = [&] {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(login);
  };
  bench::report("login, against one bcrypt", compare(1, bare, login, 5), 1.05);
  bench::report("four logins at once, against one", compare(1, login, four_logins, 5), 1.5);

  // A getter that waited for even one login would lift the mean a hundredfold.
  const auto getter = [] { bench::DoNotOptimize(SessionGetCurrentRole()); };
  bench::Timing timing{.floor = bench::time_ns(100'000, getter)};
  const std::jthread logging_in(login);
  timing.ours = bench::time_ns(100'000, getter);
  bench::report("session getter during a login, against idle", timing, 2);
}
