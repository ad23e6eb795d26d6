#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "peer.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/positional_file.h"
#include "platform/process.h"
#include "platform/windows/long_path.h"
#include "platform/windows/private_security.h"
#include "platform/windows/write_turn.h"
#include "support/temporary_home.h"
#include "support/waiting.h"

namespace zolt::platform {
namespace {

using test::unique_name;

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring copy = text;
  LocalFree(text);
  return copy;
}

std::wstring process_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto user = std::make_unique<unsigned char[]>(size);
  GetTokenInformation(token, TokenUser, user.get(), size, &size);
  CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid);
}

bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// In an elevated run the owner of a new file would be the administrators' group, and OWNER RIGHTS
// would then grant every administrator. Wine keeps no access list of a file, only what Unix
// permissions make of it, so the descriptor that files are created with is read here; elevation
// cannot be shown at all.
TEST(PrivateFiles, AreOwnedByTheAccountThatMadeThemAndOpenToItAlone) {
  const auto attributes = private_file_security();
  ASSERT_TRUE(attributes) << attributes.error().message();
  EXPECT_EQ(private_file_security().value(), *attributes) << "made once";
  const PSECURITY_DESCRIPTOR descriptor = (*attributes)->lpSecurityDescriptor;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing is inherited from the folder";
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
  ASSERT_NE(owner, nullptr) << "not left to the token, whose owner may be a group";
  EXPECT_EQ(sid_text(owner), process_user());

  BOOL present = FALSE;
  PACL list = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
  ASSERT_TRUE(present && list != nullptr);
  ULONG count = 0;
  EXPLICIT_ACCESS_W* entries = nullptr;
  ASSERT_EQ(GetExplicitEntriesFromAclW(list, &count, &entries), ERROR_SUCCESS);
  std::vector<std::wstring> granted;
  for (ULONG i = 0; i < count; ++i) {
    EXPECT_EQ(entries[i].grfAccessMode, GRANT_ACCESS);
    EXPECT_EQ(entries[i].grfAccessPermissions & FILE_ALL_ACCESS, FILE_ALL_ACCESS);
    ASSERT_EQ(entries[i].Trustee.TrusteeForm, TRUSTEE_IS_SID);
    granted.push_back(sid_text(reinterpret_cast<PSID>(entries[i].Trustee.ptstrName)));
  }
  LocalFree(entries);
  EXPECT_THAT(granted, testing::ElementsAre(process_user()));

  const Path file = test::home() / "audit.key";
  ASSERT_TRUE(write_file(file, "secret", File::Mode::CreatePrivate));
  EXPECT_EQ(read_file(file).value(), "secret");
}

// Moves the account's profile folder away while it lives.
class MissingProfile {
 public:
  explicit MissingProfile(std::wstring folder) : folder_(std::move(folder)) {
    moved_ = MoveFileW(folder_.c_str(), (folder_ + L".away").c_str());
  }
  ~MissingProfile() {
    if (moved_) MoveFileW((folder_ + L".away").c_str(), folder_.c_str());
  }
  bool moved() const { return moved_; }

 private:
  std::wstring folder_;
  bool moved_;
};

TEST(Profile, TheFolderIsGivenEvenWhileItIsMissing) {
  // Windows itself refuses to move the profile folder of a signed-in account.
  if (!under_wine()) GTEST_SKIP() << "only Wine lets the profile folder of its account be moved";
  const auto folder = profile_folder();
  ASSERT_TRUE(folder);
  const MissingProfile missing(folder->native());
  ASSERT_TRUE(missing.moved()) << GetLastError();
  EXPECT_EQ(profile_folder(), folder);
}

// The server end of a pipe, made as the zolt application makes its own.
HANDLE create_server(const std::wstring& name, DWORD buffer) {
  const HANDLE server =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                       PIPE_UNLIMITED_INSTANCES, buffer, buffer, 0, nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  return server;
}

// A disk file whose turn is held, as by a write that has stalled on a share that has gone, holds
// up the writes to that file only.
TEST(Files, AStalledWriteHoldsUpNoOtherFile) {
  const Path stalled_file = test::home() / "stalled.log";
  const Path other_file = test::home() / "other.log";
  ASSERT_TRUE(write_file(stalled_file, ""));
  const HANDLE held = CreateFileW(system_path(stalled_file).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto stalled = std::make_optional<WriteTurn>(held);

  auto waiting = std::async(std::launch::async, [&] {
    return write_file(stalled_file, "late\n", File::Mode::Append).has_value();
  });
  auto other = std::async(std::launch::async, [&] {
    return write_file(other_file, "line\n", File::Mode::Append).has_value();
  });
  ASSERT_EQ(other.wait_for(test::PATIENCE), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the file's own writes wait for its turn";
  stalled.reset();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(read_file(stalled_file).value(), "late\n");
  CloseHandle(held);
}

// Whoever made the pipe can learn who connected, but cannot act as them, whichever of the layer's
// calls opened it: a host's path may name a pipe. Wine makes every client of a pipe impersonable
// at full level, whatever the client asked for, so only Windows shows it.
TEST(Pipes, TheServerCanIdentifyTheClientButNotActAsIt) {
  if (under_wine()) GTEST_SKIP() << "Wine ignores the level that a pipe's client asks for";
  const std::string name = R"(\\.\pipe\)" + unique_name("zolt.test.level");
  const struct {
    const char* opener;
    std::function<bool()> open_and_write;
  } openers[] = {
      {"Pipe",
       [&] {
         return Pipe::open(name).and_then([](Pipe pipe) { return pipe.write("x"); }).has_value();
       }},
      {"File", [&] { return write_file(to_path(name), "x", File::Mode::Append).has_value(); }},
      {"PositionalFile",
       [&] {
         auto file = PositionalFile::open(to_path(name));
         return file && file->write_at(0, "x").has_value();
       }},
  };
  for (const auto& [opener, open_and_write] : openers) {
    SCOPED_TRACE(opener);
    const HANDLE server = create_server(to_path(name).native(), 4096);
    SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
    std::thread serving([&] {
      ConnectNamedPipe(server, nullptr);
      char byte = 0;
      DWORD count = 0;
      if (!ReadFile(server, &byte, 1, &count, nullptr) || !ImpersonateNamedPipeClient(server)) {
        return;
      }
      HANDLE token = nullptr;
      if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
        CloseHandle(token);
      }
      RevertToSelf();
    });
    EXPECT_TRUE(open_and_write());
    serving.join();
    EXPECT_EQ(level, SecurityIdentification);
    CloseHandle(server);
  }
}

}  // namespace
}  // namespace zolt::platform
