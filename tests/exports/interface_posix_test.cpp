// The library's interface is the header: every function it declares is exported, and nothing else.
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "zoltiolib.h"

namespace zolt::test {
namespace {

// The exports that hosts are promised, by area.
const std::set<std::string> PROMISED = {
    // lifecycle and frame
    "SetHost",
    "Init",
    "InitDictionary",
    "InitEcho",
    "InitZolt",
    "Execute",
    "GetVersion",
    "GenerateULID",
    "FreeBytes",
    "ForceGC",
    // host callbacks
    "SetAuthFailureCallback",
    "SetExecuteStepCallback",
    "SetFlowFinishedCallback",
    "SetFlowIssueCallback",
    "SetFlowOccuredCallback",
    "SetHsmsEventCallback",
    "SetHsmsMessageCallback",
    "SetHsmsStatusCallback",
    "SetKeyNotFoundCallback",
    "SetRequestCallback",
    "SetRequestGetCallback",
    "SetRequestLibCallback",
    "SetRequestSecsCallback",
    "SetRequestSetCallback",
    "SetSessionChangedCallback",
    "SetSessionTimeoutCallback",
    "SetSysMessageCallback",
    // logging and diagnostics
    "NewLogger",
    "NewLoggerWithPath",
    "WriteLog",
    "WriteErrorLog",
    "WriteWarningLog",
    "WriteDebugLog",
    "WriteFlowLog",
    "WriteJsonLog",
    "EnableProfiling",
    "DisableProfiling",
    "LogMemoryUsage",
    "GetGlobalStateReport",
    // flow state
    "UpdatedFlowStatus",
    "GetFlowStatus",
    "GetControlStatus",
    "LockController",
    "ReleaseController",
    "AbortController",
    "CompleteFlow",
    "ClearFlow",
    "InitInnerFlow",
    // step execution
    "ExecuteStep",
    "MoveToNextStep",
    "MoveToStep",
    "StepCallCompleted",
    "SetStepStatus",
    "UpdatedFlowStep",
    "UpdatedStepStatus",
    "ActiveStep",
    "PushFlow",
    "NotifyStepAlarm",
    "NotifyStepAlarmSet",
    "NotifyStepAlarmClearAll",
    "NotifyStepAlarmClearSpecific",
    "NotifyStepAlert",
    // server link and notifications
    "DisconnectGrpcClient",
    "ConnectToNamedPipe",
    "DisconnectZoltNamedPipe",
    "SendLocalMessage",
    // models
    "RegisterModel",
    "GetModelDefinition",
    "GetModelBinding",
    "GetModelValue",
    "SetModelValue",
    "PreloadModelBindings",
    "ClearModelBindingCache",
    "SetModelUpdateCallback",
    // pages and documents
    "IsPageExists",
    "IsPageExistsFromDB",
    "IsPageRegistryReady",
    "DocumentCatchTable",
    "DocumentSavePageFile",
    // values, messages and packages
    "Get",
    "Set",
    "GetFunc",
    "Getentry",
    "GetEntriesMetadata",
    "GetGroups",
    "AddMessageToGroup",
    "CreateMemory",
    "OpenSharedMemoryMap",
    "NewMessage",
    "GetMessageName",
    "GetMessageProperty",
    "GetProperty",
    "GetMessageDataType",
    "GetEnumItemArrayText",
    "PushMessage",
    "PushEnum",
    "PushPackage",
    "PushConfig",
    "PushComment",
    "InitPackage",
    "InitInnerPackage",
    "ActiveGetMethod",
    "ActiveSetMethod",
    "AutoCallGetMethods",
    "UpdateGetAction",
    "Updated",
    "Failed",
    "Canceled",
    "Commited",
    "Type",
    "GetLastPushError",
    "GetLastSetRuleMessage",
    // publishing
    "PushRepo",
    "GetRepoVersion",
    "UpdatedEvent",
    "GantEventRegistryFunc",
    // HSMS
    "ActivateGemBroadcast",
    "SetHSMSHost",
    "HSMSSubscribeEvents",
    "HSMSSubscribeStatus",
    "HSMSSubscribeMessages",
    "SecsSendFunc",
    "SecsSendEventFunc",
    "SetResponseSecs",
    // notification server
    "StartNotificationServer",
    "StopNotificationServer",
    "RegisterNotificationEndpoint",
    // sessions
    "SessionLogin",
    "SessionLogout",
    "SessionSignup",
    "SessionChangePassword",
    "SessionDeleteUser",
    "SessionReassignControlState",
    "SessionGetControlState",
    "SessionGetCurrentRole",
    "SessionGetCurrentUserId",
    "SessionGetCurrentUserName",
    "SessionGetLoginTime",
    "SessionGetUsers",
    "SessionIsAuthenticated",
    // the decompression library's internal-error hook
    "bz_internal_error",
};

// Reads in binary mode, so the same function serves the header's text and the library's ELF image.
// A file that cannot be opened gives an empty string, which the callers turn into a failed
// comparison or an explicit failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the functions that the header declares for export, outside its macros.
std::set<std::string> declared_in_header() {
  // Preprocessor lines go first, since the `#define` of `ZOLT_API` itself could otherwise be taken
  // for the start of a declaration. `$1` puts back the newline that the pattern consumed, so the
  // neighbouring lines stay apart.
  const std::string header =
      std::regex_replace(read_file(ZOLT_HEADER), std::regex(R"((^|\n)\s*#[^\n]*)"), "$1");
  // Captures the identifier right before the first parenthesis: `ZOLT_API int32_t Foo(int a);`
  // gives `Foo`. Excluding `;` and `(` from the skipped part keeps a match from running on into
  // the next declaration.
  const std::regex declaration(R"(ZOLT_API\s+[^;(]*?\b([A-Za-z_]\w*)\s*\()");
  std::set<std::string> names;
  for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// The path of the loaded library, found through one of its exports.
std::string library_path() {
  // Zeroed so that `dli_fname` is still null when `dladdr` fails. The path is then empty, and
  // `exported_by_library` reports it as no ELF file.
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&GetVersion), &info), 0);
  return info.dli_fname != nullptr ? info.dli_fname : "";
}

// The symbols that the library's file defines and lets other modules see.
std::set<std::string> exported_by_library(const std::string& path) {
  const std::string image = read_file(path);
  std::set<std::string> names;
  // An unreadable file arrives here as an empty image; without this check the copy of the header
  // below would read past its end.
  if (image.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << path << " is no ELF file";
    return names;
  }
  Elf64_Ehdr header;
  // Copied rather than cast: the bytes of a string carry no promise of the alignment that the ELF
  // structures need. Sections and symbols are read in the same way.
  std::memcpy(&header, image.data(), sizeof header);
  // Gives the section header at `index`. The table starts at `e_shoff`, and its stride is the
  // entry size that the file states, not the size of the structure.
  const auto section = [&](size_t index) {
    Elf64_Shdr out;
    std::memcpy(&out, image.data() + header.e_shoff + index * header.e_shentsize, sizeof out);
    return out;
  };
  for (size_t index = 0; index < header.e_shnum; ++index) {
    const Elf64_Shdr symbols = section(index);
    // The dynamic symbol table is the one that the loader resolves names against. The full symbol
    // table would also list the library's internal names.
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, `sh_link` is the index of the section that holds its names.
    const Elf64_Shdr strings = section(symbols.sh_link);
    // Stops before an entry that would not fit whole. With entries of 24 bytes, a table of 48
    // bytes is read at offsets 0 and 24.
    for (size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + symbols.sh_offset + offset, sizeof symbol);
      const int binding = ELF64_ST_BIND(symbol.st_info);
      // An undefined symbol is an import, and a local one cannot be seen from outside. Weak
      // symbols count as exports just as global ones do, but only with default visibility. The
      // reserved first entry of the table is undefined and so drops out here too.
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
          ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT) {
        continue;
      }
      // `st_name` is an offset into the string section, where each name ends with a NUL.
      names.insert(image.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

// The names that one set has and the other lacks, each marked with the side that has it.
std::vector<std::string> differences(const std::set<std::string>& found) {
  // `+Foo` means that `Foo` was found but not promised, `-Foo` that it was promised but not found.
  // An empty result therefore proves the two sets equal, and a failing test prints the names to
  // look at.
  std::vector<std::string> out;
  for (const std::string& name : found) {
    if (!PROMISED.contains(name)) out.push_back("+" + name);
  }
  for (const std::string& name : PROMISED) {
    if (!found.contains(name)) out.push_back("-" + name);
  }
  return out;
}

TEST(Interface, HeaderAndLibraryExportExactlyThePromisedFunctions) {
  // A set drops duplicates silently, so a name listed twice shows up here as a count that is one
  // short. Adding or removing an export means changing this number together with the list and the
  // header.
  EXPECT_EQ(PROMISED.size(), 141u);
  EXPECT_THAT(differences(declared_in_header()), testing::IsEmpty()) << "in the header";
  const std::string path = library_path();
  EXPECT_THAT(differences(exported_by_library(path)), testing::IsEmpty()) << path;

  // `RTLD_NOLOAD` gives a handle only to a library that is already loaded, so a second copy is
  // never tested by mistake. The handle still counts as a reference, which `dlclose` gives back.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  std::vector<std::string> unresolved;
  for (const std::string& name : PROMISED) {
    // `dlsym` on a handle also searches the library's dependencies. It shows that each name can be
    // resolved at run time, while the symbol table above shows that the library itself defines it.
    if (dlsym(library, name.c_str()) == nullptr) unresolved.push_back(name);
  }
  dlclose(library);
  EXPECT_THAT(unresolved, testing::IsEmpty());
}

}  // namespace
}  // namespace zolt::test
