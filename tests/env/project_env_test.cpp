/*
 * Writes env files below a temporary home and checks which file each lookup reads and what it
 * reports when something is absent or malformed. The loads put variables into the environment of
 * the process, where they remain and are not replaced by later files. The order of steps within a
 * test therefore matters, and some steps unset a variable first or build on one loaded earlier.
 */
#include "env/project_env.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/host_log.h"
#include "support/temporary_home.h"

namespace zolt::env {
namespace {

using platform::to_text;

Path env_folder() { return zolt_folder(test::home()) / "env"; }

// Returns void because the ASSERT macros need it. A failure there leaves only this helper, and the
// calling test goes on.
void write(const Path& path, std::string_view text) {
  ASSERT_TRUE(platform::create_folders(path.parent_path()));
  ASSERT_TRUE(platform::write_file(path, text));
}

TEST(ProjectEnv, HomeIsTheProfileThenHomeThenAFixedFolder) {
  const auto under = [](const Path& home) { return zolt_folder(home) / "env/p/project.env"; };
  // USERPROFILE is still set at this point, so HOME has no effect until the profile is removed
  // below.
  ASSERT_TRUE(platform::set_env("HOME", "second"));
  EXPECT_EQ(project_env_path("p"), under(test::home()));
  platform::unset_env("USERPROFILE");
  EXPECT_EQ(project_env_path("p"), under("second"));
  platform::unset_env("HOME");
  EXPECT_EQ(project_env_path("p"), under(R"(C:\Users\User)"));
}

TEST(ProjectEnv, APortThatIsNotPlainDecimalGivesTheDefault) {
  // One plus sign is accepted and 0 is a valid port, while 65536 no longer fits 16 bits. The
  // quotes keep the blank in ' 1', which makes it invalid. In the last case the first line is
  // fine, but the broken second one still leads to the default.
  const std::pair<std::string, uint16_t> cases[] = {
      {"+8080", 8080}, {"0", 0},        {"65535", 65535}, {"65536", 50001}, {"-1", 50001},
      {"++1", 50001},  {"' 1'", 50001}, {"8080a", 50001}, {"", 50001},      {"1\nbroken", 50001}};
  for (const auto& [value, port] : cases) {
    // The port loaded in the previous round would otherwise stay and hide the new file's value.
    platform::unset_env("ZOLTIOLIB_PORT");
    write(project_env_path("p"), "ZOLTIOLIB_PORT=" + value);
    EXPECT_EQ(read_notification_port("p"), port) << value;
  }
}

TEST(ProjectEnv, TheFirstPortLoadedHoldsForEveryProjectThatHasAFile) {
  test::capture_log();
  write(env_folder() / "project.env", "ZOLTIOLIB_PORT=1");
  write(project_env_path("other"), "ZOLTIOLIB_PORT=2");
  // An empty project name reads the file directly in the env folder. Its port stays in the
  // environment, so the 2 in the other project's file has no effect.
  EXPECT_EQ(read_notification_port(""), 1);
  EXPECT_EQ(read_notification_port("other"), 1);
  EXPECT_EQ(read_notification_port(std::nullopt), 50001);
  // The port 1 is still loaded, but a project without a file gets the default.
  EXPECT_EQ(read_notification_port("none"), 50001);
  EXPECT_TRUE(test::wait_for_log("WARNING Project env file not found at " +
                                 to_text(project_env_path("none")) +
                                 ", using default zoltiolib port 50001"));
}

TEST(ProjectEnv, NamesWhatIsMissingOnTheWayToTheHsmsAddress) {
  const Path file = env_folder() / "p" / "hsms.env";
  const auto outcome = [] {
    const auto address = load_hsms_address("p");
    return address ? *address : address.error();
  };
  EXPECT_EQ(load_hsms_address(std::nullopt).error(), "HSMS address not found");
  EXPECT_EQ(outcome(), "HSMS_ENV not set in project.env");
  // The broken line makes the load fail as a whole, yet HSMS_ENV from the line before it has
  // already reached the environment. The next step depends on that: its project file is empty and
  // the name is still known, with its outer blanks removed.
  write(project_env_path("p"), "HSMS_ENV=' hsms.env '\nbroken");
  EXPECT_EQ(outcome(), "HSMS_ENV not set in project.env");
  write(project_env_path("p"), "");
  EXPECT_EQ(outcome(), "HSMS env file not found at " + to_text(file));
  write(file, "BROADCAST_HOST=a b");
  EXPECT_EQ(outcome(), "Failed to load HSMS env file at " + to_text(file));
  write(file, "");
  EXPECT_EQ(outcome(), "BROADCAST_HOST not found in " + to_text(file));
  // In contrast to the file name, the address keeps its leading blank.
  write(file, "BROADCAST_HOST=' host:1' # comment");
  EXPECT_EQ(outcome(), " host:1");
}

TEST(ProjectEnv, ANameCannotLoadAFileFromAnotherFolder) {
  // Lies two levels above the folder of project p. Each project and file name below would lead
  // here if it were simply joined to the env folder.
  const Path outside = zolt_folder(test::home()) / "project.env";
  write(outside, "LEAKED=1\nZOLTIOLIB_PORT=1\nHSMS_ENV=project.env\nBROADCAST_HOST=x");
  write(project_env_path("p"), "");

  for (const std::string& project : {std::string(".."), to_text(outside.parent_path())}) {
    // The file outside sets port 1, so the default shows that it was not read.
    EXPECT_EQ(read_notification_port(project), 50001);
    EXPECT_EQ(load_hsms_address(project), fail("HSMS_ENV not set in project.env"));
  }
  for (const std::string& name : {std::string("../../project.env"), to_text(outside)}) {
    // Set directly in the environment, since the project file of p is empty and does not supply
    // the name.
    ASSERT_TRUE(platform::set_env("HSMS_ENV", name));
    EXPECT_EQ(load_hsms_address("p"), fail("HSMS env file not found at {}",
                                           to_text(env_folder() / "p" / platform::to_path(name))));
  }
  // Shows that no call above loaded the outside file, not even while returning an error.
  EXPECT_FALSE(platform::get_env("LEAKED"));
}

}  // namespace
}  // namespace zolt::env
