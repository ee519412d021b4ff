// Model downloads planned from the options, against a local hub: hub
// repositories, drafts and their drafter type, direct URLs, the registry,
// offline mode and the failures.
#include "arg.h"

#include "common-init.h"
#include "hf-cache.h"
#include "local_hub.h"
#include "okto-writer.h"
#include "ovra-platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

// What a kill right after a rename would leave: while `rename_watch` names a
// target, the rename into it records the target's ETag sidecar as it stands
// at that moment ("(none)" when there is none).
static std::string rename_watch, sidecar_at_rename;

extern "C" int rename(const char* from, const char* to) noexcept {
    const int r = renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (r == 0 && !rename_watch.empty() && rename_watch == to) {
        const int saved = errno;
        sidecar_at_rename = "(none)";
        const int fd = open((rename_watch + ".etag").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            sidecar_at_rename.clear();
            char buf[256];
            for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) sidecar_at_rename.append(buf, size_t(n));
            close(fd);
        }
        errno = saved;
    }
    return r;
}

// A run stopped between two placements: while `symlinks_left` is not
// negative, that many more snapshot links are made, and the next one ends the
// process (status 7) before it is made.
static int symlinks_left = -1;

extern "C" int symlink(const char* target, const char* link) noexcept {
    if (symlinks_left == 0) _exit(7);
    if (symlinks_left > 0) symlinks_left--;
    return symlinkat(target, AT_FDCWD, link);
}
#endif

using namespace commontest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct args {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    args(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "velotune-test");
        for (auto& s : words) ptrs.push_back(&s[0]);
    }
    int argc() { return (int)ptrs.size(); }
    char** argv() { return ptrs.data(); }
};

bool parse(common_params& p, const std::vector<std::string>& words, std::string* err = nullptr, int32_t ex = 3) {
    args a(words);
    testing::internal::CaptureStderr();
    const bool ok = common_params_parse(a.argc(), a.argv(), p, ex);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ok;
}

// The last line of a report, without its line end.
std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

// The hub serves bodies as latin-1 text; JSON needs them as UTF-8.
std::string as_route_text(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            out += char(b);
        } else {
            out += char(0xC0 | (b >> 6));
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string sha256_of(const std::vector<uint8_t>& bytes, const scratch_dir& dir) {
    const std::string p = dir.file("sha-input");
    write_file(p, std::string(bytes.begin(), bytes.end()));
    return common_sha256_file(p);
}

std::vector<uint8_t> okto_bytes(const std::string& arch) {
    okto_writer::file f;
    f.set("general.architecture", arch);
    return f.build();
}

json file_route(const std::vector<uint8_t>& body, const std::string& etag) {
    return {{"body", as_route_text(body)}, {"ranges", true}, {"headers", {{"ETag", etag}}}};
}

// A repository at one commit: its refs, its tree and its files.
void add_repo(json& routes, const std::string& repo, const std::string& commit,
              const std::map<std::string, std::vector<uint8_t>>& files, const scratch_dir& dir) {
    routes["/api/models/" + repo + "/refs"] = {
        {"json", {{"branches", json::array({{{"name", "main"}, {"targetCommit", commit}}})}}}};
    json tree = json::array();
    for (const auto& f : files) {
        tree.push_back({{"type", "file"}, {"path", f.first}, {"lfs", {{"oid", sha256_of(f.second, dir)}, {"size", f.second.size()}}}});
        routes["/" + repo + "/resolve/" + commit + "/" + f.first] = file_route(f.second, "\"" + f.first + "\"");
    }
    routes["/api/models/" + repo + "/tree/" + commit] = {{"json", tree}};
}

int resolves(const local_hub& hub, const std::string& repo) { return hub.count("GET", "/" + repo + "/resolve/"); }

// The hub cache root is chosen once per process, as in the program: the
// tests of one process share one cache, whatever their order, and keep apart
// by repository and file names of their own.
const std::string& shared_cache() {
    static const scratch_dir dir("argdl-cache");
    return dir.path();
}

struct hub_env {
    local_hub hub;
    scratch_dir dir;
    env_guard cache, endpoint, home;
    explicit hub_env(const std::string& tag)
        : hub(tag), dir("argdl-" + tag), cache("MUREL_CACHE", shared_cache().c_str()),
          endpoint("MODEL_ENDPOINT", hub.base().c_str()), home("HOME", dir.path().c_str()) {
        EXPECT_EQ(get_hub_cache_directory(), fs_path_from_utf8(shared_cache()));
        // A test run again in the same process (--gtest_repeat) finds the
        // cache as a first run does, not holding its own earlier files.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs_path_from_utf8(shared_cache()), ec)) {
            fs::remove_all(entry.path(), ec);
        }
    }
};

std::string cache_dir(const hub_env&) { return shared_cache(); }

#ifndef _WIN32
// A disk of its own for the tests of full and read-only caches: the test runs
// again in a private mount namespace (unshare maps the user to root there, so
// no privilege is needed where user namespaces are allowed) with a tmpfs of
// `size` bytes (and at most `inodes` files, folders and links when that is
// not 0) at a scratch folder. Inside that run this gives the folder; outside
// it runs the test there, requires it to pass and gives "".
std::string small_disk(const scratch_dir& mount, uint64_t size, uint64_t inodes = 0) {
    if (const char* d = getenv("VELOTUNE_SMALL_DISK")) return d;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    EXPECT_GT(n, 0);
    if (n <= 0) return "";
    exe[n] = 0;
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string cmd = "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=" +
                            std::to_string(size) + (inodes ? ",nr_inodes=" + std::to_string(inodes) : "") +
                            " velotune \"$1\" && VELOTUNE_SMALL_DISK=\"$1\" exec \"$2\" \"$3\"' sh '" + mount.path() +
                            "' '" + exe + "' '--gtest_filter=" + t->test_suite_name() + "." + t->name() + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return "";
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, got);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return "";
}

// Takes every inode left on a small disk with empty files; gives how many.
int fill_inodes(const std::string& disk) {
    int n = 0;
    for (;; n++) {
        const int fd = open((disk + "/inode-" + std::to_string(n)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) break;
        close(fd);
    }
    return n;
}

// Everything the common logger writes during a parse, at the default level.
struct parse_log {
    std::string text;
    bool ok;
    parse_log(common_params& p, const std::vector<std::string>& words) {
        log_capture log(3);
        std::string err;
        ok = parse(p, words, &err);
        text = log.text() + err;
    }
};
#endif

}  // namespace

TEST(ArgDownload, UrlCachePath) {
    scratch_dir dir("argdl-names");
    env_guard cache("MUREL_CACHE", dir.path().c_str());
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://h/a/b/m.okto?x=1#frag", "m.okto"},
        {"http://h/a/m.okto#x/y?z", "m.okto"},
        {"http://h/a/m.okto?q=a/b", "m.okto"},
        {"m.okto?v#f", "m.okto"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common_url_cache_path(c.url), fs_path_to_utf8(fs_path_from_utf8(dir.path()) / c.name)) << c.url;
    }
    common_params_model given;
    given.url = "http://h/m.okto";
    given.path = "mine.okto";
    common_params_model_fill_path(given);
    EXPECT_EQ(given.path, "mine.okto");
    common_params_model none;
    common_params_model_fill_path(none);
    EXPECT_TRUE(none.path.empty());
}

TEST(ArgDownload, HubRepositoryFillsTheModelPath) {
    hub_env e("hubmain");
    ASSERT_TRUE(e.hub.ok());
    json routes = json::object();
    const std::string commit(40, '1');
    const std::vector<uint8_t> q4 = okto_bytes("m4"), q8 = okto_bytes("m8"), dspark = okto_bytes("dspark");
    add_repo(routes, "acme/tiny", commit,
             {{"m-Q4_K_M.okto", q4}, {"m-Q8_0.okto", q8}, {"mmproj-m-F16.okto", okto_bytes("proj")},
              {"dspark-m-Q8_0.okto", dspark}},
             e.dir);
    e.hub.set_routes(routes);

    // Without a chosen drafter no drafter file is looked for; the worker fetches no projector.
    common_params p;
    std::string err;
    ASSERT_TRUE(parse(p, {"-hf", "acme/tiny:Q8_0"}, &err)) << err;
    EXPECT_EQ(fs::path(p.model.path).filename(), "m-Q8_0.okto");
    EXPECT_NE(fs::path(p.model.path).generic_string().find("/snapshots/" + commit + "/"), std::string::npos);
    EXPECT_EQ(read_file(p.model.path), std::string(q8.begin(), q8.end()));
    EXPECT_TRUE(p.speculative.draft.model.path.empty());
    EXPECT_TRUE(p.mmproj.path.empty());
    EXPECT_EQ(p.speculative.types, std::vector<int32_t>{0});
    EXPECT_EQ(e.hub.count("GET", "/acme/tiny/resolve/" + commit + "/m-Q8_0.okto"), 1);
    EXPECT_EQ(resolves(e.hub, "acme/tiny"), 1);

    // A chosen drafter type fetches its file as the draft model; the model comes from the cache.
    e.hub.clear_log();
    common_params d;
    ASSERT_TRUE(parse(d, {"-hf", "acme/tiny:Q8_0", "--spec-type", "draft-dspark"}, &err)) << err;
    EXPECT_EQ(fs::path(d.speculative.draft.model.path).filename(), "dspark-m-Q8_0.okto");
    EXPECT_EQ(read_file(d.speculative.draft.model.path), std::string(dspark.begin(), dspark.end()));
    EXPECT_EQ(d.model.path, p.model.path);
    EXPECT_EQ(resolves(e.hub, "acme/tiny"), 1);

    // A program that wants a projector gets it from the same repository.
    common_params m;
    ASSERT_TRUE(parse(m, {"-hf", "acme/tiny:Q8_0"}, &err, 15)) << err;
    EXPECT_EQ(fs::path(m.mmproj.path).filename(), "mmproj-m-F16.okto");
    common_params nm;
    ASSERT_TRUE(parse(nm, {"-hf", "acme/tiny:Q8_0", "--no-mmproj"}, &err, 15)) << err;
    EXPECT_TRUE(nm.mmproj.path.empty());

    // Offline: served from the cache without a request for a file.
    e.hub.clear_log();
    common_params off;
    ASSERT_TRUE(parse(off, {"-hf", "acme/tiny:Q8_0", "--offline"}, &err)) << err;
    EXPECT_EQ(off.model.path, p.model.path);
    EXPECT_EQ(resolves(e.hub, "acme/tiny"), 0);

    // Offline with nothing cached: no model, and the usual message.
    common_params none;
    none.n_ctx = 77;
    EXPECT_FALSE(parse(none, {"-hf", "acme/tiny:Q4_K_M", "--offline", "-c", "5"}, &err));
    EXPECT_EQ(last_line(err), "error: -hf acme/tiny:Q4_K_M: no OKTO files found in repository acme/tiny") << err;
    EXPECT_EQ(none.n_ctx, 77);  // restored
    EXPECT_EQ(e.hub.requests().size(), 0u);
}

// A parse and everything it reported, the common log's lines included.
bool parse_logged(common_params& p, const std::vector<std::string>& words, std::string& text, int32_t ex = 3) {
    log_capture log(3);
    std::string err;
    const bool ok = parse(p, words, &err, ex);
    text = log.text() + err;
    return ok;
}

// The hub's branch moves to a commit whose listing fails (a 503, an answer
// that is no list): the run serves the cached commit and its ref stays there,
// so later runs, offline ones too, still find the model.
TEST(ArgDownload, RefMovesOnlyToTheCommitWhoseFilesArePlaced) {
    hub_env e("hubmoved");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'a'), b(40, 'b');
    const std::vector<uint8_t> body = okto_bytes("moved");
    json routes = json::object();
    add_repo(routes, "acme/moved", a, {{"m-Q4_K_M.okto", body}}, e.dir);
    e.hub.set_routes(routes);
    common_params first;
    std::string text;
    ASSERT_TRUE(parse_logged(first, {"-hf", "acme/moved:Q4_K_M"}, text)) << text;
    const std::string ref = cache_dir(e) + "/models--acme--moved/refs/main";
    ASSERT_EQ(read_file(ref), a);

    const json broken[] = {{{"status", 503}, {"json", {{"error", "busy"}}}}, {{"json", {{"not", "a list"}}}}};
    for (const json& tree : broken) {
        routes["/api/models/acme/moved/refs"] = {
            {"json", {{"branches", json::array({{{"name", "main"}, {"targetCommit", b}}})}}}};
        routes["/api/models/acme/moved/tree/" + b] = tree;
        e.hub.set_routes(routes);
        for (const bool offline : {false, true}) {
            common_params p;
            std::vector<std::string> words = {"-hf", "acme/moved:Q4_K_M"};
            if (offline) words.push_back("--offline");
            ASSERT_TRUE(parse_logged(p, words, text)) << tree.dump() << (offline ? " offline\n" : "\n") << text;
            EXPECT_EQ(p.model.path, first.model.path);
            EXPECT_EQ(read_file(ref), a) << tree.dump();
        }
    }
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(cache_dir(e) + "/models--acme--moved/snapshots/" + b)));
}

// A file of the hub's newer commit is served from the cached snapshot instead
// of fetched only when its lock cannot be taken at all (a cache this process
// cannot write); a lock another process holds is waited for by the download.
TEST(ArgDownload, CachedStandInOnlyWhenTheLockCannotBeTaken) {
    hub_env e("standin");
    const std::string b(40, 'b'), c(40, 'c'), oid(64, 'e');
    const std::string folder = cache_dir(e) + "/" + repo_to_folder_name("acme/standin");
    fs::create_directories(fs_path_from_utf8(folder + "/refs"));
    fs::create_directories(fs_path_from_utf8(folder + "/snapshots/" + c));
    write_file(folder + "/refs/main", c);
    write_file(folder + "/snapshots/" + c + "/m-Q4_K_M.okto", "old");
    common_hf_file f;
    f.path = "m-Q4_K_M.okto";
    f.repo = "acme/standin";
    f.oid = oid;
    f.commit = b;
    f.local_path = folder + "/blobs/" + oid;
    f.final_path = folder + "/snapshots/" + b + "/m-Q4_K_M.okto";
    const std::string lock = get_lock_file_path(f.repo, f.oid);
    ASSERT_FALSE(lock.empty());
    EXPECT_FALSE(common_hf_serves_cached_instead(f)) << "a lock to be had";
    {
        common_file_lock other(lock);
        ASSERT_EQ(other.try_lock(), 0);
        EXPECT_FALSE(common_hf_serves_cached_instead(f)) << "a lock another holds";
    }
    fs::remove(fs_path_from_utf8(lock));
    fs::create_directories(fs_path_from_utf8(lock));  // a lock file that cannot be opened
    EXPECT_TRUE(common_hf_serves_cached_instead(f));
}

// One run whose files would be of two commits (the model from the cached
// snapshot, whose lock cannot be taken; the projector already in the hub's
// newer snapshot) serves the projector of the model's commit too, and leaves
// the ref where it was: moved, it would name a snapshot without the model.
TEST(ArgDownload, RefStaysWhenTheRunPlacedFilesOfSeveralCommits) {
    hub_env e("hubmixed");
    ASSERT_TRUE(e.hub.ok());
    const std::string b(40, 'b'), c(40, 'c');
    const std::vector<uint8_t> newer = okto_bytes("newer"), proj = okto_bytes("proj");
    json routes = json::object();
    add_repo(routes, "acme/mixed", b, {{"m-Q4_K_M.okto", newer}, {"mmproj-m-F16.okto", proj}}, e.dir);
    e.hub.set_routes(routes);
    const std::string folder = cache_dir(e) + "/" + repo_to_folder_name("acme/mixed");
    for (const std::string& commit : {b, c}) fs::create_directories(fs_path_from_utf8(folder + "/snapshots/" + commit));
    fs::create_directories(fs_path_from_utf8(folder + "/refs"));
    write_file(folder + "/refs/main", c);
    write_file(folder + "/snapshots/" + c + "/m-Q4_K_M.okto", "old");
    write_file(folder + "/snapshots/" + c + "/mmproj-m-F16.okto", std::string(proj.begin(), proj.end()));
    write_file(folder + "/snapshots/" + b + "/mmproj-m-F16.okto", std::string(proj.begin(), proj.end()));
    fs::create_directories(fs_path_from_utf8(get_lock_file_path("acme/mixed", sha256_of(newer, e.dir))));
    common_params p;
    std::string err;
    ASSERT_TRUE(parse(p, {"-hf", "acme/mixed:Q4_K_M"}, &err, 15)) << err;
    EXPECT_EQ(fs_path_from_utf8(p.model.path), fs_path_from_utf8(folder + "/snapshots/" + c + "/m-Q4_K_M.okto"));
    EXPECT_EQ(fs_path_from_utf8(p.mmproj.path), fs_path_from_utf8(folder + "/snapshots/" + c + "/mmproj-m-F16.okto"));
    EXPECT_EQ(read_file(folder + "/refs/main"), c);
}

// What an offline lookup finds in caches that runs left behind: a ref being
// written when its run was killed names no branch, a split model is served
// only with all its parts, and of several snapshots without a ref none is
// taken for the current one.
TEST(ArgDownload, OfflineLookupServesOnlyAWholeCurrentModel) {
    hub_env e("hubleft");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    const std::vector<uint8_t> body = okto_bytes("left");
    struct row {
        const char* repo;
        std::vector<std::pair<std::string, std::string>> files;  // path below the repository folder, content
        std::string served;  // the snapshot file the lookup gives; "" finds nothing
        const char* said;    // what the log says when nothing is found
    };
    const std::string whole = "m-Q4_K_M.okto";
    const row rows[] = {
        {"acme/tmpref", {{"snapshots/" + a + "/" + whole, "x"}, {"refs/main.8123456.tmp", b}}, "snapshots/" + a + "/" + whole, ""},
        {"acme/oneshot", {{"snapshots/" + a + "/" + whole, "x"}}, "snapshots/" + a + "/" + whole, ""},
        {"acme/twoshots", {{"snapshots/" + a + "/" + whole, "x"}, {"snapshots/" + c + "/" + whole, "y"}}, "",
         "no cached snapshot of acme/twoshots in "},
        {"acme/split",
         {{"snapshots/" + a + "/m-Q4_K_M-00001-of-00003.okto", "1"}, {"snapshots/" + a + "/m-Q4_K_M-00002-of-00003.okto", "2"},
          {"refs/main", a}},
         "", "m-Q4_K_M-00001-of-00003.okto of acme/split is incomplete: 2 of its 3 parts are there"},
        {"acme/splithalf",
         {{"snapshots/" + a + "/m-Q4_K_M-00001-of-00002.okto", "1"}, {"refs/main", a}},
         "", "m-Q4_K_M-00001-of-00002.okto of acme/splithalf is incomplete: 1 of its 2 parts are there"},
        {"acme/splitwhole",
         {{"snapshots/" + a + "/m-Q4_K_M-00001-of-00002.okto", "1"}, {"snapshots/" + a + "/m-Q4_K_M-00002-of-00002.okto", "2"}},
         "snapshots/" + a + "/m-Q4_K_M-00001-of-00002.okto", ""},
    };
    for (const row& r : rows) {
        const std::string folder = cache_dir(e) + "/" + repo_to_folder_name(r.repo);
        for (const auto& f : r.files) {
            fs::create_directories(fs_path_from_utf8(folder + "/" + f.first).parent_path());
            write_file(folder + "/" + f.first, f.second);
        }
        common_params p;
        std::string text;
        const bool ok = parse_logged(p, {"-hf", std::string(r.repo) + ":Q4_K_M", "--offline"}, text);
        EXPECT_EQ(ok, !r.served.empty()) << r.repo << "\n" << text;
        if (ok) {
            EXPECT_EQ(fs_path_from_utf8(p.model.path), fs_path_from_utf8(folder + "/" + r.served)) << r.repo;
        } else {
            EXPECT_NE(text.find(r.said), std::string::npos) << r.repo << "\n" << text;
        }
    }
    EXPECT_EQ(e.hub.requests().size(), 0u);
}

// Offline, a direct-URL file is what the cache holds: one that is not there
// ends the parse with its reason, one that is there is served.
TEST(ArgDownload, OfflineUrlMustBeInTheCache) {
    hub_env e("huburloff");
    ASSERT_TRUE(e.hub.ok());
    const std::string body = "cached bytes";
    e.hub.set_routes({{"/files/u.okto", {{"body", body}, {"headers", {{"ETag", "\"u\""}}}}}});
    const std::string url = e.hub.url("files/u.okto");
    common_params none;
    std::string text;
    EXPECT_FALSE(parse_logged(none, {"-mu", url, "--offline"}, text));
    EXPECT_NE(text.find(url + " is not in the cache (offline mode): " + common_url_cache_path(url)), std::string::npos)
        << text;
    common_params online, offline;
    ASSERT_TRUE(parse_logged(online, {"-mu", url}, text)) << text;
    ASSERT_TRUE(parse_logged(offline, {"-mu", url, "--offline"}, text)) << text;
    EXPECT_EQ(offline.model.path, online.model.path);
    EXPECT_EQ(read_file(offline.model.path), body);
}

TEST(ArgDownload, DraftRepositoryNamesTheDrafter) {
    hub_env e("hubdraft");
    ASSERT_TRUE(e.hub.ok());
    json routes = json::object();
    const std::string commit(40, '2');
    const std::vector<uint8_t> mtp = okto_bytes("mtp"), plain = okto_bytes("plain");
    add_repo(routes, "acme/draft", commit,
             {{"d-Q4_K_M.okto", plain}, {"mtp-d-Q4_K_M.okto", mtp}, {"dspark-d-Q4_K_M.okto", okto_bytes("dspark")}}, e.dir);
    add_repo(routes, "acme/plain", commit, {{"p-Q4_K_M.okto", plain}}, e.dir);
    e.hub.set_routes(routes);
    const std::string base = "/acme/draft/resolve/" + commit + "/";

    // The first companion in drafter order wins; the other is not fetched.
    common_params p;
    std::string err;
    ASSERT_TRUE(parse(p, {"-m", "target.okto", "-hfd", "acme/draft"}, &err)) << err;
    EXPECT_EQ(p.speculative.types, std::vector<int32_t>{3});
    EXPECT_EQ(fs::path(p.speculative.draft.model.path).filename(), "mtp-d-Q4_K_M.okto");
    EXPECT_EQ(read_file(p.speculative.draft.model.path), std::string(mtp.begin(), mtp.end()));
    EXPECT_EQ(e.hub.count("GET", base + "mtp-d-Q4_K_M.okto"), 1);
    EXPECT_EQ(e.hub.count("GET", base + "dspark-d-Q4_K_M.okto"), 0);
    EXPECT_EQ(e.hub.count("GET", base + "d-Q4_K_M.okto"), 0);
    EXPECT_EQ(p.model.path, "target.okto");

    // A repository without companions supplies its model as the draft; the type stays open.
    common_params q;
    ASSERT_TRUE(parse(q, {"-m", "target.okto", "-hfd", "acme/plain"}, &err)) << err;
    EXPECT_EQ(fs::path(q.speculative.draft.model.path).filename(), "p-Q4_K_M.okto");
    EXPECT_EQ(q.speculative.types, std::vector<int32_t>{0});

    // A local draft file names its drafter by its metadata.
    const std::vector<uint8_t> dflash = okto_bytes("dflash");
    write_file(e.dir.file("dflash.okto"), std::string(dflash.begin(), dflash.end()));
    common_params l;
    ASSERT_TRUE(parse(l, {"-m", "target.okto", "-md", e.dir.file("dflash.okto")}, &err)) << err;
    EXPECT_EQ(l.speculative.types, std::vector<int32_t>{4});
    common_params kept;
    ASSERT_TRUE(parse(kept, {"-m", "target.okto", "-md", e.dir.file("dflash.okto"), "--spec-type", "ngram-mod"}, &err));
    EXPECT_EQ(std::count(kept.speculative.types.begin(), kept.speculative.types.end(), 4), 0);
}

TEST(ArgDownload, DirectUrlAndTheToken) {
    hub_env e("hubrul");
    ASSERT_TRUE(e.hub.ok());
    local_hub other("hubother");
    ASSERT_TRUE(other.ok());
    const std::vector<uint8_t> body = okto_bytes("direct");
    e.hub.set_routes({{"/files/m.okto", file_route(body, "\"m\"")}});
    other.set_routes({{"/files/o.okto", file_route(body, "\"o\"")}});
    const std::string token = "hb_secret0123456789";

    common_params p;
    std::string err;
    log_capture log(5);
    ASSERT_TRUE(parse(p, {"-mu", e.hub.url("files/m.okto?rev=1#x"), "-hft", token, "-lv", "5"}, &err)) << err;
    EXPECT_EQ(fs::path(p.model.path), fs::path(cache_dir(e)) / "m.okto");
    EXPECT_EQ(read_file(p.model.path), std::string(body.begin(), body.end()));
    EXPECT_TRUE(log.has("download task: "));
    std::vector<json> got = e.hub.requests();
    ASSERT_FALSE(got.empty());
    bool sent = false;
    for (const json& r : got) sent = sent || r["headers"].dump().find("Bearer " + token) != std::string::npos;
    EXPECT_TRUE(sent);  // the hub itself receives it

    // Another host never sees the token, and no log line shows it.
    common_params q;
    ASSERT_TRUE(parse(q, {"-mu", other.url("files/o.okto"), "-hft", token, "-lv", "5"}, &err)) << err;
    EXPECT_EQ(fs::path(q.model.path), fs::path(cache_dir(e)) / "o.okto");
    for (const json& r : other.requests()) EXPECT_EQ(r["headers"].dump().find(token), std::string::npos);
    EXPECT_FALSE(log.has(token));
    EXPECT_EQ(err.find(token), std::string::npos);

    // Offline with the file cached: no request, the cached path.
    other.clear_log();
    common_params off;
    ASSERT_TRUE(parse(off, {"-mu", other.url("files/o.okto"), "--offline"}, &err)) << err;
    EXPECT_EQ(off.model.path, q.model.path);
    EXPECT_EQ(other.requests().size(), 0u);
}

// A registry blob is named by the manifest's digest, not by the tag: a tag
// that moves to another digest is fetched again, also when the blob answers
// carry no ETag, and the line says whether the model was downloaded or
// served from the cache.
TEST(ArgDownload, RegistryModel) {
    hub_env e("hubreg");
    ASSERT_TRUE(e.hub.ok());
    env_guard api("MODEL_REGISTRY_ENDPOINT", e.hub.url("v2/").c_str());
    env_guard auth("MODEL_REGISTRY_AUTH_ENDPOINT", e.hub.base().c_str());
    const std::vector<uint8_t> old_body = okto_bytes("reg"), new_body = okto_bytes("reg-moved");
    const std::string old_hex = sha256_of(old_body, e.dir), new_hex = sha256_of(new_body, e.dir);
    const auto manifest = [](const std::string& hex) {
        return json{{"layers", json::array({{{"mediaType", "application/vnd.docker.ai.okto.v3"}, {"digest", "sha256:" + hex}}})}};
    };
    const struct {
        const char* step;
        std::string hex;  // the digest the tag names
        const std::vector<uint8_t>& served;
        const char* line;
        int blob_gets;
    } rows[] = {
        {"first", old_hex, old_body, "Downloaded Docker Model to: ", 1},
        {"again", old_hex, old_body, "Using cached Docker Model: ", 0},
        {"moved", new_hex, new_body, "Downloaded Docker Model to: ", 1},
        {"moved-again", new_hex, new_body, "Using cached Docker Model: ", 0},
    };
    for (const auto& c : rows) {
        json blob = file_route(c.served, "");
        blob["headers"] = json::object();  // a registry whose blob answers have no ETag
        e.hub.set_routes({{"/token", {{"json", {{"token", "regtok"}}}}},
                          {"/v2/acme/tiny/manifests/q8", {{"json", manifest(c.hex)}}},
                          {"/v2/acme/tiny/blobs/sha256:" + c.hex, blob}});
        e.hub.clear_log();
        common_params p;
        std::string text;
        ASSERT_TRUE(parse_logged(p, {"-dr", "acme/tiny:q8"}, text)) << c.step << "\n" << text;
        EXPECT_EQ(fs::path(p.model.path).filename(), "acme_tiny_" + c.hex + ".okto") << c.step;
        EXPECT_TRUE(read_file(p.model.path) == std::string(c.served.begin(), c.served.end())) << c.step;
        EXPECT_NE(text.find(c.line + p.model.path), std::string::npos) << c.step << "\n" << text;
        EXPECT_EQ(e.hub.count("GET", "/v2/acme/tiny/blobs/"), c.blob_gets) << c.step;
    }
}

TEST(ArgDownload, FailedDownloadsEndTheProgram) {
    hub_env e("hubfail");
    ASSERT_TRUE(e.hub.ok());
    e.hub.set_routes({{"/files/gone.okto", {{"status", 404}, {"body", "no"}}}});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    args url({"-mu", e.hub.url("files/gone.okto")});
    common_params p;
    EXPECT_EXIT(common_params_parse(url.argc(), url.argv(), p, 3), testing::ExitedWithCode(1), "gone.okto");

    // A server that does not answer: its reason at the default level, before the verdict.
    const std::string refused_url = "http://127.0.0.1:1/files/none.okto";
    args refused({"-mu", refused_url});
    EXPECT_EXIT(common_params_parse(refused.argc(), refused.argv(), p, 3), testing::ExitedWithCode(1),
                "no answer from " + refused_url + ": could not connect.*\n.*failed with status code: -1");

    // A look-up that plans nothing ends with a line that names its cause.
    e.hub.set_routes({{"/api/models/acme/broken/refs", {{"body", "{no json"}}}});
    const struct {
        const char* repo;
        const char* last;
    } lookups[] = {
        {"acme/never:Q4_K_M",
         "error: -hf acme/never:Q4_K_M: the hub's branches of acme/never cannot be read: GET failed (404): not found"},
        {"acme/broken:Q4_K_M", "error: -hf acme/broken:Q4_K_M: the hub's branches of acme/broken are no JSON: "},
    };
    for (const auto& c : lookups) {
        common_params q;
        std::string err;
        EXPECT_FALSE(parse(q, {"-hf", c.repo}, &err));
        EXPECT_EQ(last_line(err).substr(0, std::string(c.last).size()), c.last) << err;
    }
}

TEST(ArgDownload, SharedPathsAndRepositoryPreset) {
    hub_env e("hubshared");
    ASSERT_TRUE(e.hub.ok());
    json routes = json::object();
    const std::string commit(40, '3');
    const std::vector<uint8_t> body = okto_bytes("shared");
    add_repo(routes, "acme/preset", commit, {{"m-Q4_K_M.okto", body}, {"preset.ini", {'[', '*', ']', '\n'}}}, e.dir);
    routes["/files/s.okto"] = file_route(body, "\"s\"");
    e.hub.set_routes(routes);

    // One local path is transferred once, and every task that names it completes.
    common_params p;
    p.model.url = e.hub.url("files/s.okto");
    p.mmproj.url = e.hub.url("files/s.okto?again");
    common_params_downloads plan = common_params_plan_model_downloads(p, 3);
    common_params_download_models(plan, p);
    EXPECT_EQ(fs::path(p.model.path), fs::path(cache_dir(e)) / "s.okto");
    EXPECT_EQ(p.mmproj.path, p.model.path);
    EXPECT_EQ(e.hub.count("GET", "/files/s.okto"), 1);

    // A repository preset takes the place of the model source.
    common_params r;
    r.model.hf_repo = "acme/preset";
    common_params_downloads rp = common_params_plan_model_downloads(r, 3);
    common_params_download_models(rp, r);
    EXPECT_EQ(r.models_preset_repo, "acme/preset");
    EXPECT_EQ(fs::path(r.models_preset).filename(), "preset.ini");
    EXPECT_EQ(read_file(r.models_preset), "[*]\n");
    EXPECT_TRUE(r.model.hf_repo.empty());
    EXPECT_TRUE(r.model.path.empty());
}

// Without links, two commits that share a blob: a run of one commit planned
// the blob as there, and a run of the other moved it into its own snapshot
// before the first placed its file. The file is copied from that snapshot
// when its content is the blob's (a large file named by its sha256, a small
// one by its git id); another file of that name is no stand-in for it.
TEST(ArgDownload, BlobMovedIntoASiblingSnapshotIsCopiedFromThere) {
    hub_env e("hubsibling");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'a'), b(40, 'b');
    const std::string big = pattern(70000, 'w'), small = "a blob stored by git\n";
    const std::string small_id = "71768b973c21f886182c4aeef018be665498c48c";  // git hash-object of `small`
    json routes = json::object();
    const auto at = [&](const std::string& commit) {
        add_repo(routes, "acme/sibling", commit, {{"m-Q4_K_M.okto", {big.begin(), big.end()}}}, e.dir);
        // The small file is kept by git itself: its tree entry has no lfs part.
        json& tree = routes["/api/models/acme/sibling/tree/" + commit]["json"];
        tree.push_back({{"type", "file"}, {"path", "m-Q8_0.okto"}, {"oid", small_id}});
        routes["/acme/sibling/resolve/" + commit + "/m-Q8_0.okto"] = file_route({small.begin(), small.end()}, "\"s\"");
        e.hub.set_routes(routes);
    };
    cache_degraded_mode = true;
    const std::string folder = cache_dir(e) + "/models--acme--sibling";
    fs::create_directories(fs_path_from_utf8(folder + "/blobs"));
    write_file(folder + "/blobs/" + sha256_of({big.begin(), big.end()}, e.dir), big);
    write_file(folder + "/blobs/" + small_id, small);
    const auto plan = [](const char* tag) {
        common_params p;
        p.model.hf_repo = std::string("acme/sibling:") + tag;
        return std::make_pair(p, common_params_plan_model_downloads(p, 3));
    };
    at(a);
    auto big_a = plan("Q4_K_M"), small_a = plan("Q8_0");
    at(b);
    auto big_b = plan("Q4_K_M"), small_b = plan("Q8_0");
    for (auto* run : {&big_a, &small_a}) common_params_download_models(run->second, run->first);
    EXPECT_FALSE(ovra_plat_is_link(big_a.first.model.path.c_str()));
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(folder + "/blobs/" + small_id)));  // moved into snapshot a
    e.hub.clear_log();
    for (auto* run : {&big_b, &small_b}) {
        const common_hf_file& f = run->second.model.primary;
        ASSERT_EQ(f.commit, b);
        log_capture log(3);
        const std::string placed = finalize_file(f);
        EXPECT_EQ(placed, f.final_path) << log.text();
        EXPECT_EQ(read_file(placed), read_file(f.path == "m-Q8_0.okto" ? small_a.first.model.path : big_a.first.model.path));
    }
    EXPECT_EQ(resolves(e.hub, "acme/sibling"), 0);

    // A file of that name but other content in the other snapshot.
    common_hf_file other = small_b.second.model.primary;
    other.path = "other.okto";
    other.oid = std::string(40, 'e');
    other.final_path = folder + "/snapshots/" + b + "/other.okto";
    other.local_path = folder + "/blobs/" + other.oid;
    write_file(folder + "/snapshots/" + a + "/other.okto", small);
    try {
        finalize_file(other);
        ADD_FAILURE() << "placed";
    } catch (const std::runtime_error& err) {
        EXPECT_NE(std::string(err.what()).find("file missing from cache: " + other.final_path), std::string::npos)
            << err.what();
    }
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(other.final_path)));
    cache_degraded_mode = false;
}

// A file copied from a sibling snapshot: a copy of it a killed run left
// unfinished goes first; other names of that beginning stay.
TEST(ArgDownload, CopyCutShortBesideAFileFromASiblingSnapshotGoes) {
    hub_env e("hubsiblingcut");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'a'), b(40, 'b');
    const std::string small = "a blob stored by git\n";
    const std::string small_id = "71768b973c21f886182c4aeef018be665498c48c";  // git hash-object of `small`
    json routes = json::object();
    add_repo(routes, "acme/sibcut", b, {}, e.dir);
    routes["/api/models/acme/sibcut/tree/" + b]["json"].push_back(
        {{"type", "file"}, {"path", "m-Q8_0.okto"}, {"oid", small_id}});
    e.hub.set_routes(routes);
    const std::string folder = cache_dir(e) + "/models--acme--sibcut";
    const std::string snap_b = folder + "/snapshots/" + b + "/";
    fs::create_directories(fs_path_from_utf8(folder + "/snapshots/" + a));
    fs::create_directories(fs_path_from_utf8(snap_b));
    write_file(folder + "/snapshots/" + a + "/m-Q8_0.okto", small);
    write_file(snap_b + "m-Q8_0.okto.8123456.tmp", small.substr(0, 5));
    const char* const kept[] = {"m-Q8_0.okto..tmp", "m-Q8_0.okto.12a.tmp", "m-Q8_0.okto.7.tmpx",
                                "m-Q8_0.okta.12.tmp"};
    for (const char* name : kept) write_file(snap_b + name, name);
    common_params p;
    p.model.hf_repo = "acme/sibcut:Q8_0";
    const common_params_downloads plan = common_params_plan_model_downloads(p, 3);
    const common_hf_file& f = plan.model.primary;
    ASSERT_EQ(f.commit, b);
    ASSERT_FALSE(fs::exists(fs_path_from_utf8(f.local_path)));
    log_capture log(3);
    EXPECT_EQ(finalize_file(f), f.final_path) << log.text();
    EXPECT_EQ(read_file(f.final_path), small);
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(snap_b + "m-Q8_0.okto.8123456.tmp")));
    EXPECT_TRUE(log.has("removed a copy left unfinished: ") && log.has("m-Q8_0.okto.8123456.tmp")) << log.text();
    for (const char* name : kept) EXPECT_EQ(read_file(snap_b + name), name);
    EXPECT_EQ(resolves(e.hub, "acme/sibcut"), 0);
}

// The branch moves between the listings of one run's two plans (the target
// and the draft from one repository): the draft is planned at the commit the
// target's listing named, so both are of one commit and its ref is written;
// the partial file the run resumes is kept, the ones no plan names go, and an
// offline run finds the same files.
TEST(ArgDownload, PartialThatAPlanOfTheRunResumesIsKept) {
    hub_env e("hubtwoplans");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'c'), b(40, 'd');
    const std::string q4a = pattern(4000, 'f'), q4b = pattern(4000, 'g'), q8a = pattern(3000, 'h'),
                      q8b = pattern(3000, 'i'), gone = pattern(2000, 'j');
    const auto bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const auto oid = [&](const std::string& t) { return sha256_of(bytes(t), e.dir); };
    json routes = json::object();
    add_repo(routes, "acme/twoplans", b, {{"m-Q4_K_M.okto", bytes(q4b)}, {"m-Q8_0.okto", bytes(q8b)}}, e.dir);
    json at_b = routes;
    add_repo(routes, "acme/twoplans", a, {{"m-Q4_K_M.okto", bytes(q4a)}, {"m-Q8_0.okto", bytes(q8a)}}, e.dir);
    // The first listing names commit a, every later one b.
    routes["/api/models/acme/twoplans/refs"]["first"] = {{"json", routes["/api/models/acme/twoplans/refs"]["json"]}};
    routes["/api/models/acme/twoplans/refs"]["json"] = at_b["/api/models/acme/twoplans/refs"]["json"];
    e.hub.set_routes(routes);
    const std::string blobs = cache_dir(e) + "/models--acme--twoplans/blobs/";
    fs::create_directories(fs_path_from_utf8(blobs));
    write_file(blobs + oid(q4a) + ".downloadInProgress", q4a.substr(0, 1000));  // the target's, of commit a
    write_file(blobs + oid(q8b) + ".downloadInProgress", q8b.substr(0, 1000));  // of commit b
    write_file(blobs + oid(gone) + ".downloadInProgress", gone.substr(0, 1000));

    common_params p;
    std::string text;
    ASSERT_TRUE(parse_logged(p, {"-hf", "acme/twoplans:Q4_K_M", "-hfd", "acme/twoplans:Q8_0"}, text)) << text;
    EXPECT_TRUE(read_file(p.model.path) == q4a);
    EXPECT_TRUE(read_file(p.speculative.draft.model.path) == q8a);
    const std::string resolve = "/acme/twoplans/resolve/";
    EXPECT_EQ(e.hub.count("GET", resolve + b), 0);
    for (const auto& f : {std::make_pair("m-Q4_K_M.okto", "bytes=1000-"), std::make_pair("m-Q8_0.okto", "")}) {
        const std::string route = resolve + a + "/" + f.first;
        ASSERT_EQ(e.hub.count("GET", route), 1) << route;
        for (const json& r : e.hub.requests()) {
            if (r["method"] == "GET" && r["path"] == route) {
                EXPECT_EQ(r["headers"].value("Range", ""), f.second) << route;
            }
        }
    }
    for (const std::string& left : {q8b, gone}) {
        EXPECT_FALSE(fs::exists(fs_path_from_utf8(blobs + oid(left) + ".downloadInProgress")));
    }
    EXPECT_EQ(read_file(cache_dir(e) + "/models--acme--twoplans/refs/main"), a);
    common_params off;
    ASSERT_TRUE(parse_logged(off, {"-hf", "acme/twoplans:Q4_K_M", "-hfd", "acme/twoplans:Q8_0", "--offline"}, text))
        << text;
    EXPECT_EQ(off.model.path, p.model.path);
    EXPECT_EQ(off.speculative.draft.model.path, p.speculative.draft.model.path);
}

// The server's version changes between HEAD and the transfer, to one of
// another length: the length expected is the one the written version's
// answer announces, so the newer version is taken whole, also when a server
// that ignores If-Range answers a resume with a part of it.

TEST(ArgDownload, NewerVersionOfAnotherLengthThanHeadNamed) {
    hub_env e("hublength");
    ASSERT_TRUE(e.hub.ok());
    const std::string v1 = pattern(100000, 'a');
    const struct {
        const char* name;
        size_t v2_size;
        size_t partial;  // bytes of v1 already there, with v1's ETag
        std::vector<std::string> ranges;
    } rows[] = {{"longer", 150000, 0, {""}}, {"shorter", 50000, 0, {""}}, {"resumed-longer", 150000, 1000, {"bytes=1000-", ""}}};
    for (const auto& c : rows) {
        const std::string v2 = pattern(c.v2_size, 'q');
        // HEAD names v1; every GET gets v2.
        json route = {{"body", v1}, {"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}, {"ignore_if_range", true},
                      {"first", {{"body", v2}, {"headers", {{"ETag", "\"v2\""}}}}}, {"cut_times", 10}};
        const std::string route_path = std::string("/files/len-") + c.name + ".okto";
        e.hub.set_routes({{route_path, route}});
        const std::string url = e.hub.url(route_path.substr(1));
        const std::string path = common_url_cache_path(url);
        if (c.partial != 0) {
            write_file(path + ".downloadInProgress", v1.substr(0, c.partial));
            write_file(path + ".downloadInProgress.etag", "\"v1\"");
        }
        common_params p;
        std::string text;
        ASSERT_TRUE(parse_logged(p, {"-mu", url}, text)) << c.name << "\n" << text;
        EXPECT_TRUE(read_file(p.model.path) == v2) << c.name << ": " << read_file(p.model.path).size() << " bytes";
        EXPECT_EQ(read_file(p.model.path + ".etag"), "\"v2\"") << c.name;
        std::vector<std::string> ranges;
        for (const json& q : e.hub.requests()) {
            if (q["method"] == "GET" && q["path"] == route_path) ranges.push_back(q["headers"].value("Range", ""));
        }
        EXPECT_EQ(ranges, c.ranges) << c.name << "\n" << text;
    }
}

// Without links a blob moves into the snapshot that placed it: a run after
// the branch moved, the file unchanged, copies it from that snapshot instead
// of fetching it again, and moves the ref.
TEST(ArgDownload, UnchangedFileOfAMovedBranchIsCopiedFromItsSnapshot) {
    hub_env e("hubunchanged");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'a'), b(40, 'b');
    const std::vector<uint8_t> body = okto_bytes("unchanged");
    json routes = json::object();
    add_repo(routes, "acme/unchanged", a, {{"m-Q4_K_M.okto", body}}, e.dir);
    e.hub.set_routes(routes);
    cache_degraded_mode = true;
    common_params first;
    std::string text;
    ASSERT_TRUE(parse_logged(first, {"-hf", "acme/unchanged:Q4_K_M"}, text)) << text;
    EXPECT_FALSE(ovra_plat_is_link(first.model.path.c_str()));
    add_repo(routes, "acme/unchanged", b, {{"m-Q4_K_M.okto", body}}, e.dir);
    e.hub.set_routes(routes);
    e.hub.clear_log();
    common_params p;
    ASSERT_TRUE(parse_logged(p, {"-hf", "acme/unchanged:Q4_K_M"}, text)) << text;
    const std::string folder = cache_dir(e) + "/models--acme--unchanged";
    EXPECT_EQ(fs_path_from_utf8(p.model.path), fs_path_from_utf8(folder + "/snapshots/" + b + "/m-Q4_K_M.okto"));
    EXPECT_EQ(read_file(p.model.path), std::string(body.begin(), body.end()));
    EXPECT_EQ(resolves(e.hub, "acme/unchanged"), 0);
    EXPECT_EQ(read_file(folder + "/refs/main"), b);
    cache_degraded_mode = false;
}

// Temporaries that runs stopped inside a write left: a ref's, a copy's in a
// snapshot the branch has left, and the ETag sidecars' of a direct-URL file.
// The next run removes them, once it holds every lock that guards such
// writes; while another holds one, they stay.
TEST(ArgDownload, TemporariesOfStoppedRunsAreRemoved) {
    hub_env e("hubleftover");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'a'), b(40, 'b');
    const std::vector<uint8_t> old_body = okto_bytes("old"), new_body = okto_bytes("new");
    json routes = json::object();
    add_repo(routes, "acme/leftover", a, {{"m-Q4_K_M.okto", old_body}}, e.dir);
    routes["/files/left.okto"] = file_route(old_body, "\"l\"");
    e.hub.set_routes(routes);
    common_params first;
    std::string text;
    ASSERT_TRUE(parse_logged(first, {"-hf", "acme/leftover:Q4_K_M"}, text)) << text;
    const std::string folder = cache_dir(e) + "/models--acme--leftover";
    const std::vector<std::string> left = {folder + "/refs/main.8123456789.tmp",
                                           folder + "/snapshots/" + a + "/m-Q4_K_M.okto.31415926535897.tmp"};
    for (const std::string& f : left) write_file(f, "cut");
    add_repo(routes, "acme/leftover", b, {{"m-Q4_K_M.okto", new_body}}, e.dir);
    e.hub.set_routes(routes);
    {
        common_file_lock other(get_lock_file_path("acme/leftover", sha256_of(old_body, e.dir)));
        ASSERT_EQ(other.try_lock(), 0);
        common_params p;
        ASSERT_TRUE(parse_logged(p, {"-hf", "acme/leftover:Q4_K_M"}, text)) << text;
        for (const std::string& f : left) EXPECT_TRUE(fs::exists(fs_path_from_utf8(f))) << f;
    }
    common_params p;
    ASSERT_TRUE(parse_logged(p, {"-hf", "acme/leftover:Q4_K_M"}, text)) << text;
    for (const std::string& f : left) EXPECT_FALSE(fs::exists(fs_path_from_utf8(f))) << f << "\n" << text;
    EXPECT_EQ(read_file(folder + "/refs/main"), b);
    EXPECT_EQ(read_file(p.model.path), std::string(new_body.begin(), new_body.end()));

    common_params url;
    ASSERT_TRUE(parse_logged(url, {"-mu", e.hub.url("files/left.okto")}, text)) << text;
    const std::vector<std::string> sidecars = {url.model.path + ".etag.4242424242.tmp",
                                               url.model.path + ".downloadInProgress.etag.77.tmp"};
    for (const std::string& f : sidecars) write_file(f, "\"l\"");
    ASSERT_TRUE(parse_logged(url, {"-mu", e.hub.url("files/left.okto")}, text)) << text;
    for (const std::string& f : sidecars) EXPECT_FALSE(fs::exists(fs_path_from_utf8(f))) << f;
    EXPECT_EQ(read_file(url.model.path + ".etag"), "\"l\"");
}

#ifndef _WIN32
// A newer version replaces a direct-URL file: at no moment are the new bytes
// filed under the old version's ETag, so a run killed right after the rename
// leaves a file the next run checks again, and a server that goes back to the
// old version is followed. A sidecar that cannot be removed keeps the old copy.
TEST(ArgDownload, ReplacedFileIsNeverFiledUnderTheOldETag) {
    hub_env e("hubsidecar");
    ASSERT_TRUE(e.hub.ok());
    const std::string v1 = pattern(5000, 'a'), v2 = pattern(5000, 'q');
    const std::string url = e.hub.url("files/sidecar.okto");
    auto publish = [&](const std::string& body, const std::string& etag) {
        e.hub.set_routes({{"/files/sidecar.okto", {{"body", body}, {"ranges", true}, {"headers", {{"ETag", etag}}}}}});
    };
    publish(v1, "\"v1\"");
    common_params first;
    std::string text;
    ASSERT_TRUE(parse_logged(first, {"-mu", url}, text)) << text;
    const std::string path = first.model.path;
    ASSERT_EQ(read_file(path + ".etag"), "\"v1\"");

    publish(v2, "\"v2\"");
    rename_watch = path;
    sidecar_at_rename = "(not renamed)";
    common_params second;
    const bool ok = parse_logged(second, {"-mu", url}, text);
    rename_watch.clear();
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(sidecar_at_rename, "(none)");
    EXPECT_TRUE(read_file(path) == v2);
    // The state a kill right after the rename leaves, then the server goes back to v1.
    fs::remove(fs_path_from_utf8(path + ".etag"));
    if (sidecar_at_rename != "(none)") write_file(path + ".etag", sidecar_at_rename);
    publish(v1, "\"v1\"");
    common_params back;
    ASSERT_TRUE(parse_logged(back, {"-mu", url}, text)) << text;
    EXPECT_TRUE(read_file(path) == v1);
    EXPECT_EQ(read_file(path + ".etag"), "\"v1\"");

    // A sidecar that cannot be removed (a folder with a file in it here).
    publish(v2, "\"v2\"");
    fs::remove(fs_path_from_utf8(path + ".etag"));
    fs::create_directories(fs_path_from_utf8(path + ".etag"));
    write_file(path + ".etag/x", "x");
    log_capture log(3);
    EXPECT_EQ(common_download_file_single_online(url, path, common_download_opts{}, false, "", ""), -1);
    EXPECT_TRUE(log.has("unable to delete file: " + path + ".etag")) << log.text();
    EXPECT_TRUE(read_file(path) == v1);
    fs::remove_all(fs_path_from_utf8(path + ".etag"));
}

#endif
#ifndef _WIN32
// A cache another account filled, or one mounted read-only, serves its
// complete model online (the hub naming the same commit) and offline.
TEST(ArgDownloadDisk, ReadOnlyCacheServesItsCompleteModel) {
    scratch_dir mount("disk-ro");
    const std::string disk = small_disk(mount, 8 << 20);
    if (disk.empty()) return;
    local_hub hub("ro");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-ro");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    json routes = json::object();
    const std::string commit(40, '5');
    const std::vector<uint8_t> body = okto_bytes("shared");
    add_repo(routes, "user/shared", commit, {{"m-Q4_K_M.okto", body}}, work);
    routes["/files/d.okto"] = file_route(body, "\"d\"");
    hub.set_routes(routes);
    common_params hf, url;
    std::string err;
    ASSERT_TRUE(parse(hf, {"-hf", "user/shared:Q4_K_M"}, &err)) << err;
    ASSERT_TRUE(parse(url, {"-mu", hub.url("files/d.okto")}, &err)) << err;
    ASSERT_EQ(system(("mount -o remount,ro '" + disk + "'").c_str()), 0);
    FILE* probe = fs_open_file(fs_path_from_utf8(disk + "/cache/probe"), "wb");
    EXPECT_EQ(probe, nullptr) << "the cache is still writable";
    if (probe) std::fclose(probe);

    const std::vector<std::vector<std::string>> runs = {{"-hf", "user/shared:Q4_K_M"},
                                                        {"-hf", "user/shared:Q4_K_M", "--offline"},
                                                        {"-mu", hub.url("files/d.okto")},
                                                        {"-mu", hub.url("files/d.okto"), "--offline"}};
    for (const std::vector<std::string>& words : runs) {
        common_params p;
        parse_log run(p, words);
        ASSERT_TRUE(run.ok) << words[1] << (words.size() > 2 ? " offline" : "") << "\n" << run.text;
        EXPECT_EQ(p.model.path, words[0] == "-hf" ? hf.model.path : url.model.path) << words[1];
        EXPECT_EQ(read_file(p.model.path), std::string(body.begin(), body.end())) << words[1];
        // A run that works says so as a warning, with no error line first.
        EXPECT_EQ(run.text.find("try_lock"), std::string::npos) << run.text;
        EXPECT_EQ(run.text.find("error"), std::string::npos) << run.text;
    }

    // The hub's branch moves on (the same blob at a new commit): the new
    // snapshot cannot be made, so the cached one is served, and said so.
    const std::string moved(40, '7');
    add_repo(routes, "user/shared", moved, {{"m-Q4_K_M.okto", body}}, work);
    hub.set_routes(routes);
    {
        common_params p;
        parse_log run(p, {"-hf", "user/shared:Q4_K_M"});
        ASSERT_TRUE(run.ok) << run.text;
        EXPECT_EQ(p.model.path, hf.model.path);
        EXPECT_NE(run.text.find("serving m-Q4_K_M.okto of the cached commit " + commit + ", not of the hub's " + moved),
                  std::string::npos)
            << run.text;
        EXPECT_FALSE(fs::exists(fs_path_from_utf8(disk + "/cache/models--user--shared/snapshots/" + moved)));
    }

    // A file the read-only cache does not hold ends the run with the reason.
    add_repo(routes, "user/other", moved, {{"m-Q4_K_M.okto", okto_bytes("other")}}, work);
    routes["/files/other.okto"] = file_route(okto_bytes("other"), "\"o\"");
    hub.set_routes(routes);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"-hf", "user/other:Q4_K_M"}, {"-mu", hub.url("files/other.okto")}}) {
        args a(words);
        common_params p;
        EXPECT_EXIT(common_params_parse(a.argc(), a.argv(), p, 3), testing::ExitedWithCode(1),
                    "the cache cannot be locked for .*Read-only file system")
            << words[1];
    }
}

// The hub's branch moves on while the cache is read-only, for a cache whose
// snapshots link to their blobs and for one without links (the files moved
// into the snapshot, as on a file system or a Windows account without
// links), with the same blob or a newer one: the cached snapshot's file is
// served with the warning, at no error level, and the ref stays.
TEST(ArgDownloadDisk, ReadOnlyCacheServesItsSnapshotWhenTheBranchMoves) {
    scratch_dir mount("disk-romoved");
    const std::string disk = small_disk(mount, 8 << 20);
    if (disk.empty()) return;
    local_hub hub("romoved");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-romoved");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string a(40, '5'), b(40, '7');
    const std::vector<uint8_t> body = okto_bytes("cached"), newer = okto_bytes("newer");
    const struct moved_case {
        const char* repo;
        bool links;
        bool same_blob;
    } cases[] = {{"user/linked-same", true, true},
                 {"user/linked-newer", true, false},
                 {"user/moved-same", false, true},
                 {"user/moved-newer", false, false}};
    json routes = json::object();
    std::map<std::string, std::string> first;
    for (const moved_case& c : cases) {
        add_repo(routes, c.repo, a, {{"m-Q4_K_M.okto", body}}, work);
        hub.set_routes(routes);
        cache_degraded_mode = !c.links;
        common_params p;
        std::string err;
        ASSERT_TRUE(parse(p, {"-hf", std::string(c.repo) + ":Q4_K_M"}, &err)) << c.repo << "\n" << err;
        first[c.repo] = p.model.path;
        EXPECT_EQ(ovra_plat_is_link(p.model.path.c_str()), c.links) << c.repo;
    }
    ASSERT_EQ(system(("mount -o remount,ro '" + disk + "'").c_str()), 0);
    for (const moved_case& c : cases) add_repo(routes, c.repo, b, {{"m-Q4_K_M.okto", c.same_blob ? body : newer}}, work);
    hub.set_routes(routes);
    for (const moved_case& c : cases) {
        const std::string folder = disk + "/cache/" + repo_to_folder_name(c.repo);
        for (const bool offline : {false, true}) {
            SCOPED_TRACE(std::string(c.repo) + (offline ? " offline" : ""));
            std::vector<std::string> words = {"-hf", std::string(c.repo) + ":Q4_K_M"};
            if (offline) words.push_back("--offline");
            common_params p;
            parse_log run(p, words);
            ASSERT_TRUE(run.ok) << run.text;
            EXPECT_EQ(p.model.path, first[c.repo]);
            EXPECT_EQ(read_file(p.model.path), std::string(body.begin(), body.end()));
            if (!offline) {
                EXPECT_NE(run.text.find("serving m-Q4_K_M.okto of the cached commit " + a + ", not of the hub's " + b),
                          std::string::npos)
                    << run.text;
            }
            EXPECT_EQ(run.text.find("error"), std::string::npos) << run.text;
            EXPECT_EQ(read_file(folder + "/refs/main"), a);
            EXPECT_FALSE(fs::exists(fs_path_from_utf8(folder + "/snapshots/" + b)));
        }
    }
    cache_degraded_mode = false;
}

// The hub's branch moves to a newer version that the disk has no room for
// beside the cached one, for a cache whose snapshots link to their blobs and
// for one without links: the cached snapshot's file is served with the
// warning, online and offline, and the ref stays where it was.
TEST(ArgDownloadDisk, FullDiskServesTheCachedSnapshotWhenTheBranchMoves) {
    scratch_dir mount("disk-fullmoved");
    const std::string disk = small_disk(mount, 8 << 20);
    if (disk.empty()) return;
    local_hub hub("fullmoved");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-fullmoved");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string a(40, '5'), b(40, '7');
    const std::string v1 = pattern(3 << 20, 'c'), v2 = pattern(3 << 20, 'n');
    const std::vector<uint8_t> old_body(v1.begin(), v1.end()), new_body(v2.begin(), v2.end());
    const struct {
        const char* repo;
        bool links;
    } cases[] = {{"user/full-linked", true}, {"user/full-moved", false}};
    json routes = json::object();
    std::map<std::string, std::string> first;
    for (const auto& c : cases) {
        add_repo(routes, c.repo, a, {{"m-Q4_K_M.okto", old_body}}, work);
        hub.set_routes(routes);
        cache_degraded_mode = !c.links;
        common_params p;
        std::string err;
        ASSERT_TRUE(parse(p, {"-hf", std::string(c.repo) + ":Q4_K_M"}, &err)) << c.repo << "\n" << err;
        first[c.repo] = p.model.path;
    }
    // 6 of the 8 MiB are taken: a second 3 MiB version does not fit.
    for (const auto& c : cases) add_repo(routes, c.repo, b, {{"m-Q4_K_M.okto", new_body}}, work);
    hub.set_routes(routes);
    for (const auto& c : cases) {
        const std::string folder = disk + "/cache/" + repo_to_folder_name(c.repo);
        for (const bool offline : {false, true}) {
            SCOPED_TRACE(std::string(c.repo) + (offline ? " offline" : ""));
            std::vector<std::string> words = {"-hf", std::string(c.repo) + ":Q4_K_M"};
            if (offline) words.push_back("--offline");
            common_params p;
            parse_log run(p, words);
            ASSERT_TRUE(run.ok) << run.text;
            EXPECT_EQ(p.model.path, first[c.repo]);
            EXPECT_TRUE(read_file(p.model.path) == v1);
            if (!offline) {
                EXPECT_NE(run.text.find("not enough disk space for "), std::string::npos) << run.text;
                EXPECT_NE(run.text.find("using the cached copy, out of date"), std::string::npos) << run.text;
            }
            EXPECT_EQ(read_file(folder + "/refs/main"), a);
            EXPECT_FALSE(fs::exists(fs_path_from_utf8(folder + "/snapshots/" + b)));
            std::vector<std::string> blobs;
            for (const auto& f : fs::directory_iterator(fs_path_from_utf8(folder + "/blobs"))) {
                blobs.push_back(fs_path_to_utf8(f.path().filename()));
            }
            EXPECT_EQ(blobs.size(), c.links ? 1u : 0u) << ::testing::PrintToString(blobs);
        }
    }
    cache_degraded_mode = false;
}

// A split model after the branch moved, on a disk with room for the new
// first part but not for the new second one beside the old: the model is
// served whole from the cached snapshot, not as a first part whose second
// part its snapshot lacks.
TEST(ArgDownloadDisk, SplitModelIsServedFromOneCommitWhenAPartDoesNotFit) {
    scratch_dir mount("disk-splitmoved");
    const std::string disk = small_disk(mount, 8 << 20);
    if (disk.empty()) return;
    local_hub hub("splitmoved");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-splitmoved");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string a(40, '3'), b(40, '4');
    const std::string one = "m-Q4_K_M-00001-of-00002.okto", two = "m-Q4_K_M-00002-of-00002.okto";
    const std::string old1 = pattern(100000, 'p'), old2 = pattern(4 << 20, 'q'), new1 = pattern(100000, 'r'),
                      new2 = pattern(4 << 20, 's');
    const auto bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    json routes = json::object();
    add_repo(routes, "user/splitmoved", a, {{one, bytes(old1)}, {two, bytes(old2)}}, work);
    hub.set_routes(routes);
    common_params first;
    std::string err;
    ASSERT_TRUE(parse(first, {"-hf", "user/splitmoved:Q4_K_M"}, &err)) << err;
    // 4.1 of the 8 MiB are taken: the new first part fits, the new second one does not.
    add_repo(routes, "user/splitmoved", b, {{one, bytes(new1)}, {two, bytes(new2)}}, work);
    hub.set_routes(routes);
    common_params p;
    parse_log run(p, {"-hf", "user/splitmoved:Q4_K_M"});
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_EQ(p.model.path, first.model.path) << run.text;
    const fs::path folder = fs_path_from_utf8(p.model.path).parent_path();
    EXPECT_TRUE(read_file(fs_path_to_utf8(folder / one)) == old1);
    EXPECT_TRUE(read_file(fs_path_to_utf8(folder / two)) == old2);
    EXPECT_EQ(read_file(disk + "/cache/models--user--splitmoved/refs/main"), a);

    // A cached snapshot without every part cannot stand in: the run fails and names the part it lacks.
    fs::remove(folder / one);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    args mixed({"-hf", "user/splitmoved:Q4_K_M"});
    common_params q;
    EXPECT_EXIT(common_params_parse(mixed.argc(), mixed.argv(), q, 3), testing::ExitedWithCode(1),
                " are of two commits, and the cached snapshot lacks " + one);
}

// A run killed while it fetched a version the hub's branch has since left
// leaves a partial file that no later plan asks for: it is discarded before
// the space for the new version is counted, while a partial of a file the
// current commit still has, and one another process is writing, stay.
TEST(ArgDownloadDisk, PartialOfAVersionTheBranchLeftIsDiscarded) {
    scratch_dir mount("disk-stale");
    const std::string disk = small_disk(mount, 5 << 20);
    if (disk.empty()) return;
    local_hub hub("stale");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-stale");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string v1 = pattern(3 << 20, 'c'), v2 = pattern(3 << 20, 'n'), q8 = pattern(4000, 'e'),
                      busy = pattern(4000, 'b');
    const std::vector<uint8_t> new_body(v2.begin(), v2.end()), q8_body(q8.begin(), q8.end());
    const auto oid = [&](const std::string& text) { return sha256_of({text.begin(), text.end()}, work); };
    const std::string blobs = disk + "/cache/models--user--stale/blobs/";
    fs::create_directories(fs_path_from_utf8(blobs));
    write_file(blobs + oid(v1) + ".downloadInProgress", v1.substr(0, 5 << 19));  // 2.5 of the 5 MiB
    write_file(blobs + oid(q8) + ".downloadInProgress", q8.substr(0, 1000));
    write_file(blobs + oid(busy) + ".downloadInProgress", busy.substr(0, 1000));
    common_file_lock writer(get_lock_file_path("user/stale", oid(busy)));
    ASSERT_TRUE(writer.acquire());

    json routes = json::object();
    add_repo(routes, "user/stale", std::string(40, '8'), {{"m-Q4_K_M.okto", new_body}, {"m-Q8_0.okto", q8_body}}, work);
    hub.set_routes(routes);
    common_params p;
    parse_log run(p, {"-hf", "user/stale:Q4_K_M"});
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_TRUE(read_file(p.model.path) == v2);
    EXPECT_NE(run.text.find("discarding it: " + blobs + oid(v1) + ".downloadInProgress"), std::string::npos)
        << run.text;
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(blobs + oid(v1) + ".downloadInProgress")));
    EXPECT_EQ(read_file(blobs + oid(q8) + ".downloadInProgress"), q8.substr(0, 1000));
    EXPECT_EQ(read_file(blobs + oid(busy) + ".downloadInProgress"), busy.substr(0, 1000));
}

// Snapshots on another volume than the blobs, and no links: each file is
// copied into its snapshot. A copy a killed run left unfinished beside its
// file is removed before the file is copied (another file's stays); when the
// branch moves and the snapshots have no room for the new commit's copy, the
// cached snapshot's file is served and the ref stays.
TEST(ArgDownloadDisk, SnapshotsOnAnotherVolume) {
    scratch_dir mount("disk-cross");
    const std::string disk = small_disk(mount, 8 << 20);
    if (disk.empty()) return;
    local_hub hub("cross");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-cross");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string folder = disk + "/cache/models--user--cross";
    fs::create_directories(fs_path_from_utf8(folder + "/snapshots"));
    ASSERT_EQ(system(("mount -t tmpfs -o size=3145728 snapshots '" + folder + "/snapshots'").c_str()), 0);
    const std::string a(40, '3'), b(40, '4');
    const std::string body = pattern(2 << 20, 'x');
    const std::vector<uint8_t> bytes(body.begin(), body.end());
    const std::string snap_a = folder + "/snapshots/" + a + "/";
    fs::create_directories(fs_path_from_utf8(snap_a));
    write_file(snap_a + "m-Q4_K_M.okto.1234567890.tmp", body.substr(0, (2 << 20) - 1000));
    write_file(snap_a + "other.okto.42.tmp", "other");
    cache_degraded_mode = true;
    json routes = json::object();
    add_repo(routes, "user/cross", a, {{"m-Q4_K_M.okto", bytes}}, work);
    hub.set_routes(routes);
    common_params first;
    parse_log run(first, {"-hf", "user/cross:Q4_K_M"});
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_EQ(first.model.path, snap_a + "m-Q4_K_M.okto");
    EXPECT_TRUE(read_file(first.model.path) == body);
    EXPECT_NE(run.text.find("failed to move file to snapshots"), std::string::npos) << run.text;
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(snap_a + "m-Q4_K_M.okto.1234567890.tmp")));
    EXPECT_EQ(read_file(snap_a + "other.okto.42.tmp"), "other");
    ASSERT_EQ(read_file(folder + "/refs/main"), a);

    add_repo(routes, "user/cross", b, {{"m-Q4_K_M.okto", bytes}}, work);
    hub.set_routes(routes);
    common_params moved;
    parse_log again(moved, {"-hf", "user/cross:Q4_K_M"});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(moved.model.path, first.model.path);
    EXPECT_NE(again.text.find("serving m-Q4_K_M.okto of the cached commit " + a), std::string::npos) << again.text;
    EXPECT_EQ(read_file(folder + "/refs/main"), a);

    // The blob gone from the blobs (a run on the same volume moved it) after
    // this plan found it: the copy from the other snapshot has no room either.
    common_params p;
    p.model.hf_repo = "user/cross:Q4_K_M";
    const common_params_downloads plan = common_params_plan_model_downloads(p, 3);
    ASSERT_EQ(plan.model.primary.commit, b);
    fs::remove(fs_path_from_utf8(plan.model.primary.local_path));
    log_capture log(3);
    EXPECT_EQ(finalize_file(plan.model.primary), first.model.path);
    EXPECT_TRUE(log.has("failed to copy file to snapshots")) << log.text();
    cache_degraded_mode = false;
}

// A model that fills the disk to its last page leaves no room for the ref of
// its commit: the run that placed it and every later one serve it, online
// and offline.
TEST(ArgDownloadDisk, ModelThatFillsTheDiskIsServed) {
    scratch_dir mount("disk-full");
    const uint64_t size = 2 << 20;
    const std::string disk = small_disk(mount, size);
    if (disk.empty()) return;
    local_hub hub("full");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-full");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    json routes = json::object();
    const std::string commit(40, '6');
    const std::string text = pattern(size_t(size));
    const std::vector<uint8_t> body(text.begin(), text.end());
    add_repo(routes, "user/big", commit, {{"m-Q4_K_M.okto", body}}, work);
    hub.set_routes(routes);
    const std::vector<std::vector<std::string>> runs = {
        {"-hf", "user/big:Q4_K_M"}, {"-hf", "user/big:Q4_K_M"}, {"-hf", "user/big:Q4_K_M", "--offline"}};
    std::string placed;
    for (const std::vector<std::string>& words : runs) {
        common_params p;
        parse_log run(p, words);
        ASSERT_TRUE(run.ok) << words.size() << " words\n" << run.text;
        if (placed.empty()) placed = p.model.path;
        EXPECT_EQ(p.model.path, placed);
        EXPECT_TRUE(read_file(p.model.path) == text) << words.size() << " words";
        if (words.size() == 2) {
            EXPECT_NE(run.text.find("cannot record commit " + commit), std::string::npos) << run.text;
        }
    }
    EXPECT_EQ(resolves(hub, "user/big"), 1);
}

// A partial file on a nearly full disk: one that can be resumed needs only
// the bytes still to fetch, and one that will be discarded (another version,
// no ETag, no ranges) leaves its space to its successor.
TEST(ArgDownloadDisk, PartialFileOnANearlyFullDisk) {
    scratch_dir mount("disk-partial");
    const std::string disk = small_disk(mount, 5 << 20);
    if (disk.empty()) return;
    local_hub hub("partial-disk");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-partial");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), home("HOME", work.path().c_str());
    struct row {
        const char* name;
        size_t size, partial;
        std::string etag, sidecar;
        bool ranges;
        std::vector<std::string> range_headers;  // of each GET
    };
    const size_t mib = 1 << 20;
    const row rows[] = {
        {"resume", 4 * mib, 3 * mib, "\"r\"", "\"r\"", true, {"bytes=3145728-"}},
        {"other-version", 3 * mib, 5 * mib / 2, "\"new\"", "\"old\"", true, {""}},
        {"no-etag", 3 * mib, 5 * mib / 2, "", "\"old\"", true, {""}},
        {"no-ranges", 3 * mib, 5 * mib / 2, "\"new\"", "\"new\"", false, {""}},
    };
    for (const row& c : rows) {
        const std::string body = pattern(c.size, 'k');
        json route = {{"body", body}, {"ranges", c.ranges}, {"headers", json::object()}};
        if (!c.etag.empty()) route["headers"]["ETag"] = c.etag;
        const std::string route_path = std::string("/files/") + c.name + ".okto";
        hub.set_routes({{route_path, route}});
        hub.clear_log();
        const std::string url = hub.url(route_path.substr(1));
        const std::string path = common_url_cache_path(url);
        fs::create_directories(fs_path_from_utf8(path).parent_path());
        write_file(path + ".downloadInProgress", body.substr(0, c.partial));
        write_file(path + ".downloadInProgress.etag", c.sidecar);
        common_params p;
        parse_log r(p, {"-mu", url});
        ASSERT_TRUE(r.ok) << c.name << "\n" << r.text;
        EXPECT_TRUE(read_file(p.model.path) == body) << c.name;
        std::vector<std::string> ranges;
        for (const json& q : hub.requests()) {
            if (q["method"] == "GET") ranges.push_back(q["headers"].value("Range", ""));
        }
        EXPECT_EQ(ranges, c.range_headers) << c.name << "\n" << r.text;
        EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress"))) << c.name;
        fs::remove(fs_path_from_utf8(path));  // room for the next row
        fs::remove(fs_path_from_utf8(path + ".etag"));
    }
}

// A newer version of a direct-URL file that cannot fit beside the present
// copy: each run says how much space it needs and goes on with the present
// copy, leaves no partial file behind, and the newer version is installed
// once the disk has room. With its length known from HEAD nothing is
// fetched; without it the transfer meets the full disk and learns the
// length from its answer.
TEST(ArgDownloadDisk, NewerFileThatCannotFitBesideTheOldOne) {
    scratch_dir mount("disk-small");
    const std::string disk = small_disk(mount, 5 << 20);
    if (disk.empty()) return;
    local_hub hub("small");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-small");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), home("HOME", work.path().c_str());
    const std::string v1 = pattern(2 << 20, 'a'), v2 = pattern(2 << 20, 'q');
    const std::string url = hub.url("files/m.okto");
    hub.set_routes({{"/files/m.okto", {{"body", v1}, {"ranges", true}, {"headers", {{"ETag", "\"v1\""}}}}}});
    common_params first;
    std::string err;
    ASSERT_TRUE(parse(first, {"-mu", url}, &err)) << err;
    const std::string path = first.model.path;
    write_file(disk + "/filler", pattern(2 << 20, 'z'));  // the disk now holds one copy, not two

    for (const bool head_length : {true, false}) {
        json route = {{"body", v2}, {"ranges", true}, {"headers", {{"ETag", "\"v2\""}}}};
        if (!head_length) route["head_no_length"] = true;
        hub.set_routes({{"/files/m.okto", route}});
        hub.clear_log();
        for (int run = 0; run < 2; run++) {
            const std::string label = std::string(head_length ? "length known" : "no length") + ", run " +
                                      std::to_string(run + 1);
            common_params p;
            parse_log r(p, {"-mu", url});
            ASSERT_TRUE(r.ok) << label << "\n" << r.text;
            EXPECT_EQ(p.model.path, path) << label;
            EXPECT_TRUE(read_file(path) == v1) << label;
            EXPECT_EQ(read_file(path + ".etag"), "\"v1\"") << label;
            EXPECT_NE(r.text.find("2097152 bytes needed"), std::string::npos) << label << "\n" << r.text;
            EXPECT_NE(r.text.find("bytes free"), std::string::npos) << label << "\n" << r.text;
            EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress"))) << label;
            EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress.etag"))) << label;
        }
        // Known to be too large, the newer version is not asked for.
        EXPECT_EQ(hub.count("GET", "/files/m.okto"), head_length ? 0 : 2);
    }

    fs::remove(fs_path_from_utf8(disk + "/filler"));
    common_params later;
    ASSERT_TRUE(parse(later, {"-mu", url}, &err)) << err;
    EXPECT_EQ(later.model.path, path);
    EXPECT_TRUE(read_file(path) == v2);
    EXPECT_EQ(read_file(path + ".etag"), "\"v2\"");
}

// The hub's branch moves to a commit where a model and the file that goes
// with it (its projector, its multi-token-prediction companion) are both
// new, and the disk has room for the new companion but not the new model:
// both are served from the cached snapshot. When that snapshot lacks the
// companion, the run fails and names the pair.
TEST(ArgDownloadDisk, ModelAndItsCompanionAreOfOneCommit) {
    scratch_dir mount("disk-pair");
    const std::string disk = small_disk(mount, 8 << 20);
    if (disk.empty()) return;
    local_hub hub("pair");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-pair");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string a(40, '3'), b(40, '4');
    const struct {
        const char* repo;
        const char* companion;
        std::vector<std::string> words;
        int32_t example;
    } rows[] = {{"user/pair-proj", "mmproj-m-F16.okto", {}, 15},
                {"user/pair-mtp", "mtp-m-Q4_K_M.okto", {"--spec-type", "draft-mtp"}, 3}};
    const auto bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    const std::string old_model = pattern(3 << 20, 'c'), new_model = pattern(3 << 20, 'n');
    const std::string old_comp = pattern(100000, 'd'), new_comp = pattern(100000, 'o');
    json routes = json::object();
    for (const auto& r : rows) add_repo(routes, r.repo, a, {{"m-Q4_K_M.okto", bytes(old_model)}, {r.companion, bytes(old_comp)}}, work);
    hub.set_routes(routes);
    const auto run = [&](const auto& r, common_params& p, std::string& text) {
        std::vector<std::string> words = {"-hf", std::string(r.repo) + ":Q4_K_M"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        log_capture log(3);
        std::string err;
        const bool ok = parse(p, words, &err, r.example);
        text = log.text() + err;
        return ok;
    };
    const auto companion_of = [](const auto& r, common_params& p) {
        return r.example == 15 ? p.mmproj.path : p.speculative.draft.model.path;
    };
    std::map<std::string, std::pair<std::string, std::string>> first;
    for (const auto& r : rows) {
        common_params p;
        std::string text;
        ASSERT_TRUE(run(r, p, text)) << r.repo << "\n" << text;
        ASSERT_TRUE(read_file(companion_of(r, p)) == old_comp) << r.repo;
        first[r.repo] = {p.model.path, companion_of(r, p)};
    }
    // 6.2 of the 8 MiB are taken: a new companion fits, a new model does not.
    for (const auto& r : rows) add_repo(routes, r.repo, b, {{"m-Q4_K_M.okto", bytes(new_model)}, {r.companion, bytes(new_comp)}}, work);
    hub.set_routes(routes);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.repo);
        common_params p;
        std::string text;
        ASSERT_TRUE(run(r, p, text)) << text;
        EXPECT_EQ(p.model.path, first[r.repo].first) << text;
        EXPECT_EQ(companion_of(r, p), first[r.repo].second) << text;
        EXPECT_TRUE(read_file(p.model.path) == old_model);
        EXPECT_TRUE(read_file(companion_of(r, p)) == old_comp);
        EXPECT_EQ(read_file(disk + "/cache/" + repo_to_folder_name(r.repo) + "/refs/main"), a);
    }
    // Without the cached companion there is no one commit to serve.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& r : rows) {
        fs::remove(fs_path_from_utf8(first[r.repo].second));
        std::vector<std::string> words = {"-hf", std::string(r.repo) + ":Q4_K_M"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        args w(words);
        common_params p;
        EXPECT_EXIT(common_params_parse(w.argc(), w.argv(), p, r.example), testing::ExitedWithCode(1),
                    std::string(r.companion) + " and m-Q4_K_M.okto of " + r.repo +
                        " are of two commits, and the cached snapshot lacks " + r.companion)
            << r.repo;
    }
}

// A disk without inodes left, after the hub's branch moved to a commit with
// the same file (its snapshot folder made by a run stopped there): no link
// can be made, and the blob the cached snapshot links to is not moved out
// from under it; the cached snapshot's file is served, online and offline.
// An offline run whose snapshot link names a blob that is gone fails.
TEST(ArgDownloadDisk, BlobTheCachedSnapshotLinksToStaysWhenNoLinkCanBeMade) {
    scratch_dir mount("disk-inodes");
    const std::string disk = small_disk(mount, 8 << 20, 200);
    if (disk.empty()) return;
    local_hub hub("inodes");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-inodes");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string a(40, '3'), b(40, '4');
    const std::vector<uint8_t> body = okto_bytes("kept");
    json routes = json::object();
    add_repo(routes, "user/kept", a, {{"m-Q4_K_M.okto", body}}, work);
    hub.set_routes(routes);
    common_params first;
    std::string err;
    ASSERT_TRUE(parse(first, {"-hf", "user/kept:Q4_K_M"}, &err)) << err;
    ASSERT_TRUE(ovra_plat_is_link(first.model.path.c_str()));
    const std::string folder = disk + "/cache/models--user--kept";
    add_repo(routes, "user/kept", b, {{"m-Q4_K_M.okto", body}}, work);
    hub.set_routes(routes);
    fs::create_directories(fs_path_from_utf8(folder + "/snapshots/" + b));
    ASSERT_GT(fill_inodes(disk), 0);
    for (const bool offline : {false, true}) {
        std::vector<std::string> words = {"-hf", "user/kept:Q4_K_M"};
        if (offline) words.push_back("--offline");
        common_params p;
        parse_log run(p, words);
        ASSERT_TRUE(run.ok) << run.text;
        EXPECT_EQ(p.model.path, first.model.path) << run.text;
        EXPECT_EQ(read_file(p.model.path), std::string(body.begin(), body.end())) << (offline ? "offline" : "online");
        EXPECT_EQ(read_file(folder + "/refs/main"), a);
    }
    cache_degraded_mode = false;

    fs::remove(fs_path_from_utf8(folder + "/blobs/" + sha256_of(body, work)));
    common_params gone;
    parse_log run(gone, {"-hf", "user/kept:Q4_K_M", "--offline"});
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.text.find("the cached snapshot names " + first.model.path + ", but its content is not in the cache"),
              std::string::npos)
        << run.text;
}

// No inode left for a partial file (a run stopped after it took the file's
// lock, or wrote the partial file's sidecar): the disk is full as surely as
// when bytes run out, so the cached copy is served with the warning, for a
// hub file and a direct URL alike. A folder that cannot be made names itself
// and its cause, once.
TEST(ArgDownloadDisk, NoInodeForThePartialFileServesTheCachedCopy) {
    scratch_dir mount("disk-noinode");
    const std::string disk = small_disk(mount, 8 << 20, 200);
    if (disk.empty()) return;
    local_hub hub("noinode");
    ASSERT_TRUE(hub.ok());
    scratch_dir work("argdl-noinode");
    env_guard cache("MUREL_CACHE", (disk + "/cache").c_str()), endpoint("MODEL_ENDPOINT", hub.base().c_str()),
        home("HOME", work.path().c_str());
    const std::string a(40, '3'), b(40, '4');
    const std::vector<uint8_t> v1 = okto_bytes("v1"), v2 = okto_bytes("v2");
    json routes = json::object();
    add_repo(routes, "user/noinode", a, {{"m-Q4_K_M.okto", v1}}, work);
    routes["/files/u.okto"] = file_route(v1, "\"v1\"");
    hub.set_routes(routes);
    common_params hf, url;
    std::string err;
    ASSERT_TRUE(parse(hf, {"-hf", "user/noinode:Q4_K_M"}, &err)) << err;
    ASSERT_TRUE(parse(url, {"-mu", hub.url("files/u.okto")}, &err)) << err;
    add_repo(routes, "user/noinode", b, {{"m-Q4_K_M.okto", v2}}, work);
    routes["/files/u.okto"] = file_route(v2, "\"v2\"");
    // A repository the cache does not hold yet, whose lock a stopped run took.
    add_repo(routes, "user/nofolder", b, {{"m-Q4_K_M.okto", v2}}, work);
    hub.set_routes(routes);
    for (const std::string& lock : {get_lock_file_path("user/noinode", sha256_of(v2, work)),
                                    get_lock_file_path("user/nofolder", sha256_of(v2, work))}) {
        fs::create_directories(fs_path_from_utf8(lock).parent_path());
        write_file(lock, "");
    }
    write_file(url.model.path + ".downloadInProgress.etag", "\"v2\"");
    ASSERT_GT(fill_inodes(disk), 0);
    const struct {
        std::vector<std::string> words;
        std::string served;
    } runs[] = {{{"-hf", "user/noinode:Q4_K_M"}, hf.model.path}, {{"-mu", hub.url("files/u.okto")}, url.model.path}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.words[1]);
        common_params p;
        parse_log run(p, r.words);
        ASSERT_TRUE(run.ok) << run.text;
        EXPECT_EQ(p.model.path, r.served);
        EXPECT_EQ(read_file(p.model.path), std::string(v1.begin(), v1.end()));
        EXPECT_NE(run.text.find("using the cached copy, out of date"), std::string::npos) << run.text;
        EXPECT_EQ(run.text.find("retrying"), std::string::npos) << run.text;
    }
    log_capture log(3);
    const std::string blob = disk + "/cache/models--user--nofolder/blobs/" + sha256_of(v2, work);
    EXPECT_EQ(common_download_file_single_online(hub.url("user/nofolder/resolve/" + b + "/m-Q4_K_M.okto"), blob,
                                                 common_download_opts{}, true,
                                                 get_lock_file_path("user/nofolder", sha256_of(v2, work)), ""),
              -1);
    const std::string said = "cannot create folder " + disk + "/cache/models--user--nofolder/blobs: No space left on device";
    EXPECT_TRUE(log.has(said)) << log.text();
    EXPECT_EQ(log.text().find(said), log.text().rfind(said)) << log.text();
    EXPECT_FALSE(log.has("No such file or directory")) << log.text();
    EXPECT_FALSE(log.has("retrying")) << log.text();
}

// A run stopped between two placements (here: after its first link) leaves
// no snapshot in which an offline run finds the model without its
// projector; the next run completes it.
TEST(ArgDownload, RunStoppedBetweenPlacementsLeavesNoModelWithoutItsProjector) {
    hub_env e("hubstopped");
    ASSERT_TRUE(e.hub.ok());
    const std::string a(40, 'a');
    const std::vector<uint8_t> model = okto_bytes("stopped"), proj = okto_bytes("proj");
    json routes = json::object();
    add_repo(routes, "acme/stopped", a, {{"m-Q4_K_M.okto", model}, {"mmproj-m-F16.okto", proj}}, e.dir);
    e.hub.set_routes(routes);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        symlinks_left = 1;
        common_params p;
        parse(p, {"-hf", "acme/stopped:Q4_K_M"}, nullptr, 15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    std::string text;
    common_params off;
    if (parse_logged(off, {"-hf", "acme/stopped:Q4_K_M", "--offline"}, text, 15)) {
        EXPECT_FALSE(off.mmproj.path.empty()) << "the model without its projector: " << off.model.path;
    }
    common_params p;
    ASSERT_TRUE(parse_logged(p, {"-hf", "acme/stopped:Q4_K_M"}, text, 15)) << text;
    ASSERT_TRUE(parse_logged(off, {"-hf", "acme/stopped:Q4_K_M", "--offline"}, text, 15)) << text;
    EXPECT_EQ(read_file(off.mmproj.path), std::string(proj.begin(), proj.end()));
    EXPECT_EQ(read_file(off.model.path), std::string(model.begin(), model.end()));
}
#endif
