// Writing a whole file at a path the host names, and making a file that must appear whole.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.h"

namespace zolt::platform {

// How `save_file` wrote the file.
struct Saved {
  // Through a new file beside it and a rename: a reader, and the file after a crash, hold either
  // the old bytes or the new ones, whole. Otherwise the file was emptied and written in place,
  // and until the call returns a reader may see it empty or partly written.
  bool atomic = false;
  // Set when the rename was made but the folder could not be synced (a folder that lets the
  // account create files but not list them): the new file is there, but a crash could still undo
  // the rename.
  std::error_code folder_not_synced;
};

// Writes `bytes` as the whole content of the file that `path` names, keeping what that file is.
// - A symbolic link is followed, and stays; a link to a file that is not there creates that file.
// - Anything but a regular file (a folder, a device, a pipe, a socket) is refused untouched, as
//   `File::open` refuses it (`FileRefusal::not_regular`); a device is never opened. A file that
//   is there is opened for writing first, so that one the account may not write is refused as a
//   plain write refuses it, whatever a rename could do.
// - The bytes go to a new file beside the target, held locked, synced, and then renamed over it,
//   where the rename keeps what the file was: the folder lets a file be made in it (a sticky
//   folder keeps another account's file from being renamed over), the file has one name, its
//   owner, group, mode and extended attributes (an access list among them) can all be set on the
//   new file, and the new file's name fits. Where the system swaps two names at once, the rename
//   is a swap, checked against what was decided on, so that nothing put there meanwhile is lost;
//   a target removed or replaced meanwhile is decided on afresh.
// - Otherwise the file is created, or emptied when it exists, and written in place.
// - A full disk or a file size limit fails the save before the old file is touched, where the
//   save goes through a rename.
// The new file is named "NAME.<24 hex digits>.tmp"; a name too long for that is cut at a
// character boundary and marked with a hash of the whole name. A new file that a killed save
// left is removed by the next save of the same file; a file that merely looks like one, or that
// a living save holds, is not. Safe from any thread, and with other processes.
OsResult<Saved> save_file(const Path& path, std::string_view bytes);

// Makes the file `path` with `bytes`, closed to other accounts from the start, unless something
// is there already: the bytes go to a new file beside it, which is synced and then linked (on
// Windows moved) into place without replacing anything, and the folder is synced. Returns false
// when a file was there first, which is then left as it is. The name never shows a partial file,
// and a kill at any moment leaves either nothing there or the whole file; the new file of a
// killed call is removed by the next call for the same path.
OsResult<bool> create_whole_file(const Path& path, std::string_view bytes);

// The names of the new files beside a file, which only this layer makes and removes.
namespace temporaries {

// The longest file name, in the system's units (bytes of UTF-8, or UTF-16 units on Windows).
constexpr size_t NAME_LIMIT = 255;

// The name of a new file beside the file named `name`, from 8 random bytes `tag`.
std::basic_string<Path::value_type> name_for(std::basic_string_view<Path::value_type> name,
                                             uint64_t tag);

// Whether `candidate` is a name that `name_for(name, ...)` gives. A name that merely looks like
// one (the right shape, a wrong check) is not.
bool is_name_for(std::basic_string_view<Path::value_type> name,
                 std::basic_string_view<Path::value_type> candidate);

}  // namespace temporaries

}  // namespace zolt::platform
