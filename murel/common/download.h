// Model download and cache: download records, progress callbacks, the file
// lock, model file names, the hub plan, single-file downloads and the task
// runner. The hub cache layout is in hf-cache.h, the registry pull in docker.h.
#pragma once

#include "ovra-platform.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct common_params_model;

// ---- progress ----

struct common_download_progress {
    std::string url;
    uint64_t downloaded = 0;  // bytes present so far, resumed bytes included
    uint64_t total = 0;       // expected size; 0 when unknown
    bool cached = false;      // served from the cache without a download
};

class common_download_callback {
public:
    virtual ~common_download_callback() = default;
    virtual void start(const common_download_progress& p) = 0;
    virtual void update(const common_download_progress& p) = 0;
    virtual void done(const common_download_progress& p, bool ok) = 0;
    virtual bool is_cancelled() const = 0;
};

// One console line per running download while standard output is a terminal;
// forwards every call to the caller's callback first.
class ProgressBar : public common_download_callback {
public:
    explicit ProgressBar(common_download_callback* inner = nullptr) : inner(inner) {}
    // A download that ended by an exception never calls done: its line is
    // released here so that no stale entry outlives the bar.
    ~ProgressBar() override;
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void start(const common_download_progress& p) override;
    void update(const common_download_progress& p) override;
    void done(const common_download_progress& p, bool ok) override;
    bool is_cancelled() const override;

    std::string label;
    unsigned label_width = 0;
    common_download_callback* inner;

    // Shared by every bar: which line each bar on screen owns.
    static std::mutex mutex;
    static std::map<const ProgressBar*, int> lines;
    static int line_count;
    static void unregister(const ProgressBar* bar);  // mutex held

    // The line drawn for a progress state (without cursor movement); exposed
    // for tests of the layout.
    std::string format_line(uint64_t downloaded, uint64_t total) const;
};

// ---- records ----

struct common_download_opts {
    std::string bearer_token;
    std::vector<std::pair<std::string, std::string>> headers;
    bool offline = false;
    bool download_mmproj = false;
    bool download_mtp = false;
    bool download_eagle3 = false;
    bool download_dflash = false;
    bool download_dspark = false;
    common_download_callback* callback = nullptr;  // not owned
    // A whole cached copy of an older version of the file (the snapshot the
    // cache names): served, out of date, when the disk has no room for this one.
    std::string cached_copy;
    // The commit to plan a hub repository at, when one plan of the run has
    // listed it already; "" asks the hub for its branch.
    std::string commit;
};

struct common_hf_file {
    std::string path;        // inside the repository, "/"-separated
    std::string url;         // where to download it
    std::string local_path;  // where the download is written
    std::string final_path;  // its place in the snapshot
    std::string oid;         // content id; may be empty
    std::string repo;        // owner/name
    std::string commit;      // the commit whose snapshot holds final_path; may be empty
};

struct common_hf_companion_kind {
    const char* name;
    const char* marker;
    bool drafter;
};

// ORDER: the hub plan walks this table in this order.
// Constant data: nothing is allocated at load.
extern const std::array<common_hf_companion_kind, 5> common_hf_companion_kinds;

bool common_hf_has_companion_marker(const std::string& text);

// ---- lock file ----

// Exclusive lock on byte 0 of a lock file; an empty path locks nothing.
class common_file_lock {
public:
    explicit common_file_lock(std::string path) : path(std::move(path)) {}
    ~common_file_lock() { unlock(); }
    common_file_lock(const common_file_lock&) = delete;
    common_file_lock& operator=(const common_file_lock&) = delete;

    // 0 locked (or nothing to lock), 1 held by another descriptor, 2 error.
    int try_lock();
    // Polls every 100 ms while the lock is held elsewhere; stops when
    // should_continue answers false.
    bool acquire(const std::function<bool()>& should_continue = nullptr);
    void unlock();

    std::string path;
    ovra_plat_file_lock file = nullptr;  // the open lock file, null until the first try
    bool locked = false;
    std::string error;  // why the last try failed (2); the caller says it at the level it deserves
};

// ---- model file names ----

struct common_model_file_name {
    std::string prefix;
    std::string tag;  // upper case
    int split_index = 0;
    int split_count = 0;
};

common_model_file_name common_parse_model_file_name(const std::string& name);
// All part names of a split model's first name (or URL). Throws
// std::runtime_error for a part count above common_download_max_split_count.
std::vector<std::string> common_download_split_names(const std::string& name);
constexpr int common_download_max_split_count = 1024;
int common_quant_bits(const common_hf_file& file);
bool common_hf_is_model_file(const common_hf_file& file);
common_hf_file common_hf_find_quant_file(const std::vector<common_hf_file>& files, const std::string& tag);
std::vector<common_hf_file> common_hf_find_split_parts(const std::vector<common_hf_file>& files,
                                                       const common_hf_file& primary);
common_hf_file common_hf_find_companion_file(const std::vector<common_hf_file>& files, const common_hf_file& primary,
                                             const std::string& marker, const std::string& tag);

// ---- hub plan and downloads ----

struct common_hf_repo_ref {
    std::string repo;
    std::string tag;
};

// Throws std::invalid_argument for a text that is not <user>/<model>[:quant].
common_hf_repo_ref common_hf_repo_parse(const std::string& text);

struct common_hf_plan {
    common_hf_file primary;
    std::vector<common_hf_file> parts;
    common_hf_file mmproj;
    common_hf_file mtp;
    common_hf_file eagle3;
    common_hf_file dflash;
    common_hf_file dspark;
    common_hf_file preset;  // when set, nothing else is
    // Every file of the commit the hub listed for the plan (empty when the
    // plan comes from the cache): the partial downloads no plan of the run
    // names among these are discarded, once every plan of the run is made.
    std::vector<common_hf_file> listed;
    std::string error;  // why nothing was planned, for the run's last line
};

common_hf_plan common_download_get_hf_plan(const common_params_model& model, const common_download_opts& opts);

struct common_download_task {
    common_download_opts opts;
    std::string url;
    std::string path;
    std::function<void()> on_done;  // run by the caller after every task succeeded
    bool trust_existing = false;
    std::string lock_path;  // "" means path + ".lock"
    std::string alt_path;
    bool served_from_cache = false;  // nothing to fetch: on_done serves the cache's own copy
};

// Result: HTTP status after a download, 304 for a present copy, -1 on failure;
// 200..399 is success. A file stored under a content name (a 64-digit oid in a
// "blobs" folder) is checked against that sha256 before it takes its name.
int common_download_file_single(const std::string& url, const std::string& path, const common_download_opts& opts,
                                bool trust_existing = false, const std::string& lock_path = "",
                                const std::string& alt_path = "");
// expected_sha256 (64 hex digits, or empty to derive it from a blob path as
// above) is checked before the partial file is renamed.
int common_download_file_single_online(const std::string& url, const std::string& path,
                                       const common_download_opts& opts, bool trust_existing,
                                       const std::string& lock_path, const std::string& alt_path,
                                       const std::string& expected_sha256 = "");

// Runs the tasks at most common_download_max_parallel at a time; throws
// std::runtime_error for the first failed task in list order once every
// started task has ended, or, when the system will not start a thread for
// them, for that with its reason (the tasks not started are not run).
void common_download_tasks_run(const std::vector<common_download_task>& tasks);
constexpr size_t common_download_max_parallel = 4;

// ETag sidecars (file + ".etag").
std::string read_etag(const std::string& file);
void write_etag(const std::string& file, const std::string& etag);

// Lower-case hex sha256 of a file; "" when it cannot be read.
std::string common_sha256_file(const std::string& path);
