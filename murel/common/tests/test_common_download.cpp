// Downloads against a local hub: revalidation, resume, refusals, credentials,
// the lock file, the hub plan and cache, the task runner, the registry pull
// and the progress lines on a terminal.
#include "docker.h"
#include "download.h"
#include "hf-cache.h"
#include "http.h"

#include "common.h"
#include "child-process.h"
#include "common-init.h"
#include "local_hub.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#ifndef _WIN32
// Thread starts the system refuses, on demand: while `allowed` is not
// negative, that many more starts succeed and every one after fails with
// EAGAIN. This program's own pthread_create comes before the C library's.
// While `held` is set, a thread started waits, before it runs, until the
// program joins a thread: what the starter does between its starts and its
// first join comes first however the threads are scheduled (a loaded machine
// may stop the starter for a while right after one start).
namespace thread_refusal {
std::atomic<int> allowed{-1};
std::atomic<bool> held{false};
std::atomic<bool> joined{false};

struct held_start {
    void* (*start)(void*);
    void* arg;
};

void* run_when_joined(void* p) {
    const held_start s = *static_cast<held_start*>(p);
    delete static_cast<held_start*>(p);
    while (!joined.load()) usleep(1000);
    return s.start(s.arg);
}
}  // namespace thread_refusal

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    for (int n = thread_refusal::allowed.load(); n >= 0;) {
        if (n == 0) return EAGAIN;
        if (thread_refusal::allowed.compare_exchange_weak(n, n - 1)) break;
    }
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const create_fn next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!thread_refusal::held.load()) return next(thread, attr, start, arg);
    auto* s = new thread_refusal::held_start{start, arg};
    const int rc = next(thread, attr, thread_refusal::run_when_joined, s);
    if (rc != 0) delete s;
    return rc;
}

extern "C" int pthread_join(pthread_t thread, void** result) {
    thread_refusal::joined.store(true);
    using join_fn = int (*)(pthread_t, void**);
    static const join_fn next = reinterpret_cast<join_fn>(dlsym(RTLD_NEXT, "pthread_join"));
    return next(thread, result);
}
#endif

using namespace commontest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

nlohmann::json file_route(const std::string& body, const std::string& etag, bool ranges = true) {
    json r = {{"body", body}, {"ranges", ranges}, {"headers", json::object()}};
    if (!etag.empty()) r["headers"]["ETag"] = etag;
    return r;
}

std::vector<json> gets(const local_hub& hub, const std::string& path) {
    std::vector<json> out;
    for (const json& r : hub.requests()) {
        if (r["method"] == "GET" && r["path"] == path) out.push_back(r);
    }
    return out;
}

std::string header(const json& req, const std::string& name) {
    for (auto it = req["headers"].begin(); it != req["headers"].end(); ++it) {
        std::string k = it.key();
        for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (k == name) return it.value();
    }
    return "";
}

struct recording_callback : common_download_callback {
    int starts = 0, dones = 0;
    bool last_ok = false, cancel = false;
    common_download_progress last;
    void start(const common_download_progress& p) override {
        starts++;
        last = p;
    }
    void update(const common_download_progress& p) override { last = p; }
    void done(const common_download_progress& p, bool ok) override {
        dones++;
        last = p;
        last_ok = ok;
    }
    bool is_cancelled() const override { return cancel; }
};

std::string sha256_of(const std::string& content, const scratch_dir& dir) {
    std::string p = dir.file("sha-input");
    write_file(p, content);
    return common_sha256_file(p);
}

}  // namespace

TEST(DownloadFile, FetchesRevalidatesAndFailsAFailedRefresh) {
    local_hub hub("etag");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-etag");
    const std::string v1 = pattern(3000), v2 = pattern(2500, 'b');
    hub.set_routes({{"/f.okto", file_route(v1, "\"e1\"")}});
    const std::string path = dir.file("sub/f.okto");
    recording_callback cb;
    common_download_opts opts;
    opts.callback = &cb;
    opts.headers = {{"user-agent", "custom/1"}};

    EXPECT_EQ(common_download_file_single(hub.url("f.okto"), path, opts), 200);
    EXPECT_EQ(read_file(path), v1);
    EXPECT_EQ(read_file(path + ".etag"), "\"e1\"");
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress")));
    EXPECT_EQ(cb.starts, 1);
    EXPECT_EQ(cb.dones, 1);
    EXPECT_TRUE(cb.last_ok);
    EXPECT_EQ(cb.last.downloaded, 3000u);
    EXPECT_EQ(cb.last.total, 3000u);
    ASSERT_EQ(gets(hub, "/f.okto").size(), 1u);
    EXPECT_EQ(header(gets(hub, "/f.okto")[0], "user-agent"), "custom/1");

    EXPECT_EQ(common_download_file_single(hub.url("f.okto"), path, opts), 304);  // same ETag: HEAD only
    EXPECT_EQ(gets(hub, "/f.okto").size(), 1u);

    hub.set_routes({{"/f.okto", file_route(v2, "\"e2\"")}});
    EXPECT_EQ(common_download_file_single(hub.url("f.okto"), path, opts), 200);
    EXPECT_EQ(read_file(path), v2);
    EXPECT_EQ(read_file(path + ".etag"), "\"e2\"");

    // A newer version whose download fails fails the task; the present copy stays in the cache with its own
    // ETag, so the next run asks for the newer one again.
    json failing = file_route("", "\"e3\"");
    failing["status"] = 500;
    failing["head_status"] = 200;
    hub.set_routes({{"/f.okto", failing}});
    {
        log_capture log(2);
        EXPECT_EQ(common_download_file_single(hub.url("f.okto"), path, opts), -1);
        EXPECT_TRUE(log.has("download failed after 3 attempts"));
        EXPECT_TRUE(log.has("the cached copy stays, out of date"));
    }
    EXPECT_FALSE(cb.last_ok);
    EXPECT_EQ(read_file(path), v2);
    EXPECT_EQ(read_file(path + ".etag"), "\"e2\"");
    const std::string v3 = pattern(2000, 'c');
    hub.set_routes({{"/f.okto", file_route(v3, "\"e3\"")}});
    EXPECT_EQ(common_download_file_single(hub.url("f.okto"), path, opts), 200);
    EXPECT_EQ(read_file(path), v3);

    opts.offline = true;
    EXPECT_EQ(common_download_file_single(hub.url("f.okto"), path, opts), 304);
    EXPECT_TRUE(cb.last.cached);
    EXPECT_EQ(common_download_file_single(hub.url("f.okto"), dir.file("absent.okto"), opts), -1);
}

TEST(DownloadFile, BrokenConnectionResumesAtTheExactByte) {
    local_hub hub("resume");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-resume");
    const std::string body = pattern(4000);
    json r = file_route(body, "\"r1\"");
    r["cut_after"] = 1500;  // the first GET ends early although it announced 4000 bytes
    hub.set_routes({{"/m.okto", r}});
    const std::string path = dir.file("m.okto");
    EXPECT_EQ(common_download_file_single(hub.url("m.okto"), path, common_download_opts{}), 200);
    EXPECT_EQ(read_file(path), body);
    std::vector<json> g = gets(hub, "/m.okto");
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(header(g[0], "range"), "");
    EXPECT_EQ(header(g[1], "range"), "bytes=1500-");
}

// A GET whose body ends where the connection closes (no Content-Length of its
// own) is held to the length HEAD announced when nothing says it is of
// another version: a connection cut after 1500 of 4000 bytes is not taken for
// the whole file. With ETags on the server, also when only the cut answer
// lacks one, it is resumed; without (nothing to check the rest by) it is
// fetched again from its start.
TEST(DownloadFile, BodyWithoutItsOwnLengthIsHeldToHeadsLength) {
    local_hub hub("close-delimited");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-close-delimited");
    const std::string body = pattern(4000);
    const struct {
        const char* name;
        const char* etag;
        bool cut_answer_untagged;
        const char* resume;  // the second GET's Range
    } rows[] = {{"untagged", "", false, ""}, {"tagged", "\"c1\"", false, "bytes=1500-"},
                {"cut-untagged", "\"c2\"", true, "bytes=1500-"}};
    for (const auto& c : rows) {
        const std::string name = std::string(c.name) + ".okto";
        json r = file_route(body, c.etag);
        r["get_no_length"] = true;
        r["cut_after"] = 1500;
        if (c.cut_answer_untagged) r["first"] = {{"headers", json::object()}};
        hub.set_routes({{"/" + name, r}});
        const std::string path = dir.file(name);
        EXPECT_EQ(common_download_file_single(hub.url(name), path, common_download_opts{}), 200) << name;
        EXPECT_EQ(read_file(path).size(), body.size()) << name;
        EXPECT_TRUE(read_file(path) == body) << name;
        const std::vector<json> g = gets(hub, "/" + name);
        ASSERT_EQ(g.size(), 2u) << name;
        EXPECT_EQ(header(g[1], "range"), c.resume) << name;
    }
}

// The file replaced on the server (same length, another ETag) between a cut
// and its resume: the resume asks for the rest of its own version only
// (If-Range); a server that honours that sends the whole new file, one that
// ignores it sends a 206 of the new version, which is not appended. Either
// way the file is the new version whole, under the new ETag.
TEST(DownloadFile, ResumeAcrossAServerSideChangeIsNotSpliced) {
    local_hub hub("changed");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-changed");
    const std::string v1 = pattern(4000, 'a'), v2 = pattern(4000, 'm');
    struct row {
        const char* name;
        bool honours_if_range;
        std::vector<std::string> ranges;  // the Range header of each GET
    };
    const row rows[] = {{"if-range", true, {"", "bytes=1500-"}}, {"ignores-if-range", false, {"", "bytes=1500-", ""}}};
    for (const row& c : rows) {
        const std::string route = std::string("/") + c.name + ".okto";
        json r = file_route(v1, "\"v1\"");
        r["cut_after"] = 1500;
        r["then"] = {{"body", v2}, {"headers", {{"ETag", "\"v2\""}}}, {"ignore_if_range", !c.honours_if_range}};
        hub.set_routes({{route, r}});
        const std::string path = dir.file(std::string(c.name) + ".okto");
        EXPECT_EQ(common_download_file_single(hub.url(route.substr(1)), path, common_download_opts{}), 200) << c.name;
        const std::string got = read_file(path);
        EXPECT_TRUE(got == v2) << c.name << ": " << got.size() << " bytes, " << (got.substr(0, 1500) == v1.substr(0, 1500) ? "starting with the old version" : "not the new version");
        EXPECT_EQ(read_file(path + ".etag"), "\"v2\"") << c.name;
        const std::vector<json> g = gets(hub, route);
        std::vector<std::string> ranges;
        for (const json& q : g) ranges.push_back(header(q, "range"));
        EXPECT_EQ(ranges, c.ranges) << c.name;
        ASSERT_GE(g.size(), 2u);
        EXPECT_EQ(header(g[1], "if-range"), "\"v1\"") << c.name;
        EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress"))) << c.name;
    }
}

// The version differs between HEAD and the first GET, and again at the
// resume (servers behind one name that serve two versions while one of them
// is updated): the partial file holds the first GET's version, so its resume
// asks for the rest of that one, and the file is one version whole.
TEST(DownloadFile, ResumeAsksForTheVersionThePartialFileHolds) {
    local_hub hub("flap");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-flap");
    const std::string v1 = pattern(4000, 'a'), v2 = pattern(4000, 'm');
    json r = file_route(v1, "\"v1\"");
    r["cut_after"] = 1500;
    r["first"] = {{"body", v2}, {"headers", {{"ETag", "\"v2\""}}}};
    hub.set_routes({{"/flap.okto", r}});
    const std::string path = dir.file("flap.okto");
    EXPECT_EQ(common_download_file_single(hub.url("flap.okto"), path, common_download_opts{}), 200);
    const std::string got = read_file(path);
    EXPECT_TRUE(got == v1) << got.size() << " bytes, "
                           << (got.substr(0, 1500) == v2.substr(0, 1500) ? "starting with the first GET's version"
                                                                         : "not the resumed version");
    EXPECT_EQ(read_file(path + ".etag"), "\"v1\"");
    const std::vector<json> g = gets(hub, "/flap.okto");
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(header(g[1], "range"), "bytes=1500-");
    EXPECT_EQ(header(g[1], "if-range"), "\"v2\"");
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress")));
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress.etag")));
}

// A run cut short, and the next one: the partial file's sidecar records the
// validators of the bytes it holds (their ETag and date, and the length being
// written), and the next run resumes them only when its HEAD names that same
// version, with those validators, never its HEAD's. A first answer of
// another version than HEAD named is recorded as its own; a weak ETag kept
// while the bytes and the date change does not pass for the old version.
TEST(DownloadFile, PartialFileOfAnotherVersionIsNotResumedByTheNextRun) {
    local_hub hub("nextrun");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-nextrun");
    const std::string v1 = pattern(4000, 'a'), v2 = pattern(4000, 'm');
    const std::string d1 = "Mon, 04 Jan 2027 10:00:00 GMT", d2 = "Mon, 04 Jan 2027 11:00:00 GMT";
    const json v1_tagged = file_route(v1, "\"v1\"");
    json v1_weak = file_route(v1, "W/\"t1\"");
    v1_weak["headers"]["Last-Modified"] = d1;
    json v2_weak = file_route(v2, "W/\"t1\"");
    v2_weak["headers"]["Last-Modified"] = d2;
    json v1_dated = file_route(v1, "");
    v1_dated["headers"]["Last-Modified"] = d1;
    json flapping = v1_tagged;
    flapping["first"] = {{"body", v2}, {"headers", {{"ETag", "\"v2\""}}}};
    struct row {
        const char* name;
        json first, second;  // the route of each run
        std::string record;  // the sidecar the first run leaves
        bool resumed;        // whether the second run asks for the rest
        std::string served, etag;
    };
    const row rows[] = {
        {"other-version", flapping, flapping, "\"v2\"\n\n4000", false, v1, "\"v1\""},
        {"weak-date-moved", v1_weak, v2_weak, "W/\"t1\"\n" + d1 + "\n4000", false, v2, "W/\"t1\""},
        {"weak-date-kept", v1_weak, v1_weak, "W/\"t1\"\n" + d1 + "\n4000", true, v1, "W/\"t1\""},
        {"date-kept", v1_dated, v1_dated, "\n" + d1 + "\n4000", true, v1, ""},
    };
    for (const row& c : rows) {
        const std::string route = std::string("/") + c.name + ".okto";
        json first = c.first;
        first["cut_after"] = 1500;
        hub.set_routes({{route, first}});
        const std::string path = dir.file(std::string(c.name) + ".okto");
        struct cancel_once_written : recording_callback {
            void update(const common_download_progress& p) override {
                recording_callback::update(p);
                if (p.downloaded > 0) cancel = true;
            }
        } cut;
        common_download_opts opts;
        opts.callback = &cut;
        EXPECT_EQ(common_download_file_single(hub.url(route.substr(1)), path, opts), -1) << c.name;
        ASSERT_TRUE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress"))) << c.name;
        EXPECT_EQ(read_file(path + ".downloadInProgress.etag"), c.record) << c.name;
        const size_t held = read_file(path + ".downloadInProgress").size();

        hub.set_routes({{route, c.second}});
        hub.clear_log();
        log_capture log(3);
        EXPECT_EQ(common_download_file_single(hub.url(route.substr(1)), path, common_download_opts{}), 200)
            << c.name << "\n" << log.text();
        const std::string got = read_file(path);
        EXPECT_TRUE(got == c.served) << c.name << ": " << got.size() << " bytes"
                                     << (got != v1 && got != v2 ? ", of two versions" : ", the other version");
        EXPECT_EQ(fs::exists(fs_path_from_utf8(path + ".etag")) ? read_file(path + ".etag") : "", c.etag) << c.name;
        const std::vector<json> g = gets(hub, route);
        ASSERT_EQ(g.size(), 1u) << c.name;
        EXPECT_EQ(header(g[0], "range"), c.resumed ? "bytes=" + std::to_string(held) + "-" : "") << c.name;
        if (c.resumed) {
            EXPECT_EQ(header(g[0], "if-range"), d1) << c.name;
        }
        EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress.etag"))) << c.name;
    }
}

// A weak ETag may not stand in If-Range (a server answers such a resume with
// the whole file), nor check the rest alone (it may stay while the bytes
// change): with a date the resume sends the date, without one the file is
// fetched again from its start.
TEST(DownloadFile, WeakEtagResumesOnlyWithADate) {
    local_hub hub("weak");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-weak");
    const std::string body = pattern(4000);
    const std::string date = "Mon, 04 Jan 2027 10:00:00 GMT";
    const struct {
        const char* name;
        const char* modified;
        std::vector<std::string> ranges, if_ranges;  // of each GET
    } rows[] = {{"weak-alone", "", {"", ""}, {"", ""}},
                {"weak-dated", "Mon, 04 Jan 2027 10:00:00 GMT", {"", "bytes=1500-"}, {"", date}}};
    for (const auto& c : rows) {
        const std::string route = std::string("/") + c.name + ".okto";
        json r = file_route(body, "W/\"w1\"");
        if (*c.modified) r["headers"]["Last-Modified"] = c.modified;
        r["cut_after"] = 1500;
        hub.set_routes({{route, r}});
        const std::string path = dir.file(std::string(c.name) + ".okto");
        log_capture log(3);
        EXPECT_EQ(common_download_file_single(hub.url(route.substr(1)), path, common_download_opts{}), 200) << c.name;
        EXPECT_EQ(read_file(path), body) << c.name;
        EXPECT_EQ(read_file(path + ".etag"), "W/\"w1\"") << c.name;
        std::vector<std::string> ranges, if_ranges;
        for (const json& q : gets(hub, route)) {
            ranges.push_back(header(q, "range"));
            if_ranges.push_back(header(q, "if-range"));
        }
        EXPECT_EQ(ranges, c.ranges) << c.name;
        EXPECT_EQ(if_ranges, c.if_ranges) << c.name;
        EXPECT_FALSE(log.has("the server sent the whole file")) << c.name << ": the resume was answered from byte 0";
    }
}

// Hubs redirect to signed links that answer once: the download after the HEAD
// request, and each retry, ask the original URL for a fresh link.
TEST(DownloadFile, EachAttemptAsksTheOriginalUrl) {
    local_hub hub("signed");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-signed");
    const std::string body = pattern(4000);
    json target = file_route(body, "\"s1\"");
    target["once"] = true;
    target["cut_after"] = 1500;  // the first GET breaks off, so a second attempt is needed
    hub.set_routes({{"/f.okto", {{"redirect", hub.url("signed/f.okto")}, {"fresh_links", true}}},
                    {"/signed/f.okto", target}});
    const std::string path = dir.file("f.okto");
    EXPECT_EQ(common_download_file_single(hub.url("f.okto"), path, common_download_opts{}), 200);
    EXPECT_EQ(read_file(path), body);
    // HEAD, and a GET for each of the two attempts, each through the origin to a link of its own
    const std::vector<json> origin = gets(hub, "/f.okto");
    EXPECT_EQ(origin.size(), 2u);
    std::vector<std::string> signed_gets;
    for (const json& r : hub.requests()) {
        const std::string p = r["path"];
        if (r["method"] == "GET" && p.rfind("/signed/", 0) == 0) signed_gets.push_back(p);
    }
    ASSERT_EQ(signed_gets.size(), 2u);
    EXPECT_EQ(signed_gets[0], "/signed/f.okto?sig=2");
    EXPECT_EQ(signed_gets[1], "/signed/f.okto?sig=3");
    EXPECT_EQ(header(gets(hub, "/signed/f.okto?sig=3").at(0), "range"), "bytes=1500-");
}

TEST(DownloadFile, PartialFileIsResumedOnlyWhenItsVersionIsKnown) {
    local_hub hub("partial");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-partial");
    const std::string body = pattern(3000);
    struct row {
        const char* name;
        std::string server_etag;
        std::string partial_etag;  // "" writes no sidecar
        json route;                // added to the file's route
        std::vector<std::string> ranges;  // the Range header of each GET, in order
        std::string if_range = "";        // of the first GET, when the row names one
    };
    const std::string d1 = "Mon, 04 Jan 2027 10:00:00 GMT", d2 = "Mon, 04 Jan 2027 11:00:00 GMT";
    const row rows[] = {
        {"match", "\"p\"", "\"p\"", json::object(), {"bytes=1000-"}},
        {"other-version", "\"p\"", "\"old\"", json::object(), {""}},
        {"no-etag", "", "", json::object(), {""}},
        // A 206 from another start is dropped and the file fetched from 0,
        // whether its length gives it away or not.
        {"misplaced-206", "\"p\"", "\"p\"", {{"bad_range_start", 0}}, {"bytes=1000-", ""}},
        {"misplaced-206-same-length", "\"p\"", "\"p\"", {{"range_from", 0}}, {"bytes=1000-", ""}},
        // Without a length from HEAD the total is the answer's length past the offset.
        {"head-without-length", "\"p\"", "\"p\"", {{"head_no_length", true}}, {"bytes=1000-"}},
        // Nor from the 206's Content-Range ("*"): the answer's length and the bytes already there.
        {"no-total-anywhere", "\"p\"", "\"p\"", {{"head_no_length", true}, {"unknown_total", true}}, {"bytes=1000-"}},
        // The record's validators, never HEAD's, name the bytes: a weak ETag
        // needs its date, which must be HEAD's; a date alone resumes them.
        {"weak-without-date", "W/\"p\"", "W/\"p\"", json::object(), {""}},
        {"weak-other-date", "W/\"p\"", "W/\"p\"\n" + d1 + "\n3000", {{"headers", {{"ETag", "W/\"p\""}, {"Last-Modified", d2}}}},
         {""}},
        {"weak-same-date", "W/\"p\"", "W/\"p\"\n" + d1 + "\n3000", {{"headers", {{"ETag", "W/\"p\""}, {"Last-Modified", d1}}}},
         {"bytes=1000-"}, d1},
        {"date-only", "", "\n" + d1 + "\n3000", {{"headers", {{"Last-Modified", d1}}}}, {"bytes=1000-"}, d1},
        {"other-date", "", "\n" + d1 + "\n3000", {{"headers", {{"Last-Modified", d2}}}}, {""}},
        {"other-length", "\"p\"", "\"p\"\n\n5000", json::object(), {""}},
    };
    for (const row& c : rows) {
        std::string route = std::string("/") + c.name + ".okto";
        json r = file_route(body, c.server_etag);
        for (auto it = c.route.begin(); it != c.route.end(); ++it) r[it.key()] = it.value();
        hub.set_routes({{route, r}});
        const std::string path = dir.file(std::string(c.name) + ".okto");
        write_file(path + ".downloadInProgress", body.substr(0, 1000));
        if (!c.partial_etag.empty()) write_file(path + ".downloadInProgress.etag", c.partial_etag);
        EXPECT_EQ(common_download_file_single(hub.url(route.substr(1)), path, common_download_opts{}), 200) << c.name;
        const std::string got = read_file(path);
        EXPECT_TRUE(got == body) << c.name << ": " << got.size() << " bytes, wrong ones among them";
        std::vector<std::string> ranges;
        for (const json& g : gets(hub, route)) ranges.push_back(header(g, "range"));
        EXPECT_EQ(ranges, c.ranges) << c.name;
        if (!c.if_range.empty()) {
            EXPECT_EQ(header(gets(hub, route).at(0), "if-range"), c.if_range) << c.name;
        }
    }

    // A partial sidecar that already names the server's version is left as
    // it is (a full disk could not take its rewrite).
    // (A cancelled download ends before its first attempt.)
    hub.set_routes({{"/kept.okto", file_route(body, "\"p\"")}});
    const std::string kept = dir.file("kept.okto");
    write_file(kept + ".downloadInProgress", body.substr(0, 1000));
    write_file(kept + ".downloadInProgress.etag", "\"p\"\nwritten by hand");
    recording_callback cancelled;
    cancelled.cancel = true;
    common_download_opts opts;
    opts.callback = &cancelled;
    EXPECT_EQ(common_download_file_single(hub.url("kept.okto"), kept, opts), -1);
    EXPECT_TRUE(gets(hub, "/kept.okto").empty());
    EXPECT_EQ(read_file(kept + ".downloadInProgress.etag"), "\"p\"\nwritten by hand");
    EXPECT_EQ(read_file(kept + ".downloadInProgress"), body.substr(0, 1000));
}

// Servers without a strong validator: a transfer cut at 1500 of 4000 bytes
// is resumed only when something can check the rest (an ETag, weak or not,
// or a Last-Modified date, with the 206's total), else it is fetched again
// from its start; a body without a length of its own, or a shorter one, is
// held to HEAD's length unless its validators say it is another version.
// What is served is one version whole, or nothing.
TEST(DownloadFile, ResumeWithoutAStrongValidatorIsChecked) {
    local_hub hub("validators");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-validators");
    const std::string v1 = pattern(4000, 'a'), v2 = pattern(4000, 'm');
    const json tag_g = {{"headers", {{"ETag", "\"g\""}}}};
    struct row {
        const char* name;
        json route;                       // fields over a cut route of v1 without ETag
        int code;                         // the download's result
        std::string served;               // the file then
        std::vector<std::string> ranges;  // the Range header of each GET
    };
    const row rows[] = {
        // Changed to another version of the same length between the cut and the resume.
        {"no-validator", {{"then", {{"body", v2}}}}, 200, v2, {"", ""}},
        {"other-date",
         {{"headers", {{"Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT"}}},
          {"then", {{"body", v2}, {"headers", {{"Last-Modified", "Mon, 04 Jan 2027 11:00:00 GMT"}}}}},
          {"ignore_if_range", true}},
         200, v2, {"", "bytes=1500-", ""}},
        {"same-date", {{"headers", {{"Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT"}}}, {"ignore_if_range", true}},
         200, v1, {"", "bytes=1500-"}},
        // A weak ETag that stays while the date moves: the date tells.
        {"weak-tag-other-date",
         {{"headers", {{"ETag", "W/\"w\""}, {"Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT"}}},
          {"then", {{"body", v2}, {"headers", {{"ETag", "W/\"w\""}, {"Last-Modified", "Mon, 04 Jan 2027 11:00:00 GMT"}}}}},
          {"ignore_if_range", true}},
         200, v2, {"", "bytes=1500-", ""}},
        // The date stays while the length changes: the 206's total gives it away, and
        // the new version's length is not HEAD's.
        {"same-date-other-length",
         {{"headers", {{"Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT"}}}, {"ignore_if_range", true},
          {"then", {{"body", pattern(5000, 'm')}}}},
         -1, "", {"", "bytes=1500-", ""}},
        // No length of its own: HEAD without an ETag or with a weak one, the GET with a strong one.
        {"untagged-head", {{"get_no_length", true}, {"first", tag_g}, {"then", tag_g}}, 200, v1, {"", "bytes=1500-"}},
        {"weak-head",
         {{"get_no_length", true}, {"headers", {{"ETag", "W/\"g\""}}}, {"first", tag_g}, {"then", tag_g}},
         200, v1, {"", "bytes=1500-"}},
        // Changed between HEAD and the GET on a server without ETags: the
        // newer date says the 5000 bytes are another version than the 4000 HEAD named.
        {"newer-date-at-get",
         {{"headers", {{"Last-Modified", "Mon, 04 Jan 2027 10:00:00 GMT"}}}, {"cut_after", 100000},
          {"first", {{"body", pattern(5000, 'm')}, {"headers", {{"Last-Modified", "Mon, 04 Jan 2027 11:00:00 GMT"}}}}}},
         200, pattern(5000, 'm'), {""}},
        // A GET announcing fewer bytes than HEAD, nothing saying it is another version.
        {"short-get", {{"body", v1.substr(0, 3000)}, {"head_length", 4000}, {"cut_after", 100000}}, -1, "",
         {"", "", ""}},
    };
    for (const row& c : rows) {
        const std::string route = std::string("/") + c.name + ".okto";
        json r = file_route(v1, "");
        r["cut_after"] = 1500;
        for (auto it = c.route.begin(); it != c.route.end(); ++it) r[it.key()] = it.value();
        hub.set_routes({{route, r}});
        const std::string path = dir.file(std::string(c.name) + ".okto");
        log_capture log(3);
        EXPECT_EQ(common_download_file_single(hub.url(route.substr(1)), path, common_download_opts{}), c.code)
            << c.name << "\n" << log.text();
        const std::string got = fs::exists(fs_path_from_utf8(path)) ? read_file(path) : "";
        EXPECT_TRUE(got == c.served) << c.name << ": " << got.size() << " bytes"
                                     << (got.size() == 4000 && got != v1 && got != v2 ? ", of two versions" : "");
        std::vector<std::string> ranges;
        for (const json& g : gets(hub, route)) ranges.push_back(header(g, "range"));
        EXPECT_EQ(ranges, c.ranges) << c.name;
    }
}

// A hub blob named by its git object id is checked with that id before it
// is placed, as one named by its sha256 is with its digest, and its resume
// carries If-Range with HEAD's strong ETag: a file changed between a cut and
// its resume, or between HEAD and the GET, is never filed as the old one.
TEST(DownloadFile, BlobNamedByItsGitIdIsChecked) {
    local_hub hub("gitid");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-gitid");
    const std::string v1 = pattern(4000, 'a'), v2 = pattern(4000, 'm');
    const std::string v1_id = "0544fe8874c526201fb6b668c2fbc7ccc3bc5d78";  // git hash-object of v1
    const json v2_tagged = {{"body", v2}, {"headers", {{"ETag", "\"v2\""}}}};
    const struct {
        const char* name;
        json route;  // fields over v1's route, ETag "v1"
        int code;
        std::vector<std::string> ranges, if_ranges;  // of each GET
    } rows[] = {
        {"whole", {{"cut_after", 1500}}, 200, {"", "bytes=1500-"}, {"", "\"v1\""}},
        {"changed-at-resume", {{"cut_after", 1500}, {"then", v2_tagged}}, -1, {"", "bytes=1500-"}, {"", "\"v1\""}},
        {"changed-at-resume-same-etag", {{"cut_after", 1500}, {"then", {{"body", v2}}}}, -1, {"", "bytes=1500-"},
         {"", "\"v1\""}},
        {"changed-before-get", {{"first", v2_tagged}}, -1, {""}, {""}},
    };
    for (const auto& c : rows) {
        const std::string route = std::string("/") + c.name;
        json r = file_route(v1, "\"v1\"");
        for (auto it = c.route.begin(); it != c.route.end(); ++it) r[it.key()] = it.value();
        hub.set_routes({{route, r}});
        const std::string path = dir.file(std::string(c.name) + "/blobs/" + v1_id);
        log_capture log(3);
        EXPECT_EQ(common_download_file_single(hub.url(route.substr(1)), path, common_download_opts{}, true), c.code)
            << c.name << "\n" << log.text();
        const bool placed = fs::exists(fs_path_from_utf8(path));
        EXPECT_EQ(placed, c.code == 200) << c.name;
        if (placed) {
            EXPECT_TRUE(read_file(path) == v1) << c.name;
        }
        EXPECT_EQ(log.has("git id mismatch for " + path + ": expected " + v1_id), c.code != 200) << c.name;
        EXPECT_FALSE(fs::exists(fs_path_from_utf8(path + ".downloadInProgress"))) << c.name;
        std::vector<std::string> ranges, if_ranges;
        for (const json& q : gets(hub, route)) {
            ranges.push_back(header(q, "range"));
            if_ranges.push_back(header(q, "if-range"));
        }
        EXPECT_EQ(ranges, c.ranges) << c.name;
        EXPECT_EQ(if_ranges, c.if_ranges) << c.name;
    }
}

// The digests that check downloads against the host's Python (the Windows
// build takes them from its own build of the library).
TEST(DownloadFile, DigestsMatchPython) {
    scratch_dir dir("dl-digest");
    const std::string script = dir.file("digest.py");
    std::string code = "import hashlib\n";
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"empty", ""}, {"abc", "abc"}, {"large", pattern(3 * 65536 + 17)}};
    for (const auto& c : contents) {
        write_file(dir.file(c.first), c.second);
        code += "print(hashlib.sha256(open(r'" + host_process::host_path(dir.file(c.first)) +
                "', 'rb').read()).hexdigest())\n";
    }
    write_file(script, code);
    std::string out;
    ASSERT_EQ(host_process::run("/usr/bin/python3", {host_process::host_path(script)}, &out), 0);
    std::istringstream lines(out);
    for (const auto& c : contents) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want)) << c.first;
        EXPECT_EQ(common_sha256_file(dir.file(c.first)), want) << c.first;
    }
    EXPECT_EQ(common_sha256_file(dir.file("absent")), "");
}

TEST(DownloadFile, ContentChecksAndErrorAnswers) {
    local_hub hub("refuse");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-refuse");
    const std::string body = pattern(2000);
    const std::string good = sha256_of(body, dir), bad = sha256_of("other", dir);
    json err500 = file_route("boom", "");
    err500["status"] = 500;
    hub.set_routes({{"/blob", file_route(body, "\"b\"")},
                    {"/loop", {{"redirect", hub.url("loop")}}},
                    {"/err", err500}});
    common_download_opts opts;
    log_capture log(3);

    const std::string wrong = dir.file("repo/blobs/" + bad);
    EXPECT_EQ(common_download_file_single(hub.url("blob"), wrong, opts, true), -1);
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(wrong)));
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(wrong + ".downloadInProgress")));
    EXPECT_TRUE(log.has("sha256 mismatch"));
    const std::string right = dir.file("repo/blobs/" + good);
    EXPECT_EQ(common_download_file_single(hub.url("blob"), right, opts, true), 200);
    EXPECT_EQ(read_file(right), body);
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(right + ".etag")));  // trusted content names get no sidecar

    EXPECT_EQ(common_download_file_single(hub.url("missing"), dir.file("a"), opts), 404);
    EXPECT_EQ(common_download_file_single(hub.url("err"), dir.file("b"), opts), 500);
    EXPECT_EQ(common_download_file_single(hub.url("loop"), dir.file("c"), opts), -1);
    EXPECT_TRUE(log.has("too many redirects"));
    for (const char* f : {"a", "b", "c"}) EXPECT_FALSE(fs::exists(fs_path_from_utf8(dir.file(f)))) << f;
    EXPECT_THROW(common_download_file_single("ftp://127.0.0.1/x", dir.file("d"), opts), std::runtime_error);

    // A body longer than HEAD announced stops at the announced length, once,
    // and the mismatch is named; nothing is left under either name.
    json overlong = file_route(body, "\"o\"");
    overlong["head_length"] = 1000;
    // A resume refused with 416 names that, not "cancelled".
    hub.set_routes({{"/overlong", overlong}, {"/refused", {{"body", "x"}, {"status", 416}, {"head_status", 200},
                                                            {"ranges", true}, {"headers", {{"ETag", "\"r\""}}}}}});
    const std::string over = dir.file("overlong");
    EXPECT_EQ(common_download_file_single(hub.url("overlong"), over, opts), -1);
    EXPECT_TRUE(log.has("the server sent more than the 1000 bytes it announced")) << log.text();
    EXPECT_EQ(gets(hub, "/overlong").size(), 1u);
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(over)));
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(over + ".downloadInProgress")));
    const std::string refused = dir.file("refused");
    write_file(refused + ".downloadInProgress", "abc");
    write_file(refused + ".downloadInProgress.etag", "\"r\"");
    EXPECT_EQ(common_download_file_single(hub.url("refused"), refused, opts), -1);
    EXPECT_TRUE(log.has("download failed: the server refused the resume from byte 3 (status 416)")) << log.text();
    EXPECT_FALSE(log.has("download failed: cancelled")) << log.text();
}

#ifndef _WIN32
// A write refused by the file-size limit (EFBIG) says so; it is no shortage of
// disk space, and another attempt would meet the same limit.
TEST(DownloadFile, FileSizeLimitIsNamed) {
    local_hub hub("fsize");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-fsize");
    hub.set_routes({{"/big", file_route(pattern(1 << 20), "\"f\"")}});
    log_capture log(3);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved;
    lim.rlim_cur = 256 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const int code = common_download_file_single(hub.url("big"), dir.file("big"), common_download_opts{});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    const std::string text = log.text();
    EXPECT_EQ(code, -1);
    EXPECT_NE(text.find("File too large"), std::string::npos) << text;
    EXPECT_EQ(text.find("not enough disk space"), std::string::npos) << text;
    EXPECT_EQ(text.find("disk is full"), std::string::npos) << text;
    EXPECT_EQ(gets(hub, "/big").size(), 1u) << text;
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(dir.file("big"))));
}
#endif

TEST(DownloadFile, CredentialsStayWithTheirOrigin) {
    local_hub a("cred-a"), b("cred-b");
    ASSERT_TRUE(a.ok() && b.ok());
    scratch_dir dir("dl-cred");
    const std::string body = pattern(500);
    a.set_routes({{"/f.okto", {{"redirect", b.url("g.okto")}}}, {"/h.okto", file_route(body, "\"h\"")}});
    b.set_routes({{"/g.okto", file_route(body, "\"g\"")}});
    const std::string token = "hb_" + std::string(40, 'Z');
    common_download_opts opts;
    opts.bearer_token = token;
    log_capture log(5);

    EXPECT_EQ(common_download_file_single(a.url("f.okto"), dir.file("f.okto"), opts), 200);
    EXPECT_EQ(read_file(dir.file("f.okto")), body);
    ASSERT_FALSE(a.requests().empty());
    for (const json& r : a.requests()) EXPECT_EQ(header(r, "authorization"), "Bearer " + token);
    ASSERT_FALSE(b.requests().empty());
    for (const json& r : b.requests()) EXPECT_EQ(header(r, "authorization"), "") << r.dump();

    std::string with_password = a.url("h.okto");
    with_password.insert(7, "user:s3cretpw@");
    EXPECT_EQ(common_download_file_single(with_password, dir.file("h.okto"), opts), 200);
    EXPECT_TRUE(log.has("****:****@127.0.0.1"));
    EXPECT_FALSE(log.has("s3cretpw"));
    EXPECT_FALSE(log.has(token));
}

#ifdef _WIN32
// The other process of LockFileSerialisesProcesses: holds the lock of `path`
// for a second, then leaves the finished file (its content from the ".want"
// file) behind.
int hold_download_lock(const std::string& path) {
    common_file_lock lock(path + ".lock");
    if (lock.try_lock() != 0) return 3;
    write_file(path + ".held", "");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    write_file(path, read_file(path + ".want"));
    write_file(path + ".etag", "\"l\"");
    return 0;  // the lock ends with the process
}
#endif

TEST(DownloadFile, LockFileSerialisesProcesses) {
#ifdef _WIN32
    if (const char* job = child_process::job()) child_process::finish(hold_download_lock(job));
#endif
    local_hub hub("lock");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-lock");
    const std::string body = pattern(800);
    hub.set_routes({{"/l.okto", file_route(body, "\"l\"")}});
    const std::string path = dir.file("l.okto"), marker = path + ".held";
    // Another process holds the lock, then leaves the finished file behind.
#ifdef _WIN32
    // The other process is this program again, locking through the library.
    write_file(path + ".want", body);
    child_process::child holder("DownloadFile.LockFileSerialisesProcesses", path);
    ASSERT_TRUE(holder.started());
#else
    // The other process takes its lock with the system's own call (an open
    // file description lock, as the library's), from the host's Python.
    const std::string script =
        "import fcntl,os,struct,sys,time\n"
        "fd=os.open(sys.argv[1]+'.lock',os.O_RDWR|os.O_CREAT,0o666)\n"
        "fcntl.fcntl(fd,fcntl.F_OFD_SETLK,struct.pack('hhqqi',fcntl.F_WRLCK,0,0,1,0))\n"
        "open(sys.argv[2],'w').close()\n"
        "time.sleep(1.0)\n"
        "open(sys.argv[1],'w').write(sys.argv[3]); open(sys.argv[1]+'.etag','w').write('\"l\"')\n";
    write_file(dir.file("holder.py"), script);
    std::vector<std::string> args = {"/usr/bin/python3", dir.file("holder.py"), path, marker, body};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
#endif
    for (int i = 0; i < 200 && !fs::exists(fs_path_from_utf8(marker)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(fs_path_from_utf8(marker)));

    common_file_lock probe(path + ".lock");
    EXPECT_EQ(probe.try_lock(), 1);
    EXPECT_FALSE(probe.acquire([] { return false; }));  // a stopped wait gives up

    log_capture log(3);
    EXPECT_EQ(common_download_file_single(hub.url("l.okto"), path, common_download_opts{}), 304);
#ifdef _WIN32
    EXPECT_EQ(holder.wait().status, 0) << holder.wait().err;
#else
    waitpid(pid, nullptr, 0);
#endif
    EXPECT_EQ(read_file(path), body);
    EXPECT_TRUE(log.has("is being downloaded by another process, waiting"));
    EXPECT_TRUE(gets(hub, "/l.okto").empty());
}

TEST(DownloadFile, LockRecordRules) {
    scratch_dir dir("dl-lockrec");
    common_file_lock none("");
    EXPECT_EQ(none.try_lock(), 0);
    EXPECT_TRUE(none.acquire());
    EXPECT_FALSE(none.locked);

    const std::string path = dir.file(".locks/models--a--b/x.lock");
    common_file_lock a(path), b(path);
    EXPECT_TRUE(a.acquire());
    EXPECT_TRUE(fs::exists(fs_path_from_utf8(path)));
    EXPECT_EQ(b.try_lock(), 1);  // two descriptors in one process exclude each other
    a.unlock();
    EXPECT_TRUE(b.acquire());
    b.unlock();
    EXPECT_TRUE(a.acquire());  // reopened after unlock
}

// A lock whose path outgrows the classic 260 characters once made absolute
// (the long-path form on Windows) is taken and excludes a second record.
TEST(DownloadFile, LockPathsPastTheClassicLimit) {
    scratch_dir dir("dl-locklong");
    std::string path = dir.path() + "/.locks";
    while (path.size() < 300) path += "/models--acme--" + std::string(40, 'x');
    path += "/" + std::string(64, 'a') + ".lock";
    common_file_lock a(path), b(path);
    ASSERT_TRUE(a.acquire());
    EXPECT_TRUE(a.locked);
    EXPECT_EQ(b.try_lock(), 1);
    a.unlock();
    EXPECT_EQ(b.try_lock(), 0);
}

// A repository folder deeper than 300 characters (the long-path form on
// Windows): the blob is downloaded, checked and placed in its snapshot.
TEST(DownloadFile, CacheFoldersPastTheClassicLimit) {
    local_hub hub("deep");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-deep");
    // Placing takes its lock in the cache: this test's own, never the user's.
    env_guard cache("MUREL_CACHE", (dir.path() + "/cache").c_str());
    std::string repo = dir.path();
    while (repo.size() < 300) repo += "/models--acme--" + std::string(40, 'x');
    const std::string content = pattern(2000);
    const std::string oid = sha256_of(content, dir);
    hub.set_routes({{"/m.okto", file_route(content, "\"d1\"")}});
    common_hf_file f;
    f.repo = "acme/deep";
    f.oid = oid;
    f.local_path = repo + "/blobs/" + oid;
    f.final_path = repo + "/snapshots/" + std::string(40, 'c') + "/sub/m.okto";
    common_download_opts opts;
    EXPECT_EQ(common_download_file_single(hub.url("m.okto"), f.local_path, opts, false, repo + "/m.lock"), 200);
    EXPECT_EQ(read_etag(f.local_path), "\"d1\"");
    EXPECT_EQ(common_download_file_single(hub.url("m.okto"), f.local_path, opts, false, repo + "/m.lock"), 304);
    EXPECT_EQ(finalize_file(f), f.final_path);
    EXPECT_EQ(read_file(f.final_path), content);
    // The cache's listing reads the deep folder too.
    fs_write_file_atomic(fs_path_from_utf8(repo + "/refs/main"), std::string(40, 'c'));
    EXPECT_EQ(get_cached_ref(fs_path_from_utf8(repo)), std::string(40, 'c'));
}

// The cache root is computed once a process, so each case runs in a fresh one.
TEST(DownloadCache, RootFromTheEnvironment) {
    if (const char* out = child_process::job()) {
        // The child: the root this process computes, or the error's text, into the file `out`.
        try {
            write_file(out, fs_path_to_utf8(get_hub_cache_directory()));
            child_process::finish(0);
        } catch (const std::exception& e) {
            write_file(out, e.what());
            child_process::finish(1);
        }
    }
    scratch_dir dir("dl-root");
    const std::string out = dir.file("root.txt");
    const char* const vars[] = {"MUREL_CACHE", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME",
                                "XDG_CACHE_HOME", "USERPROFILE", "HOME"};
    struct row {
        const char* what;
        std::vector<std::pair<const char*, std::string>> set;
        int status;
        fs::path root;  // or the error text
    };
    const std::string user = dir.file("user"), home = dir.file("hfhome"), own = dir.file("own");
    const row rows[] = {
        {"only the user folder", {{"USERPROFILE", user}}, 0, fs_path_from_utf8(user) / ".cache" / "huggingface" / "hub"},
        {"the user folder before the POSIX home", {{"HOME", home}, {"USERPROFILE", user}}, 0,
         fs_path_from_utf8(user) / ".cache" / "huggingface" / "hub"},
        {"the library's own variable before HF_HOME", {{"HF_HOME", home}, {"MUREL_CACHE", own}}, 0, fs_path_from_utf8(own)},
        {"HF_HOME", {{"HF_HOME", home}, {"USERPROFILE", user}}, 0, fs_path_from_utf8(home) / "hub"},
        {"nothing", {}, 1, fs::path("Failed to determine HF cache directory")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        child_process::env_list env;  // an empty value leaves the variable out
        for (const char* v : vars) {
            std::string value;
            for (const auto& kv : r.set) {
                if (std::string(kv.first) == v) value = kv.second;
            }
            env.emplace_back(v, value);
        }
        const child_process::outcome child =
            child_process::run_self("DownloadCache.RootFromTheEnvironment", out, env);
        EXPECT_EQ(child.status, r.status) << child.err;
        EXPECT_EQ(fs_path_from_utf8(read_file(out)), r.root);
    }
}

namespace {

struct hub_repo {
    std::string commit;
    std::map<std::string, std::string> files;  // path -> content
};

json repo_routes(const hub_repo& r, const std::string& repo, const std::string& dev_commit, const scratch_dir& dir) {
    json routes = json::object();
    routes["/api/models/" + repo + "/refs"] = {
        {"json", {{"branches", json::array({{{"name", "dev"}, {"targetCommit", dev_commit}},
                                            {{"name", "main"}, {"targetCommit", r.commit}}})}}}};
    json tree = json::array({{{"type", "directory"}, {"path", "sub"}},
                             {{"type", "file"}, {"path", "../evil.okto"}},
                             {{"type", "file"}, {"path", "bad-oid.okto"}, {"oid", std::string(41, 'a')}}});
    for (const auto& f : r.files) {
        json e = {{"type", "file"}, {"path", f.first}};
        if (f.first.size() > 5 && f.first.substr(f.first.size() - 5) == ".okto") {
            e["lfs"] = {{"oid", sha256_of(f.second, dir)}, {"size", f.second.size()}};
        } else {
            e["oid"] = std::string(40, 'c');
        }
        tree.push_back(e);
        routes["/" + repo + "/resolve/" + r.commit + "/" + f.first] = file_route(f.second, "\"" + f.first + "\"");
    }
    routes["/api/models/" + repo + "/tree/" + r.commit] = {{"json", tree}};
    routes["/" + repo + "/resolve/" + r.commit + "/../evil.okto"] = file_route("evil", "");
    return routes;
}

// Whether the path is a symbolic link (the C++ library's Windows build does
// not tell links from their targets).
bool is_link(const std::string& path) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesW(fs_path_from_utf8(path).wstring().c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    return fs::is_symlink(fs_path_from_utf8(path));
#endif
}

std::vector<common_download_task> tasks_of(const common_hf_plan& plan, const common_download_opts& opts) {
    std::vector<common_download_task> out;
    auto add = [&](const common_hf_file& f) {
        if (f.local_path.empty()) return;
        common_download_task t;
        t.opts = opts;
        t.url = f.url;
        t.path = f.local_path;
        t.trust_existing = true;
        t.lock_path = get_lock_file_path(f.repo, f.oid);
        t.alt_path = f.final_path;
        out.push_back(t);
    };
    for (const common_hf_file& f : plan.parts) add(f);
    add(plan.mmproj);
    return out;
}

}  // namespace

TEST(DownloadPlan, HubRepositoryToCacheAndBack) {
    local_hub hub("plan");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-plan");
    env_guard cache("MUREL_CACHE", (dir.path() + "/cache").c_str());
    env_guard endpoint("MODEL_ENDPOINT", hub.base().c_str());
    // The test run again in this process (--gtest_repeat) starts without its earlier files.
    fs::remove_all(get_hub_cache_directory() / "models--acme--tiny");
    const std::string c1(40, '1'), c2(40, '2'), dev(40, 'd');
    hub_repo r{c1,
               {{"m-Q4_K_M.okto", pattern(900)},
                {"m-Q8_0.okto", pattern(700, 'c')},
                {"m-Q5_K_M-00001-of-00002.okto", pattern(600, 'd')},
                {"m-Q5_K_M-00002-of-00002.okto", pattern(500, 'e')},
                {"mmproj-m-F16.okto", pattern(300, 'f')},
                {"README.md", "readme"}}};
    json routes = repo_routes(r, "acme/tiny", dev, dir);
    json preset_routes = {
        {"/api/models/acme/preset/refs", routes["/api/models/acme/tiny/refs"]},
        {"/api/models/acme/preset/tree/" + c1,
         {{"json", json::array({{{"type", "file"}, {"path", "m-Q4_K_M.okto"}}, {{"type", "file"}, {"path", "preset.ini"}}})}}}};
    routes.update(preset_routes);
    hub.set_routes(routes);

    common_params_model model;
    model.hf_repo = "acme/tiny:Q5_K_M";
    common_download_opts opts;
    opts.download_mmproj = true;
    log_capture log(3);
    common_hf_plan plan = common_download_get_hf_plan(model, opts);
    EXPECT_TRUE(log.has("skip invalid path: ../evil.okto"));
    EXPECT_TRUE(log.has("skip invalid oid"));
    ASSERT_EQ(plan.primary.path, "m-Q5_K_M-00001-of-00002.okto");
    ASSERT_EQ(plan.parts.size(), 2u);
    EXPECT_EQ(plan.mmproj.path, "mmproj-m-F16.okto");
    EXPECT_EQ(plan.primary.url, hub.url("acme/tiny/resolve/" + c1 + "/m-Q5_K_M-00001-of-00002.okto"));
    EXPECT_NE(fs_path_from_utf8(plan.primary.local_path).generic_u8string().find("/models--acme--tiny/blobs/"), std::string::npos);

    std::vector<common_download_task> tasks = tasks_of(plan, opts);
    ASSERT_EQ(tasks.size(), 3u);
    common_download_tasks_run(tasks);
    // The root is chosen once per process: another test of this process may have chosen it.
    const std::string root = fs_path_to_utf8(get_hub_cache_directory());
    const fs::path refs = fs_path_from_utf8(root + "/models--acme--tiny/refs/main");
    EXPECT_FALSE(fs::exists(refs));  // not before the files are in place
    std::vector<std::pair<std::string, const common_hf_file*>> placed;
    for (const common_hf_file* f : {&plan.parts[0], &plan.parts[1], &plan.mmproj}) placed.emplace_back(finalize_file(*f), f);
    EXPECT_FALSE(fs::exists(refs));  // the ref moves once the caller has placed every file
    common_hf_write_pending_ref("acme/tiny", c2);  // not the commit the files are of
    EXPECT_FALSE(fs::exists(refs));
    common_hf_write_pending_ref("acme/tiny", c1);
    // Wine's Windows makes no links: there the files move into the snapshot.
    // The switch is made once per process, maybe by an earlier test.
    const bool links = !cache_degraded_mode.load();
#ifndef _WIN32
    EXPECT_TRUE(links);
#endif
    for (const auto& p : placed) {
        EXPECT_EQ(is_link(p.first), links) << p.first;
        EXPECT_EQ(read_file(p.first), r.files[p.second->path]);
    }
    EXPECT_EQ(read_file(fs_path_to_utf8(refs)), c1);
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(root + "/models--acme--tiny/snapshots/evil.okto")));
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(root + "/models--acme--tiny/evil.okto")));

    // A second run is served by the cache: listings only, no file request.
    hub.clear_log();
    common_download_tasks_run(tasks_of(common_download_get_hf_plan(model, opts), opts));
    for (const json& q : hub.requests()) EXPECT_EQ(q["path"].get<std::string>().find("/acme/tiny/resolve/"), std::string::npos);

    // A new commit whose download has not been finalised leaves the old snapshot current offline.
    r.commit = c2;
    r.files["m-Q5_K_M-00001-of-00002.okto"] = pattern(650, 'g');
    routes = repo_routes(r, "acme/tiny", dev, dir);
    routes.update(preset_routes);
    hub.set_routes(routes);
    common_hf_plan fresh = common_download_get_hf_plan(model, opts);
    EXPECT_EQ(fresh.primary.url, hub.url("acme/tiny/resolve/" + c2 + "/m-Q5_K_M-00001-of-00002.okto"));
    common_download_opts offline = opts;
    offline.offline = true;
    common_hf_plan cached = common_download_get_hf_plan(model, offline);
    ASSERT_EQ(cached.parts.size(), 2u);
    EXPECT_NE(cached.primary.local_path.find(c1), std::string::npos);
    EXPECT_EQ(common_download_file_single("", cached.primary.local_path, offline), 304);
    common_download_tasks_run(tasks_of(fresh, opts));
    for (const common_hf_file& f : fresh.parts) finalize_file(f);
    finalize_file(fresh.mmproj);
    common_hf_write_pending_ref("acme/tiny", c2);
    EXPECT_EQ(read_file(fs_path_to_utf8(refs)), c2);
    cached = common_download_get_hf_plan(model, offline);
    EXPECT_EQ(read_file(cached.primary.local_path), pattern(650, 'g'));

    std::vector<common_cached_model> models;
    for (const common_cached_model& m : common_list_cached_models()) {
        if (m.repo == "acme/tiny") models.push_back(m);
    }
    ASSERT_EQ(models.size(), 1u);  // split parts and the projector add nothing
    EXPECT_EQ(models[0].to_string(), "acme/tiny:Q5_K_M");

    common_params_model preset;
    preset.hf_repo = "acme/preset:Q4_K_M";
    common_hf_plan p = common_download_get_hf_plan(preset, common_download_opts{});
    EXPECT_EQ(p.preset.path, "preset.ini");
    EXPECT_TRUE(p.primary.path.empty());

    common_params_model unknown;
    unknown.hf_repo = "acme/never";
    EXPECT_TRUE(common_download_get_hf_plan(unknown, offline).parts.empty());
    model.hf_file = "M-Q4_K_M.okto";  // names are matched with their letter case
    EXPECT_TRUE(common_download_get_hf_plan(model, offline).parts.empty());
    EXPECT_TRUE(log.has("file 'M-Q4_K_M.okto' not found in repository"));
}

TEST(DownloadPlan, HubApiAnswers) {
    local_hub hub("api");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-api");
    env_guard cache("MUREL_CACHE", (dir.path() + "/cache").c_str());
    env_guard endpoint("MODEL_ENDPOINT", hub.base().c_str());
    const std::string good(40, 'a'), upper(40, 'B');
    struct row {
        const char* name;
        json route;
        std::string commit;
        const char* message;
    };
    auto branches = [](json list) { return json{{"json", {{"branches", list}}}}; };
    json server_error = {{"status", 500}, {"body", "<html>down</html>"}};
    json garbage = {{"body", "{not json"}};
    const row rows[] = {
        {"pick-main", branches(json::array({{{"name", "dev"}, {"targetCommit", good}}, {{"name", "main"}, {"targetCommit", upper}}})), upper, ""},
        {"first-valid", branches(json::array({{{"name", "dev"}, {"targetCommit", good}}, {{"name", "feature"}, {"targetCommit", upper}}})), good, ""},
        {"bad-commit", branches(json::array({{{"name", "main"}, {"targetCommit", std::string(39, 'a')}}, {{"name", "dev"}, {"targetCommit", good}}})), good, "skip invalid commit"},
        {"bad-branch", branches(json::array({{{"name", "../x"}, {"targetCommit", good}}})), "", "skip invalid branch: ../x"},
        {"not-array", branches(json::object()), "", "missing 'branches'"},
        {"not-found", json(), "", "GET failed (404): not found"},
        {"server-error", server_error, "", "GET failed (500): <html>down</html>"},
        {"garbage", garbage, "", "JSON error"},
    };
    for (const row& c : rows) {
        std::string repo = std::string("acme/") + c.name;
        json routes = json::object();
        if (!c.route.is_null()) routes["/api/models/" + repo + "/refs"] = c.route;
        hub.set_routes(routes);
        log_capture log(3);
        EXPECT_EQ(get_repo_commit(repo, ""), c.commit) << c.name;
        if (*c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log.text();
        }
    }
    hub.set_routes({{"/api/x", {{"json", {{"ok", true}}}}}});
    const std::string valid = "hb_" + std::string(34, 'x');  // 37 characters
    EXPECT_EQ(api_get(hub.url("api/x"), valid)["ok"], true);
    {
        log_capture log(2);
        api_get(hub.url("api/x"), valid.substr(0, 36));
        api_get(hub.url("api/x"), "hb_" + std::string(33, 'x') + "-");
        EXPECT_TRUE(log.has("invalid token, authentication disabled"));
    }
    std::vector<json> calls = gets(hub, "/api/x");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(header(calls[0], "authorization"), "Bearer " + valid);
    EXPECT_EQ(header(calls[1], "authorization"), "");
    EXPECT_EQ(header(calls[2], "authorization"), "");
    EXPECT_EQ(header(calls[0], "accept"), "application/json");
    EXPECT_TRUE(get_repo_files("acme/not-found", "").empty());
    EXPECT_TRUE(get_repo_files("../escape", "").empty());
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(dir.path() + "/cache/escape")));
}

// Hub API requests follow redirects like file downloads: the token only to its
// own origin, and a redirect loop ends with a message instead of an empty plan.
TEST(DownloadPlan, HubRequestsFollowRedirects) {
    local_hub a("api-moved"), b("api-other");
    ASSERT_TRUE(a.ok() && b.ok());
    scratch_dir dir("dl-api-moved");
    env_guard cache("MUREL_CACHE", (dir.path() + "/cache").c_str());
    env_guard endpoint("MODEL_ENDPOINT", a.base().c_str());
    const std::string commit(40, 'c'), token = "hb_" + std::string(40, 'T');
    a.set_routes({{"/api/models/acme/moved/refs", {{"status", 307}, {"redirect", "/api/models/acme/moved/refs-now"}}},
                  {"/api/models/acme/moved/refs-now",
                   {{"json", {{"branches", json::array({{{"name", "main"}, {"targetCommit", commit}}})}}}}},
                  {"/api/away", {{"status", 307}, {"redirect", b.url("api/there")}}},
                  {"/api/loop", {{"status", 302}, {"redirect", "loop"}}}});
    b.set_routes({{"/api/there", {{"json", {{"ok", true}}}}}});

    EXPECT_EQ(get_repo_commit("acme/moved", token), commit);
    for (const char* path : {"/api/models/acme/moved/refs", "/api/models/acme/moved/refs-now"}) {
        const std::vector<json> same = gets(a, path);
        ASSERT_EQ(same.size(), 1u) << path;
        EXPECT_EQ(header(same[0], "authorization"), "Bearer " + token) << path;
    }

    EXPECT_EQ(api_get(a.url("api/away"), token)["ok"], true);
    EXPECT_EQ(header(gets(a, "/api/away").at(0), "authorization"), "Bearer " + token);
    ASSERT_EQ(gets(b, "/api/there").size(), 1u);
    EXPECT_EQ(header(gets(b, "/api/there")[0], "authorization"), "");

    std::string message;
    try {
        api_get(a.url("api/loop"), token);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("redirect"), std::string::npos) << message;
    EXPECT_EQ(gets(a, "/api/loop").size(), 11u);  // the first request and ten redirects
}

TEST(DownloadTasks, FirstFailureReportedAfterAllTasksEnd) {
    local_hub hub("tasks");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-tasks");
    hub.set_routes({{"/1", file_route("one", "\"1\"")}, {"/3", file_route("three", "\"3\"")}});
    std::vector<common_download_task> tasks(3);
    for (int i = 0; i < 3; i++) {
        tasks[i].url = hub.url(std::to_string(i + 1));
        tasks[i].path = dir.file("t" + std::to_string(i + 1));
    }
    try {
        common_download_tasks_run(tasks);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Download '" + hub.url("2") + "' failed with status code: 404");
    }
    EXPECT_EQ(read_file(dir.file("t3")), "three");
    common_download_tasks_run({tasks[0]});  // 304 counts as success
}

#ifndef _WIN32
// Linux only: the test program refuses thread starts through its own
// pthread_create; a Windows program cannot stand before the system's.
// The second download thread the system will not start fails the run with
// the system's reason once the first has ended; it does not end the process.
TEST(DownloadTasks, AThreadThatCannotStartIsAFailureWithItsReason) {
    local_hub hub("threads");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-threads");
    std::vector<common_download_task> tasks(3);
    json routes = json::object();
    for (int i = 0; i < 3; i++) {
        const std::string name = std::to_string(i + 1);
        routes["/" + name] = file_route(pattern(100, char('a' + i)), "\"" + name + "\"");
        tasks[i].url = hub.url(name);
        tasks[i].path = dir.file("t" + name);
    }
    hub.set_routes(routes);
    std::string said;
    common_log_flush(common_log_instance());  // the logger's own thread is running before starts are refused
    thread_refusal::allowed = 1;
    try {
        common_download_tasks_run(tasks);
    } catch (const std::runtime_error& e) {
        said = e.what();
    }
    thread_refusal::allowed = -1;
    EXPECT_EQ(said, std::string("a download thread cannot be started: ") + std::strerror(EAGAIN));
    common_download_tasks_run(tasks);  // with threads to be had, every task is done
    for (int i = 0; i < 3; i++) EXPECT_EQ(read_file(tasks[i].path), pattern(100, char('a' + i)));
}

// The thread that did start takes no task after the start that failed: the
// run does not go on fetching the rest with fewer threads before it fails.
// The started thread is held until the run waits for it, so it takes none.
TEST(DownloadTasks, AThreadThatCannotStartStopsTheOthersTakingMore) {
    local_hub hub("threads-stop");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-threads-stop");
    const int n = 8;
    std::vector<common_download_task> tasks(n);
    json routes = json::object();
    for (int i = 0; i < n; i++) {
        const std::string name = std::to_string(i + 1);
        routes["/" + name] = file_route(pattern(100, char('a' + i)), "\"" + name + "\"");
        tasks[i].url = hub.url(name);
        tasks[i].path = dir.file("t" + name);
    }
    hub.set_routes(routes);
    common_log_flush(common_log_instance());
    thread_refusal::joined = false;
    thread_refusal::held = true;
    thread_refusal::allowed = 1;
    EXPECT_THROW(common_download_tasks_run(tasks), std::runtime_error);
    thread_refusal::allowed = -1;
    thread_refusal::held = false;
    int fetched = 0;
    for (int i = 0; i < n; i++) fetched += hub.count("GET", "/" + std::to_string(i + 1));
    EXPECT_EQ(fetched, 0) << "of " << n << " files";
}
#endif

TEST(DownloadDocker, TokenManifestAndBlob) {
    local_hub hub("docker");
    ASSERT_TRUE(hub.ok());
    scratch_dir dir("dl-docker");
    env_guard cache("MUREL_CACHE", (dir.path() + "/cache").c_str());
    env_guard api("MODEL_REGISTRY_ENDPOINT", hub.url("v2/").c_str());
    env_guard auth("MODEL_REGISTRY_AUTH_ENDPOINT", hub.base().c_str());
    const std::string body = pattern(1200);
    std::string hex = sha256_of(body, dir), upper_hex = hex;
    for (char& c : upper_hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    json manifest = {{"layers", json::array({{{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", "sha256:" + std::string(64, '0')}},
                                             {{"mediaType", "application/vnd.docker.ai.okto.v3"}, {"digest", "sha256:" + upper_hex}}})}};
    json routes = {{"/token", {{"json", {{"token", "regtok"}}}}},
                   {"/v2/acme/tiny/manifests/q8", {{"json", manifest}}},
                   {"/v2/acme/tiny/blobs/sha256:" + hex, file_route(body, "\"d\"")},
                   {"/v2/acme/index/manifests/latest", {{"json", {{"manifests", json::array()}}}}},
                   {"/v2/acme/bad/manifests/latest", {{"json", manifest}}},
                   {"/v2/acme/bad/blobs/sha256:" + hex, file_route("tampered", "\"t\"")}};
    hub.set_routes(routes);

    std::string path = common_docker_resolve_model("acme/tiny:q8");
    EXPECT_EQ(fs_path_from_utf8(path).filename(), "acme_tiny_" + hex + ".okto");
    EXPECT_EQ(read_file(path), body);
    std::vector<json> m = gets(hub, "/v2/acme/tiny/manifests/q8");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(header(m[0], "authorization"), "Bearer regtok");
    EXPECT_EQ(header(m[0], "accept"),
              "application/vnd.docker.distribution.manifest.v2+json,application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(gets(hub, "/token?service=registry.models.invalid&scope=repository:acme/tiny:pull").size(), 1u);

    auto fails_with = [](const std::string& ref, const std::string& text) {
        try {
            common_docker_resolve_model(ref);
            ADD_FAILURE() << ref << ": no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << ref << ": " << e.what();
        }
    };
    fails_with("acme/index", "No OKTO layer found in Docker manifest");
    fails_with("acme/bad", "Failed to download Docker Model");
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(dir.path() + "/cache/acme_bad_" + hex + ".okto")));
    fails_with("acme/tiny:q\\8", "invalid Docker tag");
    fails_with("acme/../tiny", "invalid Docker repository");
    fails_with("acme/none", "Failed to get Docker manifest, HTTP code: 404");
    hub.set_routes({{"/token", {{"json", {{"other", 1}}}}}});
    fails_with("tiny", "Docker registry token response missing 'token' field");
    hub.set_routes({{"/token", {{"status", 401}, {"body", "no"}}}});
    fails_with("tiny", "Failed to get Docker registry token, HTTP code: 401");
    EXPECT_EQ(gets(hub, "/token?service=registry.models.invalid&scope=repository:ai/tiny:pull").size(), 2u);

    {  // the pull token never travels in the clear to a remote registry
        env_guard remote("MODEL_REGISTRY_ENDPOINT", "http://registry.invalid/v2/");
        hub.set_routes({{"/token", {{"json", {{"token", "regtok"}}}}}});
        fails_with("acme/tiny:q8", "refusing to send the registry token over plain http");
    }

    EXPECT_EQ(common_oci_validate_digest("sha256:" + upper_hex), "sha256:" + hex);
    EXPECT_THROW(common_oci_validate_digest("sha256:" + hex.substr(1)), std::runtime_error);
    EXPECT_THROW(common_oci_validate_digest("sha512:" + hex), std::runtime_error);
}

#ifndef _WIN32
// POSIX only: the terminal is a pseudo-terminal, which a Windows test under
// wine cannot make (a console needs a window).
namespace {

// Standard output sent to another descriptor for the life of the guard.
class stdout_to {
public:
    explicit stdout_to(int fd) : saved_(dup(1)) {
        fflush(stdout);
        dup2(fd, 1);
    }
    ~stdout_to() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

std::string drain(int fd) {
    std::string out;
    char buf[4096];
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
    return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST(DownloadProgress, LinesOnATerminalNothingOnAPipe) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    recording_callback inner;
    ProgressBar a(&inner), b, c;
    common_download_progress pa, pb, pc;
    pa.url = "http://h/a.okto";
    pb.url = "http://h/b.okto";
    pc.url = "http://h/c.okto";
    pa.total = pb.total = pc.total = 100;
    a.start(pa);
    b.start(pb);
    c.start(pc);
    std::string out;
    {
        stdout_to redirect(slave);
        pa.downloaded = 10;
        a.update(pa);
        pb.downloaded = 10;
        b.update(pb);
        pa.downloaded = 100;
        a.update(pa);  // completes: keeps its line, leaves the registry
        pc.downloaded = 5;
        c.update(pc);
        pb.total = 0;
        b.update(pb);  // unknown size draws nothing
    }
    out = drain(master);
    EXPECT_EQ(inner.starts, 1);
    EXPECT_EQ(inner.last.downloaded, 100u);
    EXPECT_EQ(occurrences(out, "\x1b[2A\rDownloading a.okto"), 1u);  // first bar, two lines up once both are shown
    EXPECT_EQ(occurrences(out, "\x1b[1A\rDownloading b.okto"), 1u);
    EXPECT_EQ(occurrences(out, "Downloading c.okto"), 1u);
    EXPECT_EQ(ProgressBar::lines.at(&c), 2);  // a later bar never reuses a finished one's line
    EXPECT_NE(out.find(" 100%\x1b[K"), std::string::npos);
    b.done(pb, true);
    c.done(pc, true);
    EXPECT_TRUE(ProgressBar::lines.empty());
    EXPECT_EQ(ProgressBar::line_count, 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        stdout_to redirect(fds[1]);
        pa.downloaded = 50;
        a.update(pa);
    }
    close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "");
    EXPECT_TRUE(ProgressBar::lines.empty());
    close(fds[0]);
    close(slave);
    close(master);
}
#endif

// Links back up inside a snapshot are listed as entries, not followed. On
// Windows the standard library reports no such link, so the layer's
// reparse-point check is what stops the walk: under wine the host makes the
// links (wine shows a host link to a folder as a reparse point).
TEST(DownloadCache, SnapshotLinksToFoldersAreNotFollowed) {
    scratch_dir dir("dl-loop");
    env_guard cache("MUREL_CACHE", (dir.path() + "/cache").c_str());
    const std::string commit(40, 'e');
    // The root is chosen once per process: another test of this process may have chosen it.
    const std::string repo = fs_path_to_utf8(get_hub_cache_directory()) + "/models--acme--loop";
    fs::remove_all(fs_path_from_utf8(repo));  // a run of this test before, in this process
    fs_write_file_atomic(fs_path_from_utf8(repo + "/refs/main"), commit);
    const std::string snap = repo + "/snapshots/" + commit;
    fs_write_file_atomic(fs_path_from_utf8(snap + "/sub/m.okto"), "okto");
    for (const char* name : {"/up", "/sub/back"}) {
#ifdef _WIN32
        ASSERT_EQ(host_process::run("/bin/ln", {"-s", ".", host_process::host_path(snap + name)}), 0) << name;
#else
        ASSERT_EQ(symlink(".", (snap + name).c_str()), 0);
#endif
        EXPECT_TRUE(ovra_plat_is_link((snap + name).c_str())) << name;
    }
    EXPECT_FALSE(ovra_plat_is_link((snap + "/sub").c_str()));
    EXPECT_FALSE(ovra_plat_is_link((snap + "/sub/m.okto").c_str()));
    EXPECT_FALSE(ovra_plat_is_link((snap + "/missing").c_str()));
    std::vector<std::string> paths;
    for (const common_hf_file& f : get_cached_files("acme/loop")) paths.push_back(f.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"sub/back", "sub/m.okto", "up"}));
#ifdef _WIN32
    // The scratch folder's removal would follow them as well.
    for (const char* name : {"/up", "/sub/back"}) host_process::run("/bin/rm", {host_process::host_path(snap + name)});
#endif
}
