// Writing a whole file at a path the host names, and making a file that must appear whole.
#pragma once

#include <chrono>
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

// How long a save waits for its turn behind other saves of the same file before it gives up
// with `FileRefusal::busy`.
inline constexpr std::chrono::milliseconds SAVE_TURN_WAIT = std::chrono::seconds(30);

// Writes `bytes` as the whole content of the file that `path` names, keeping what that file is,
// as a plain write (open, empty, write) would, and succeeding wherever such a write would.
// - Saves of one file take turns, within the process and between processes: on Linux under the
//   folder's own lock (`flock` of the folder), which makes saves of one folder take turns, on
//   Windows under a named mutex of the folder's identity (its volume and index) and the file's
//   long name, which every name of the file shares (an 8.3 name, a path through a junction or a
//   linked folder); and every save holds the file itself locked while it writes or replaces it.
//   A save waits at most `turn_wait` for its turn. In a folder that the account may search but
//   not read, no folder lock can be had: there the new file's own lock and the file's lock keep
//   saves of one file apart. A lock is the saving process's alone: a forked child closes its
//   copies of the descriptors that hold one, and its turns within the process begin afresh, so
//   that it saves as its parent does.
// - A symbolic link is followed, and stays; a link to a file that is not there creates that file.
//   A link that the system's link protections would not let a plain open follow is refused so.
// - Anything but a regular file (a folder, a device, a pipe, a socket) is refused untouched, as
//   `File::open` refuses it (`FileRefusal::not_regular`); a device is never opened. A file that
//   is there is opened for writing first, so that one the account may not write is refused as a
//   plain write refuses it, whatever a rename could do.
// - The bytes go to a new file beside the target, synced, given the old file's owner, group,
//   extended attributes (access lists among them, and none where the old file had none), file
//   flags and, last, its mode, and then swapped into place. Extended attributes that the account
//   cannot list (`trusted.*` for an account without the right) are out of its reach and not
//   kept. A swap that finds, in place of the file decided on, something that another program put
//   there is undone and decided on afresh.
// - Otherwise (a file with several names, a new file that cannot be made like the old one, a
//   refused rename: a bind-mounted file, another file system, a sticky folder and another
//   account's file) the file is emptied and written in place under its lock, so that two saves
//   never mix.
// - A full disk or a file size limit fails the save before the old file is touched, where the
//   save goes through a rename.
// The new file has one fixed name beside the target (`temporaries::name_for`; on Windows of the
// target's long name, whichever name the path gave); one that a killed save left is removed by
// the next save of the same file, unless it is no regular file of this account or of the target's
// owner, in which case that save writes in place. Safe from any thread, and with other processes.
OsResult<Saved> save_file(const Path& path, std::string_view bytes,
                          std::chrono::milliseconds turn_wait = SAVE_TURN_WAIT);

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

// The one name of the new file beside the file named `name`: the name and ".zolt-new", the name
// cut at a character and marked with a hash of the whole name where that would pass the limit.
std::basic_string<Path::value_type> name_for(std::basic_string_view<Path::value_type> name);

}  // namespace temporaries

}  // namespace zolt::platform
