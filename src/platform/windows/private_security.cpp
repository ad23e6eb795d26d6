/*
 * Builds the security attributes for private files from the SID of the process token's user,
 * written into a descriptor string that the system parses. A mutex covers both the making and the
 * cached pointer, so concurrent first callers get the same attributes.
 */
#include "platform/windows/private_security.h"

#include <sddl.h>

#include <memory>
#include <mutex>
#include <string>

namespace zolt::platform {
namespace {

// The account that the process runs as, in the text form of a security descriptor.
OsResult<std::wstring> process_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return tl::unexpected(last_error());
  }
  OsResult<std::wstring> user = tl::unexpected(std::error_code());
  DWORD size = 0;
  // This call is meant to fail: it only reports the size that the token's user needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  wchar_t* text = nullptr;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    // Copies the text, which the system allocated and LocalFree releases next.
    user = text;
    LocalFree(text);
  } else {
    // Read before CloseHandle, which could replace the thread's last error.
    user = tl::unexpected(last_error());
  }
  CloseHandle(token);
  return user;
}

}  // namespace

OsResult<SECURITY_ATTRIBUTES*> private_file_security() {
  static std::mutex MAKING;
  static SECURITY_ATTRIBUTES* made = nullptr;
  const std::lock_guard making(MAKING);
  if (made != nullptr) return made;
  const auto user = process_user();
  if (!user) return tl::unexpected(user.error());
  const std::wstring text = L"O:" + *user + L"D:P(A;;FA;;;" + *user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return tl::unexpected(last_error());
  }
  // Set only once everything has succeeded, so a failure leaves it null for the next call. The
  // attributes merely point to the descriptor, so it is not freed.
  made = new SECURITY_ATTRIBUTES{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                 .lpSecurityDescriptor = descriptor,
                                 .bInheritHandle = FALSE};
  return made;
}

}  // namespace zolt::platform
