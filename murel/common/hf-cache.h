// The local hub cache: repository folders with blobs, snapshots and refs,
// lock files under ".locks", and the hub requests that fill it.
#pragma once

#include "download.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct common_cached_model {
    std::string repo;
    std::string tag;
    std::string to_string() const { return repo + ":" + tag; }
};

// Set once links cannot be made; snapshot files are then moved in place.
extern std::atomic<bool> cache_degraded_mode;

// Computed once per process; throws std::runtime_error when no source names it.
std::filesystem::path get_hub_cache_directory();
std::string repo_to_folder_name(const std::string& repo);
std::string folder_name_to_repo(const std::string& name);
std::filesystem::path get_repo_cache_path(const std::string& repo);
bool is_valid_repo_id(const std::string& repo);
bool is_valid_oid(const std::string& oid);
bool is_valid_commit(const std::string& commit);
std::string get_lock_file_path(const std::string& repo, const std::string& oid);
bool is_path_inside(const std::filesystem::path& base, const std::string& name);
std::string get_cached_ref(const std::filesystem::path& repo_folder);
std::vector<common_hf_file> get_cached_files(const std::string& repo);
std::vector<common_cached_model> common_list_cached_models();
// Links (or, in degraded mode, moves) a finished blob into its snapshot; a
// blob that a run of another commit moved into its own snapshot is copied
// from there. Throws std::runtime_error when the lock is not taken, the
// caller cancels, or the file cannot be placed. A cache that cannot be
// written (read-only, another account's), a blob that was not fetched (no
// room on the disk) or a snapshot without room for the file serves the same
// file of the cache's current snapshot instead, with a warning; `served`
// then names that snapshot's commit, else the file's own.
std::string finalize_file(const common_hf_file& file, const std::function<bool()>& should_continue = nullptr,
                          std::string* served = nullptr);

// True when `file` is in the cache under neither of its names, the cache
// cannot be written (its lock cannot be taken: a read-only cache, another
// account's) and the snapshot the cache names holds a file of that name:
// finalize_file then serves that one, and there is nothing to fetch.
bool common_hf_serves_cached_instead(const common_hf_file& file);

// Removes the partial downloads in the repository's blobs that no file of
// `files` (the commit the hub names) can resume, each under its own lock and
// only when no one holds that: their space is free for the files of the run.
void common_hf_drop_stale_partials(const std::string& repo, const std::vector<common_hf_file>& files);

// The file of the same name in the snapshot the cache names, when that is
// another commit than the file's own and holds it whole; "" otherwise.
std::string common_hf_cached_copy(const common_hf_file& file);

// Without links, the file of the same content in another snapshot (a run of
// another commit moved the blob there) when neither of the file's own names
// is there: placing the file copies it, so there is nothing to fetch. ""
// otherwise.
std::string common_hf_sibling_copy(const common_hf_file& file);

// Writes the refs file that get_repo_commit chose for the repository, once
// every file of the run is placed, and only when `commit` (the commit whose
// files the run placed) is the one it chose.
void common_hf_write_pending_ref(const std::string& repo, const std::string& commit);

// The git object id of a file's content: the sha1 of "blob <size>", a zero
// byte and the content; "" when it cannot be read.
std::string git_blob_id(const std::filesystem::path& p);

// Hub API: the chosen branch's commit (its refs file is written by
// common_hf_write_pending_ref, once the commit's files are in place) and the
// commit's file tree. Failures are logged and give empty results.
// `why`, when given, receives the cause of an empty result.
std::string get_repo_commit(const std::string& repo, const std::string& token, std::string* why = nullptr);
// `at_commit`, when a commit, lists that commit and leaves the branch alone:
// the plans of one run that name one repository list it at one commit.
std::vector<common_hf_file> get_repo_files(const std::string& repo, const std::string& token,
                                           const std::string& at_commit = "", std::string* why = nullptr);
