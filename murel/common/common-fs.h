// The common library's own folders and whole-file writes: the cache and
// configuration folders, files inside the cache, and atomic replacement.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Narrow paths are UTF-8 throughout the library, on every platform, as the
// platform layer takes them. These two are the only conversions between such
// a string and the standard path type: on POSIX the same bytes, on Windows
// the wide name (the standard type's narrow forms would use the code page).
std::filesystem::path fs_path_from_utf8(const std::string& utf8);
std::string fs_path_to_utf8(const std::filesystem::path& path);

// File operations of the download cache through the platform layer, which
// gives names past the classic length limit the long-path prefix on Windows
// (the standard library's operations do not).
// Creates the folder and its missing parents; true when it is a folder then.
bool fs_make_dirs(const std::filesystem::path& dir);
// Renames a file onto another, replacing it; false on failure.
bool fs_rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, with the data on disk before the rename and the new name after it;
// true once renamed. A folder that cannot be opened or synced after the
// rename is a warning on the common log naming it and the reason.
bool fs_rename_file_durable(const std::filesystem::path& from, const std::filesystem::path& to);
// Bytes still free for the user on the volume of an existing path; false when unknown.
bool fs_free_space(const std::filesystem::path& path, uint64_t& bytes);
// Copies a file's bytes to a temporary beside `to`, renamed into place once
// whole and synced; false (and nothing new under `to`) on failure.
bool fs_copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes what writes to `target` cut short (a kill) left beside it: the
// temporaries "<name>.<digits>.tmp" of fs_write_file_atomic and
// fs_copy_file. Only the holder of the lock that guards such writes may call
// it. Gives the paths removed.
std::vector<std::filesystem::path> fs_remove_write_leftovers(const std::filesystem::path& target);
// Whether a name is such a temporary of another name's write.
bool fs_is_write_leftover(const std::string& name);
// Removes a file (or an empty folder); true when nothing of that name is left.
bool fs_remove_file(const std::filesystem::path& path);
// Whether something of that name exists; a status that cannot be read raises
// std::runtime_error.
bool fs_exists(const std::filesystem::path& path);
// Whether something of that name exists, a link counted as itself (a link
// whose target is gone too); false when the status cannot be read.
bool fs_exists_no_follow(const std::filesystem::path& path);
// The absolute form of the path with the links of its existing part resolved
// and the rest lexically normalised; false (out unchanged) when the status or
// the name of the existing part cannot be read.
bool fs_weakly_canonical(const std::filesystem::path& path, std::filesystem::path& out);
// The size of a regular file, -1 when it cannot be read.
int64_t fs_file_size(const std::filesystem::path& path);
// The names in a folder (not "." or ".."), as UTF-8; false when it cannot be
// read (names already found stay).
bool fs_list_dir(const std::filesystem::path& dir, std::vector<std::string>& names);
// std::fopen by path; null on failure.
std::FILE* fs_open_file(const std::filesystem::path& path, const char* mode);
// A whole file's bytes (text mode: line ends as the C library's text mode
// gives them, CR LF as LF on Windows); false when it cannot be opened or read.
bool fs_read_file(const std::filesystem::path& path, std::string& out, bool binary = true);
// The first line of a file without its line feed; false when it cannot be read.
bool fs_read_first_line(const std::filesystem::path& path, std::string& line);

// MUREL_CACHE when set and not empty (taken as it is), else the user's cache
// folder ($XDG_CACHE_HOME, else $HOME/.cache) joined with "murelkit". Nothing
// is created. Throws std::runtime_error when no such folder can be named.
std::filesystem::path fs_get_cache_directory();

// A file directly inside the cache folder, which is created when missing.
// Names holding a directory separator, and "", "." or "..", are refused with
// std::runtime_error so that no name reaches outside the folder.
std::filesystem::path fs_get_cache_file(const std::string& name);

// The user's configuration folder ($XDG_CONFIG_HOME, else $HOME/.config)
// joined with "murelkit"; not created. Throws std::runtime_error when unknown.
std::filesystem::path fs_get_config_directory();

// True when the path exists and is a folder (through the layer, long names
// included); a status that cannot be read raises std::runtime_error.
bool fs_is_directory(const std::string& path);

// The failure of fs_write_file_atomic; `reason` is the system's word for it
// (a full disk, a read-only folder).
struct fs_write_error : std::runtime_error {
    std::string reason;
    fs_write_error(const std::string& what, std::string why) : std::runtime_error(what), reason(std::move(why)) {}
};

// Writes content to a temporary file beside the target and renames it onto
// the target, so readers see the old or the whole new file, and a power loss
// leaves no name without its bytes. Throws fs_write_error "failed to write
// file: <target>" and leaves the target unchanged on failure.
void fs_write_file_atomic(const std::filesystem::path& target, const std::string& content);
