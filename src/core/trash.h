#pragma once

#include <filesystem>
#include <string>

namespace velunor {

/// Where a file went when it was put in the trash.
enum class Trashed { Moved, NoTrash };

/// Moves `file` into the desktop's trash as the freedesktop.org trash specification
/// lays it out: the home trash (`$XDG_DATA_HOME/Trash`, else `~/.local/share/Trash`)
/// when the file is on the same file system, else `.Trash-<uid>` at the top of the
/// file's own file system. The `info/<name>.trashinfo` record is written first (with
/// O_EXCL, so two trashings never share a name) and removed again when the move
/// fails, so a file manager can always put the file back. `NoTrash` when neither
/// trash can take the file; the file is untouched then. Throws std::system_error
/// when the file itself cannot be moved for another reason.
Trashed move_to_trash(const std::filesystem::path& file);

/// The home trash folder of this user, as the environment names it.
std::filesystem::path home_trash();

}  // namespace velunor
