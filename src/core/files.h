#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velunor {

namespace fs = std::filesystem;

/// Replaces `path` whole: writes a temporary file beside it, flushes it to disk,
/// renames it over the old one and flushes the folder, so a reader sees either the
/// old or the new content and a power loss after the return keeps the new one.
/// Throws std::system_error. `OwnerOnly` makes the file readable by its owner alone
/// from its first byte on (mode 0600 whatever the umask), for secrets.
enum class FileAccess { Shared, OwnerOnly };
void write_file_atomic(const fs::path& path, std::string_view content,
                       FileAccess access = FileAccess::Shared);

/// Flushes a folder's entries (a rename, a new link) to disk. Throws
/// std::system_error.
void sync_folder(const fs::path& folder);

/// True for a name that a save of this program writes aside and then renames or
/// links into place: `write_file_atomic`'s `*.tmp-XXXXXXXX`, `place_file`'s
/// `.NAME.part-XXXXXXXX`, the tag saves' `.tags-XXXXXX` and the tag editor's
/// `.copy-XXXXXXXXXXXX`. One still there at a start belongs to a run that died.
bool is_unfinished_save(std::string_view name);

/// Removes the files of unfinished saves (`is_unfinished_save`) in `folder` and its
/// subfolders down to `depth` levels; links are not followed. Returns how many went.
std::size_t sweep_unfinished_saves(const fs::path& folder, int depth);

/// Puts the file `from` at `to` without ever replacing something there: false (and
/// `from` untouched) when `to` exists. Across file systems the copy is made under a
/// hidden name beside `to` and linked in when whole, so `to` never shows a partial
/// file. Throws std::system_error on other failures.
bool place_file(const fs::path& from, const fs::path& to);

/// Keeps a state file that could not be read back under a new name beside it,
/// `<name>.broken-<UTC time>` (with `-N` after a name already taken), so that the save
/// which follows a failed load destroys nothing nobody could read. Never replaces a
/// kept copy; failures are ignored.
void keep_broken_aside(const fs::path& file) noexcept;

/// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

/// Removes a file or folder tree, ignoring every failure.
void remove_quietly(const fs::path& path) noexcept;

/// The executable `name` on the search path, as the shell would find it.
std::optional<fs::path> which(std::string_view name);

/// The user's home folder ($HOME, else the password database).
fs::path home_folder();

/// True when `inner` is `outer` itself or lies below it; both must be absolute
/// and normalised (links and `..` resolved).
bool is_within(const fs::path& inner, const fs::path& outer);

/// A client-supplied file name made safe to store: its last path component,
/// reserved characters and controls as '_', at most 200 bytes (cut between
/// characters, a short extension kept), "datei" if empty or only dots.
std::string safe_filename(std::string_view name);

}  // namespace velunor
