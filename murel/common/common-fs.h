// The common library's own folders and whole-file writes: the cache and
// configuration folders, files inside the cache, and atomic replacement.
#pragma once

#include <filesystem>
#include <string>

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

// True when the path exists and is a folder; errors other than a missing
// path raise std::filesystem::filesystem_error.
bool fs_is_directory(const std::string& path);

// Writes content to a temporary file beside the target and renames it onto
// the target, so readers see the old or the whole new file. Throws
// std::runtime_error "failed to write file: <target>" and leaves the target
// unchanged on failure.
void fs_write_file_atomic(const std::filesystem::path& target, const std::string& content);
