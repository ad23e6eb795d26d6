#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>

#include <future>
#include <memory>
#include <thread>

#include "peer.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/windows/private_security.h"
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

// A file that an elevated run made belongs to the administrators' group; the same account's
// unelevated runs still open it because the account itself is granted access. Wine keeps no access
// list of a file, only what Unix permissions make of it, so the descriptor that files are created
// with is read here; elevation cannot be shown at all.
TEST(PrivateFiles, AreOpenToTheirOwnerAndTheAccountThatMadeThemAndNoOneElse) {
  SECURITY_ATTRIBUTES* const attributes = private_file_security();
  ASSERT_NE(attributes, nullptr);
  EXPECT_EQ(private_file_security(), attributes) << "made once";
  const PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing is inherited from the folder";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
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
  // OWNER RIGHTS and the account of the process.
  EXPECT_THAT(granted, testing::UnorderedElementsAre(L"S-1-3-4", process_user()));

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

// A write that stalls, here on a pipe whose reader has stopped, holds up writes to that file
// only.
TEST(Files, AStalledWriteHoldsUpNoOtherFile) {
  const std::string name = R"(\\.\pipe\)" + unique_name("zolt.test.stalled");
  const HANDLE server = create_server(to_path(name).native(), 16);
  auto stalled = File::open(to_path(name), File::Mode::Replace);
  ASSERT_TRUE(stalled) << stalled.error().message();
  ConnectNamedPipe(server, nullptr);
  const std::string flood(1 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return stalled->write(flood).has_value(); });
  // The first bytes have arrived, so the write has begun, and the rest cannot go anywhere.
  char first = 0;
  DWORD count = 0;
  ASSERT_TRUE(ReadFile(server, &first, 1, &count, nullptr));

  auto other = std::async(std::launch::async, [] {
    return write_file(test::home() / "other.log", "line\n", File::Mode::Append).has_value();
  });
  EXPECT_EQ(other.wait_for(test::PATIENCE), std::future_status::ready);

  std::string rest(flood.size(), '\0');
  for (size_t read = 1; read < flood.size(); read += count) {
    ASSERT_TRUE(ReadFile(server, rest.data(), static_cast<DWORD>(rest.size()), &count, nullptr));
  }
  EXPECT_TRUE(writing.get());
  EXPECT_TRUE(other.get());
  CloseHandle(server);
}

// Whoever made the pipe can learn who connected, but cannot act as them. Wine makes every client
// of a pipe impersonable at full level, whatever the client asked for, so only Windows shows it.
TEST(Pipes, TheServerCanIdentifyTheClientButNotActAsIt) {
  if (under_wine()) GTEST_SKIP() << "Wine ignores the level that a pipe's client asks for";
  const std::string name = R"(\\.\pipe\)" + unique_name("zolt.test.level");
  const HANDLE server = create_server(to_path(name).native(), 4096);
  auto pipe = Pipe::open(name);
  ASSERT_TRUE(pipe) << pipe.error().message();
  ConnectNamedPipe(server, nullptr);
  ASSERT_TRUE(pipe->write("x"));
  char byte = 0;
  DWORD count = 0;
  ASSERT_TRUE(ReadFile(server, &byte, 1, &count, nullptr));

  SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
  std::thread([&] {
    ASSERT_TRUE(ImpersonateNamedPipeClient(server));
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      DWORD size = 0;
      GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
      CloseHandle(token);
    }
    RevertToSelf();
  }).join();
  EXPECT_EQ(level, SecurityIdentification);
  CloseHandle(server);
}

}  // namespace
}  // namespace zolt::platform
