// Small files the program keeps for itself: replaced whole, so that readers
// and crashes never see half of one, and read back with the care owed to a
// file that anyone with the user's rights may have swapped for something else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace k7m::shell {

// Writes `contents` to a new temporary file beside `target`, flushes it to
// the disk and renames it over `target`. Afterwards `target` holds either its
// old contents or all of `contents`; on failure the old file is untouched,
// the temporary file is gone and the error says which step failed and why.
// (On POSIX the directory is flushed last; should only that fail, the file
// has been replaced and the error begins with "replaced, but".)
// The directory must exist. On POSIX the new file is readable by its owner
// alone (0600); on Windows it takes the access rules of its directory.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents);

// Creates `dir` and its missing parents. On POSIX the directories it creates
// are accessible by their owner alone (0700); existing ones are left as they
// are. On Windows they take the access rules of their parent.
Status create_private_directories(const std::filesystem::path& dir);

}  // namespace k7m::shell

namespace k7m::shell {

// The whole text of a small file of the program's own; nothing where there
// is none. Only a plain file is read (a link is followed to one): a pipe or
// a device would hold the start up or never end, so it is refused without
// being waited on, and so is a file over `max_bytes`, which no file of ours
// grows to. The error says why ("it is a folder", "it is larger than 64 KiB").
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& file,
                                                   std::size_t max_bytes);

// The refusal of a file over `max_bytes`, as both readers word it.
std::string too_large(std::size_t max_bytes);

// Whether a file of answers the program acts on, and the folder it lies in,
// are this user's alone: owned by the user and writable by nobody else. A
// file another account could have written is no answer of this user's.
Status check_private_file(const std::filesystem::path& file);

// Removes the temporary files that replace_file_atomically() leaves beside
// `target` when the process is killed between writing and renaming. Only
// names of its exact form are touched; call it while no other writer of
// `target` runs. Returns how many it removed.
std::size_t remove_stale_temporary_files(const std::filesystem::path& target);

}  // namespace k7m::shell
