// Layout of the local hub cache and the two hub API requests that fill it.
#include "hf-cache.h"

#include "common-fs.h"
#include "common-init.h"
#include "download-log.h"
#include "http.h"
#include "ovra-platform.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

std::atomic<bool> cache_degraded_mode{false};

// Refs files waiting for their commit's files: repository -> (refs file, commit).
static std::mutex pending_refs_mutex;
static std::map<std::string, std::pair<fs::path, std::string>> pending_refs;

static std::string refs_lock_path(const std::string& repo);

void common_hf_write_pending_ref(const std::string& repo, const std::string& commit) {
    std::pair<fs::path, std::string> ref;
    {
        std::lock_guard<std::mutex> lock(pending_refs_mutex);
        auto it = pending_refs.find(repo);
        if (it == pending_refs.end()) return;
        ref = it->second;
    }
    // A ref names a commit whose snapshot is in place: files of another
    // commit (a listing that failed, a cache that could not take the new
    // files) leave it where it was.
    if (ref.second != commit) {
        DL_DBG("%s: the ref of %s stays: this run placed the files of %s, not of %s\n", "finalize_file",
               repo.c_str(), commit.c_str(), ref.second.c_str());
        return;
    }
    // A cache shared read-only, or full, may hold the ref already: nothing to write then.
    std::string held;
    if (ovra_plat_path_kind(fs_path_to_utf8(ref.first).c_str()) == OVRA_PLAT_PATH_REGULAR &&
        fs_read_first_line(ref.first, held) && held == ref.second) {
        return;
    }
    // Refs are written under the repository's refs lock, so that a
    // temporary no one holds that lock for is what a killed run left.
    common_file_lock lock(refs_lock_path(repo));
    if (!lock.acquire()) {
        DL_WRN("%s: cannot record commit %s for %s: %s\n", "finalize_file", ref.second.c_str(), repo.c_str(),
               lock.error.c_str());
        return;
    }
    // The files are in place: a ref that cannot be recorded costs the
    // offline lookup, not this run.
    try {
        fs_write_file_atomic(ref.first, ref.second);
    } catch (const fs_write_error& e) {
        DL_WRN("%s: cannot record commit %s for %s: %s: %s\n", "finalize_file", ref.second.c_str(), repo.c_str(),
               e.what(), e.reason.c_str());
    }
}

static fs::path hub_cache_root() {
    struct source {
        const char* var;
        std::vector<const char*> tail;
    };
    const source sources[] = {
        {"MUREL_CACHE", {}},
        {"HF_HUB_CACHE", {}},
        {"HUGGINGFACE_HUB_CACHE", {}},
        {"HF_HOME", {"hub"}},
        {"XDG_CACHE_HOME", {"huggingface", "hub"}},
        {"USERPROFILE", {".cache", "huggingface", "hub"}},
        {"HOME", {".cache", "huggingface", "hub"}},  // the POSIX form of the user folder
    };
    for (const source& s : sources) {
        std::string v = common_getenv_string(s.var);
        if (v.empty()) continue;
        fs::path p = fs_path_from_utf8(v);
        for (const char* t : s.tail) p /= t;
        return p;
    }
    throw std::runtime_error("Failed to determine HF cache directory");
}

fs::path get_hub_cache_directory() {
    static std::mutex m;
    static bool known = false;
    static fs::path root;
    std::lock_guard<std::mutex> lock(m);
    if (!known) {
        root = hub_cache_root();
        known = true;
    }
    return root;
}

std::string repo_to_folder_name(const std::string& repo) {
    std::string out = "models--";
    for (char c : repo) {
        if (c == '/') out += "--";
        else out += c;
    }
    return out;
}

std::string folder_name_to_repo(const std::string& name) {
    if (name.size() <= 7 || name.rfind("models--", 0) != 0) return "";
    std::string rest = name.substr(8), out;
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest.compare(i, 2, "--") == 0) {
            out += '/';
            i++;
        } else {
            out += rest[i];
        }
    }
    return out;
}

fs::path get_repo_cache_path(const std::string& repo) {
    return get_hub_cache_directory() / repo_to_folder_name(repo);
}

bool is_valid_repo_id(const std::string& repo) {
    if (repo.empty() || repo.size() > 256) return false;
    int slashes = 0;
    bool prev_sep = true;  // the first byte may not be a separator
    for (char c : repo) {
        bool sep = c == '-' || c == '.' || c == '/';
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!sep && !word) return false;
        if (sep && prev_sep) return false;
        if (c == '/') slashes++;
        prev_sep = sep;
    }
    return !prev_sep && slashes == 1;
}

static bool all_hex(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool is_valid_oid(const std::string& oid) {
    return (oid.size() == 40 || oid.size() == 64) && all_hex(oid);
}

bool is_valid_commit(const std::string& commit) {
    return commit.size() == 40 && all_hex(commit);
}

std::string get_lock_file_path(const std::string& repo, const std::string& oid) {
    if (!is_valid_repo_id(repo) || !is_valid_oid(oid)) return "";
    return fs_path_to_utf8(get_hub_cache_directory() / ".locks" / repo_to_folder_name(repo) / (oid + ".lock"));
}

static std::string refs_lock_path(const std::string& repo) {
    if (!is_valid_repo_id(repo)) return "";
    return fs_path_to_utf8(get_hub_cache_directory() / ".locks" / repo_to_folder_name(repo) / "refs.lock");
}

bool is_path_inside(const fs::path& base, const std::string& name) {
    const fs::path n = fs_path_from_utf8(name);
    if (n.is_absolute() || n.has_root_name() || n.has_root_directory()) return false;
    // A backslash is a separator on other systems; refuse it everywhere.
    if (name.find('\\') != std::string::npos) return false;
    std::error_code ec;
    fs::path b = fs::absolute(base, ec).lexically_normal();
    if (ec) return false;
    fs::path full = (b / n).lexically_normal();
    auto bi = b.begin(), fi = full.begin();
    for (; bi != b.end(); ++bi, ++fi) {
        if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator
        if (fi == full.end() || *bi != *fi) return false;
    }
    return true;
}

static enum ovra_plat_path_kind kind_of(const fs::path& p) {
    return ovra_plat_path_kind(fs_path_to_utf8(p).c_str());
}

// A ref being written is "<name>.<digits>.tmp" until it is renamed into
// place; one left by a killed run names no branch.
static bool is_atomic_write_leftover(const std::string& name) { return fs_is_write_leftover(name); }

std::string get_cached_ref(const fs::path& repo_folder) {
    const fs::path refs = repo_folder / "refs";
    std::vector<std::string> names;
    if (kind_of(refs) != OVRA_PLAT_PATH_OTHER || !fs_list_dir(refs, names)) return "";
    std::string first;
    for (const std::string& name : names) {
        if (is_atomic_write_leftover(name)) continue;
        const fs::path p = refs / fs_path_from_utf8(name);
        if (kind_of(p) != OVRA_PLAT_PATH_REGULAR) continue;
        std::string line;
        if (!fs_read_first_line(p, line) || line.empty()) continue;
        if (!is_valid_commit(line)) {
            DL_WRN("%s: skip invalid commit: %s\n", "get_cached_ref", line.c_str());
            continue;
        }
        if (name == "main") return line;
        if (first.empty()) first = line;
    }
    return first;
}

// Every entry below `dir` that is not a folder (links included, whatever
// they name), depth first, by its "/"-separated path relative to the top.
// Links to folders are not followed: a link back up would never end.
static void list_snapshot(const fs::path& dir, const std::string& rel, std::vector<std::string>& out) {
    std::vector<std::string> names;
    fs_list_dir(dir, names);
    for (const std::string& name : names) {
        const fs::path p = dir / fs_path_from_utf8(name);
        const std::string r = rel.empty() ? name : rel + "/" + name;
        // The layer says what a link is: on Windows the standard library
        // reports neither folder links nor junctions.
        const bool link = ovra_plat_is_link(fs_path_to_utf8(p).c_str());
        if (!link && kind_of(p) == OVRA_PLAT_PATH_OTHER) list_snapshot(p, r, out);
        else out.push_back(r);
    }
}

// A repository whose ref could not be recorded (its disk was full, or the
// cache read-only, when the files were placed) is still found when one
// snapshot alone is there; with several, nothing tells which is current.
static std::string only_snapshot(const fs::path& repo_folder, const std::string& repo, bool say = true) {
    std::vector<std::string> names;
    if (!fs_list_dir(repo_folder / "snapshots", names)) return "";
    std::string found;
    for (const std::string& name : names) {
        if (!is_valid_commit(name) || kind_of(repo_folder / "snapshots" / fs_path_from_utf8(name)) != OVRA_PLAT_PATH_OTHER) {
            continue;
        }
        if (!found.empty()) return "";
        found = name;
    }
    if (!found.empty() && say) {
        DL_WRN("%s: no ref recorded for %s; using its only snapshot %s\n", "get_cached_files", repo.c_str(),
               found.c_str());
    }
    return found;
}

std::vector<common_hf_file> get_cached_files(const std::string& repo) {
    std::vector<common_hf_file> out;
    const fs::path root = get_hub_cache_directory();
    if (kind_of(root) != OVRA_PLAT_PATH_OTHER) return out;
    if (!repo.empty() && !is_valid_repo_id(repo)) {
        DL_WRN("%s: invalid repository: %s\n", "get_cached_files", repo.c_str());
        return out;
    }
    // Through the platform layer, which lists folders deeper than the
    // classic length limit on Windows too.
    std::vector<std::string> folders;
    fs_list_dir(root, folders);
    for (const std::string& folder : folders) {
        const fs::path d = root / fs_path_from_utf8(folder);
        if (kind_of(d) != OVRA_PLAT_PATH_OTHER || kind_of(d / "snapshots") == OVRA_PLAT_PATH_MISSING) continue;
        std::string id = folder_name_to_repo(folder);
        if (!is_valid_repo_id(id) || (!repo.empty() && id != repo)) continue;
        std::string commit = get_cached_ref(d);
        if (commit.empty()) commit = only_snapshot(d, id);
        if (commit.empty()) continue;
        const fs::path snap = d / "snapshots" / commit;
        if (kind_of(snap) != OVRA_PLAT_PATH_OTHER) continue;
        std::vector<std::string> files;
        list_snapshot(snap, "", files);
        for (const std::string& rel : files) {
            common_hf_file f;
            f.path = rel;
            f.local_path = f.final_path = fs_path_to_utf8(snap / fs_path_from_utf8(rel));
            f.repo = id;
            f.commit = commit;
            out.push_back(std::move(f));
        }
    }
    return out;
}

std::vector<common_cached_model> common_list_cached_models() {
    std::vector<common_cached_model> out;
    std::set<std::string> seen;
    for (const common_hf_file& f : get_cached_files("")) {
        common_model_file_name n = common_parse_model_file_name(f.path);
        if (n.split_index != 1 || n.tag.empty() || common_hf_has_companion_marker(n.prefix)) continue;
        if (seen.insert(f.repo + ":" + n.tag).second) out.push_back({f.repo, n.tag});
    }
    return out;
}

// A link counts even when what it names is gone.
static bool exists_no_error(const fs::path& p) { return fs_exists_no_follow(p); }

namespace {
// The cache cannot be written (its lock cannot be taken): nothing can be placed.
struct cache_unwritable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The file could not be placed (it was not fetched for want of room, or the
// snapshots have none for it): the cached snapshot's copy stands in.
struct not_placed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace

static std::string finalize_place(const common_hf_file& file, const std::function<bool()>& should_continue);
static fs::path moved_blob(const common_hf_file& file);

// The file of the same name in the snapshot the cache names (its ref, else
// its only snapshot), when that is another commit than the file's own; ""
// when there is none. `commit` is set to that snapshot's commit.
static std::string cached_stand_in(const common_hf_file& file, std::string& commit, bool say = true) {
    const fs::path folder = get_repo_cache_path(file.repo);
    std::string current = get_cached_ref(folder);
    if (current.empty()) current = only_snapshot(folder, file.repo, say);
    if (current.empty() || current == file.commit || !is_path_inside(folder / "snapshots" / current, file.path)) {
        return "";
    }
    const fs::path cached = folder / "snapshots" / fs_path_from_utf8(current) / fs_path_from_utf8(file.path);
    if (kind_of(cached) != OVRA_PLAT_PATH_REGULAR) return "";
    commit = current;
    return fs_path_to_utf8(cached);
}

// The temporaries of ref writes and snapshot copies that killed runs left.
// Each such write holds a lock of the repository (the refs lock, the blob's)
// from before its temporary is made until it is renamed: once every lock of
// the repository is held here, a temporary seen before is no one's.
static void drop_write_leftovers(const std::string& repo) {
    const fs::path folder = get_repo_cache_path(repo);
    std::vector<fs::path> found;
    std::vector<std::string> names;
    if (kind_of(folder / "refs") == OVRA_PLAT_PATH_OTHER && fs_list_dir(folder / "refs", names)) {
        for (const std::string& n : names) {
            if (fs_is_write_leftover(n)) found.push_back(folder / "refs" / fs_path_from_utf8(n));
        }
    }
    std::vector<std::string> commits;
    if (kind_of(folder / "snapshots") == OVRA_PLAT_PATH_OTHER && fs_list_dir(folder / "snapshots", commits)) {
        for (const std::string& c : commits) {
            const fs::path snap = folder / "snapshots" / fs_path_from_utf8(c);
            std::vector<std::string> rels;
            list_snapshot(snap, "", rels);
            for (const std::string& rel : rels) {
                // A copy's temporary carries two random numbers; a file of
                // the repository's own with a short number in its name stays.
                const fs::path p = snap / fs_path_from_utf8(rel);
                const std::string name = fs_path_to_utf8(p.filename());
                const size_t dot = name.rfind('.', name.size() - 5);
                if (fs_is_write_leftover(name) && name.size() - 4 - dot > 8 &&
                    !ovra_plat_is_link(fs_path_to_utf8(p).c_str())) {
                    found.push_back(p);
                }
            }
        }
    }
    if (found.empty()) return;
    const fs::path locks = get_hub_cache_directory() / ".locks" / repo_to_folder_name(repo);
    std::vector<std::string> lock_names;
    fs_list_dir(locks, lock_names);
    std::vector<std::unique_ptr<common_file_lock>> held;
    for (const std::string& n : lock_names) {
        if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".lock") != 0) continue;
        held.push_back(std::make_unique<common_file_lock>(fs_path_to_utf8(locks / fs_path_from_utf8(n))));
        if (!held.back()->acquire([] { return false; })) return;  // someone is writing: a later run removes them
    }
    for (const fs::path& p : found) {
        if (fs_remove_file(p)) {
            DL_WRN("%s: removed a temporary file a stopped run left: %s\n", "common_hf_drop_stale_partials",
                   fs_path_to_utf8(p).c_str());
        }
    }
}

void common_hf_drop_stale_partials(const std::string& repo, const std::vector<common_hf_file>& files) {
    static const std::string suffix = ".downloadInProgress";
    if (!is_valid_repo_id(repo)) return;
    drop_write_leftovers(repo);
    std::set<std::string> live;
    for (const common_hf_file& f : files) live.insert(f.oid);
    const fs::path blobs = get_repo_cache_path(repo) / "blobs";
    std::vector<std::string> names;
    if (kind_of(blobs) != OVRA_PLAT_PATH_OTHER || !fs_list_dir(blobs, names)) return;
    for (const std::string& name : names) {
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string oid = name.substr(0, name.size() - suffix.size());
        if (!is_valid_oid(oid) || live.count(oid)) continue;
        // A partial another process is writing is its own; one this process
        // cannot lock is in a cache it cannot change.
        common_file_lock lock(get_lock_file_path(repo, oid));
        if (!lock.acquire([] { return false; })) continue;
        const fs::path p = blobs / fs_path_from_utf8(name);
        if (fs_remove_file(p)) {
            DL_WRN("%s: no file of the current commit of %s resumes this partial file, discarding it: %s\n",
                   "common_hf_drop_stale_partials", repo.c_str(), fs_path_to_utf8(p).c_str());
        }
    }
}

std::string common_hf_sibling_copy(const common_hf_file& file) {
    if (exists_no_error(fs_path_from_utf8(file.local_path)) || exists_no_error(fs_path_from_utf8(file.final_path))) {
        return "";
    }
    return fs_path_to_utf8(moved_blob(file));
}

std::string common_hf_cached_copy(const common_hf_file& file) {
    std::string commit;
    return cached_stand_in(file, commit, false);  // said when it is served
}

bool common_hf_serves_cached_instead(const common_hf_file& file) {
    if (exists_no_error(fs_path_from_utf8(file.local_path)) || exists_no_error(fs_path_from_utf8(file.final_path))) {
        return false;
    }
    std::string commit;
    if (cached_stand_in(file, commit).empty()) return false;
    // A lock that cannot be taken at all (not one another process holds)
    // is a cache this process cannot write.
    common_file_lock probe(get_lock_file_path(file.repo, file.oid));
    if (probe.acquire([] { return false; })) return false;
    return !probe.error.empty();
}

std::string finalize_file(const common_hf_file& file, const std::function<bool()>& should_continue,
                          std::string* served) {
    if (served) *served = file.commit;
    // The snapshot the cache names is served as it is, when it holds the file.
    auto stand_in = [&](const std::runtime_error& e) {
        std::string current;
        const std::string cached = cached_stand_in(file, current);
        if (cached.empty()) throw std::runtime_error(e.what());
        DL_WRN("%s: serving %s of the cached commit %s, not of the hub's %s: %s\n", "finalize_file",
               file.path.c_str(), current.c_str(), file.commit.c_str(), e.what());
        if (served) *served = current;
        return cached;
    };
    try {
        return finalize_place(file, should_continue);
    } catch (const cache_unwritable& e) {
        return stand_in(e);
    } catch (const not_placed& e) {
        return stand_in(e);
    }
}

std::string git_blob_id(const fs::path& p) {
    const int64_t size = fs_file_size(p);
    std::unique_ptr<FILE, int (*)(FILE*)> in(fs_open_file(p, "rb"), std::fclose);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (size < 0 || !in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return "";
    const std::string header = "blob " + std::to_string(size);
    if (EVP_DigestUpdate(ctx.get(), header.c_str(), header.size() + 1) != 1) return "";
    std::vector<char> buf(1 << 16);
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0;) {
        if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return "";
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (std::ferror(in.get()) || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return "";
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Without links a blob moves into the snapshot that placed it first: a file
// of the same name and content in another snapshot of the repository.
static fs::path moved_blob(const common_hf_file& file) {
    std::string want = file.oid;
    for (char& c : want) {
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    }
    const fs::path snaps = get_repo_cache_path(file.repo) / "snapshots";
    std::vector<std::string> names;
    if (!is_valid_oid(want) || kind_of(snaps) != OVRA_PLAT_PATH_OTHER || !fs_list_dir(snaps, names)) return {};
    for (const std::string& name : names) {
        if (!is_valid_commit(name) || name == file.commit || !is_path_inside(snaps / name, file.path)) continue;
        const fs::path p = snaps / fs_path_from_utf8(name) / fs_path_from_utf8(file.path);
        if (ovra_plat_is_link(fs_path_to_utf8(p).c_str()) || kind_of(p) != OVRA_PLAT_PATH_REGULAR) continue;
        const std::string got = want.size() == 64 ? common_sha256_file(fs_path_to_utf8(p)) : git_blob_id(p);
        if (got == want) return p;
    }
    return {};
}

// A copy cut short (a kill inside it) stays beside its target as
// "<name>.<digits>.tmp"; under the file's lock no one is writing one.
static void drop_stale_copies(const fs::path& final_p) {
    for (const fs::path& p : fs_remove_write_leftovers(final_p)) {
        DL_WRN("%s: removed a copy left unfinished: %s\n", "finalize_file", fs_path_to_utf8(p).c_str());
    }
}

// Whether a snapshot of the repository links to the blob: moving it would
// leave that link dangling.
static bool blob_is_linked(const common_hf_file& file, const fs::path& blob) {
    fs::path want;
    if (!fs_weakly_canonical(blob, want)) return true;  // not known: the blob is not moved
    const fs::path snaps = get_repo_cache_path(file.repo) / "snapshots";
    std::vector<std::string> commits;
    if (!fs_list_dir(snaps, commits)) return false;
    for (const std::string& commit : commits) {
        const fs::path snap = snaps / fs_path_from_utf8(commit);
        std::vector<std::string> rels;
        list_snapshot(snap, "", rels);
        for (const std::string& rel : rels) {
            const fs::path p = snap / fs_path_from_utf8(rel);
            fs::path got;
            if (ovra_plat_is_link(fs_path_to_utf8(p).c_str()) && fs_weakly_canonical(p, got) && got == want) return true;
        }
    }
    return false;
}

// A folder of the snapshot that cannot be made is said with its cause.
static void make_snapshot_dirs(const fs::path& final_p) {
    const fs::path dir = final_p.parent_path();
    if (!fs_make_dirs(dir)) {
        throw not_placed("cannot create folder " + fs_path_to_utf8(dir) + ": " + ovra_plat_last_error_text());
    }
}

static std::string finalize_place(const common_hf_file& file, const std::function<bool()>& should_continue) {
    const fs::path local = fs_path_from_utf8(file.local_path), final_p = fs_path_from_utf8(file.final_path);
    if (local.lexically_normal() == final_p.lexically_normal()) return file.final_path;
    if (exists_no_error(final_p)) return file.final_path;
    // A file that is not there is looked for under the lock: a cache that
    // cannot be written could not take it, and serves its own copy instead.
    common_file_lock lock(get_lock_file_path(file.repo, file.oid));
    if (!lock.acquire(should_continue)) {
        if (should_continue && !should_continue()) {
            throw std::runtime_error("download cancelled before finalization: " + file.final_path);
        }
        throw cache_unwritable("failed to lock cache for finalization: " + file.final_path + ": " + lock.error);
    }
    if (should_continue && !should_continue()) {
        throw std::runtime_error("download cancelled before finalization: " + file.final_path);
    }
    if (exists_no_error(final_p)) return file.final_path;
    if (!exists_no_error(local)) {
        const fs::path moved = moved_blob(file);
        if (moved.empty()) throw not_placed("file missing from cache: " + file.final_path);
        make_snapshot_dirs(final_p);
        drop_stale_copies(final_p);
        if (!fs_copy_file(moved, final_p)) {
            DL_ERR("%s: failed to copy file to snapshots: %s\n", "finalize_file", ovra_plat_last_error_text());
            throw not_placed("failed to place file in snapshots: " + file.final_path);
        }
        return file.final_path;
    }
    make_snapshot_dirs(final_p);
    drop_stale_copies(final_p);
    std::string link_error;
    if (!cache_degraded_mode) {
        fs::path target, parent;
        const bool resolved = fs_weakly_canonical(local, target) && fs_weakly_canonical(final_p.parent_path(), parent);
        if (!resolved) link_error = ovra_plat_last_error_text();
        fs::path rel = resolved ? target.lexically_relative(parent) : fs::path();
        if (!rel.empty()) {
            if (ovra_plat_create_file_symlink(fs_path_to_utf8(rel).c_str(), file.final_path.c_str())) {
                return file.final_path;
            }
            link_error = ovra_plat_last_error_text();
        } else if (resolved) {
            link_error = "no relative path";
        }
    }
    if (!cache_degraded_mode.exchange(true)) {
        DL_WRN("%s: failed to create symlink: %s\n", "finalize_file", link_error.c_str());
        DL_WRN("%s: switching to degraded mode\n", "finalize_file");
    }
    // A blob another snapshot links to stays where it is: it is copied.
    const bool linked = blob_is_linked(file, local);
    if (linked || !fs_rename_file_durable(local, final_p)) {
        if (!linked) DL_WRN("%s: failed to move file to snapshots: %s\n", "finalize_file", ovra_plat_last_error_text());
        if (!fs_copy_file(local, final_p)) {
            DL_ERR("%s: failed to copy file to snapshots: %s\n", "finalize_file", ovra_plat_last_error_text());
            // A path to a file that is not there would be loaded later and fail
            // far from its cause.
            throw not_placed("failed to place file in snapshots: " + file.final_path);
        }
    }
    return file.final_path;
}

std::string get_repo_commit(const std::string& repo, const std::string& token, std::string* why) {
    auto cause = [&](const std::string& text) {
        if (why) *why = text;
    };
    try {
        nlohmann::json j = api_get(common_get_model_endpoint() + "api/models/" + repo + "/refs", token);
        if (!j.is_object() || !j.contains("branches") || !j["branches"].is_array()) {
            DL_WRN("%s: missing 'branches' for '%s'\n", "get_repo_commit", repo.c_str());
            cause("the hub's answer for " + repo + " names no branches");
            return "";
        }
        fs::path refs = get_repo_cache_path(repo) / "refs";
        std::string name, commit;
        for (const nlohmann::json& b : j["branches"]) {
            if (!b.is_object() || !b.contains("name") || !b["name"].is_string() || !b.contains("targetCommit") ||
                !b["targetCommit"].is_string()) {
                continue;
            }
            std::string n = b["name"].get<std::string>(), c = b["targetCommit"].get<std::string>();
            if (!is_valid_commit(c)) {
                DL_WRN("%s: skip invalid commit: %s\n", "get_repo_commit", c.c_str());
                continue;
            }
            if (n.empty() || !is_path_inside(refs, n) ||
                fs_path_from_utf8(n).lexically_normal() != fs_path_from_utf8(n)) {
                DL_WRN("%s: skip invalid branch: %s\n", "get_repo_commit", n.c_str());
                continue;
            }
            if (n == "main") {
                name = n;
                commit = c;
                break;
            }
            if (name.empty()) {
                name = n;
                commit = c;
            }
        }
        if (name.empty()) {
            DL_WRN("%s: no valid branch for '%s'\n", "get_repo_commit", repo.c_str());
            cause("the hub names no valid branch of " + repo);
            return "";
        }
        // The ref moves to the new commit only once its files are in place
        // (finalize_file), so a failed refresh leaves the cached snapshot current.
        std::lock_guard<std::mutex> lock(pending_refs_mutex);
        pending_refs[repo] = {refs / fs_path_from_utf8(name), commit};
        return commit;
    } catch (const nlohmann::json::exception& e) {
        DL_ERR("%s: JSON error: %s\n", "get_repo_commit", e.what());
        cause("the hub's branches of " + repo + " are no JSON: " + e.what());
    } catch (const std::exception& e) {
        DL_ERR("%s: error: %s\n", "get_repo_commit", e.what());
        cause("the hub's branches of " + repo + " cannot be read: " + e.what());
    }
    return "";
}

std::vector<common_hf_file> get_repo_files(const std::string& repo, const std::string& token,
                                           const std::string& at_commit, std::string* why) {
    std::vector<common_hf_file> out;
    auto cause = [&](const std::string& text) {
        if (why) *why = text;
    };
    if (!is_valid_repo_id(repo)) {
        DL_WRN("%s: invalid repository: %s\n", "get_repo_files", repo.c_str());
        cause("invalid repository " + repo);
        return out;
    }
    std::string commit = is_valid_commit(at_commit) ? at_commit : get_repo_commit(repo, token, why);
    if (commit.empty()) {
        DL_WRN("%s: failed to resolve commit for %s\n", "get_repo_files", repo.c_str());
        return out;
    }
    try {
        fs::path folder = get_repo_cache_path(repo);
        fs::path blobs = folder / "blobs", snap = folder / "snapshots" / commit;
        const std::string endpoint = common_get_model_endpoint();
        nlohmann::json j = api_get(endpoint + "api/models/" + repo + "/tree/" + commit + "?recursive=true", token);
        if (!j.is_array()) {
            DL_WRN("%s: response is not an array for '%s'\n", "get_repo_files", repo.c_str());
            cause("the hub's file list of " + repo + " is not a list");
            return out;
        }
        for (const nlohmann::json& e : j) {
            if (!e.is_object() || !e.contains("type") || !e["type"].is_string() || e["type"] != "file" ||
                !e.contains("path") || !e["path"].is_string()) {
                continue;
            }
            std::string path = e["path"].get<std::string>();
            if (path.empty() || !is_path_inside(snap, path)) {
                DL_WRN("%s: skip invalid path: %s\n", "get_repo_files", path.c_str());
                continue;
            }
            std::string oid;
            if (e.contains("lfs") && e["lfs"].is_object()) {
                const nlohmann::json& lfs = e["lfs"];
                if (lfs.contains("oid") && lfs["oid"].is_string()) oid = lfs["oid"].get<std::string>();
            } else if (e.contains("oid") && e["oid"].is_string()) {
                oid = e["oid"].get<std::string>();
            }
            if (!oid.empty() && !is_valid_oid(oid)) {
                DL_WRN("%s: skip invalid oid: %s\n", "get_repo_files", oid.c_str());
                continue;
            }
            common_hf_file f;
            f.path = path;
            f.url = endpoint + repo + "/resolve/" + commit + "/" + path;
            f.final_path = fs_path_to_utf8(snap / fs_path_from_utf8(path));
            f.local_path = oid.empty() || fs_exists(snap / fs_path_from_utf8(path)) ? f.final_path
                                                                                   : fs_path_to_utf8(blobs / oid);
            f.oid = oid;
            f.repo = repo;
            f.commit = commit;
            out.push_back(std::move(f));
        }
    } catch (const nlohmann::json::exception& e) {
        DL_ERR("%s: JSON error: %s\n", "get_repo_files", e.what());
        cause("the hub's file list of " + repo + " is no JSON: " + e.what());
    } catch (const std::exception& e) {
        DL_ERR("%s: error: %s\n", "get_repo_files", e.what());
        cause("the hub's file list of " + repo + " cannot be read: " + e.what());
    }
    return out;
}
