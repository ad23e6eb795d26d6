// The library exports `GetVersion`, and so does kernel32.dll. OpenSSL and liblzma call the
// system's through its import pointer, whose definition in the import library comes with a
// second `GetVersion` that clashes with the library's own. This pointer takes its place: it
// leads to the system's function, found by name. A program that links the DLL's import library
// has the DLL's pointer instead, and so this is a file of its own, linked only where needed.
#include "platform/windows/wide.h"

namespace {

DWORD WINAPI system_get_version() {
  using GetVersionFunction = DWORD(WINAPI*)();
  static const auto system = reinterpret_cast<GetVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetVersion")));
  return system != nullptr ? system() : 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the import library's convention.
extern "C" {
DWORD(WINAPI* __imp_GetVersion)() = system_get_version;
}
