// Model file names, tags, companions, repository references, URL helpers and
// the progress line layout: the rules that need no server.
#include "download.h"
#include "hf-cache.h"
#include "http.h"

#include "common_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#include "host-process.h"  // the Windows headers
#endif

// Only the path is filled in, so the choice tests below depend on names and on their order, which
// is kept as given.
static std::vector<common_hf_file> listing(const std::vector<std::string>& paths) {
    std::vector<common_hf_file> out;
    for (const std::string& p : paths) {
        common_hf_file f;
        f.path = p;
        out.push_back(f);
    }
    return out;
}

TEST(DownloadNames, ParseModelFileName) {
    struct row {
        const char* name;
        const char* prefix;
        const char* tag;
        int index, count;
    };
    // The prefix keeps its spelling while the tag comes back in upper case, so q8_0 gives Q8_0.
    // The split suffix is read in either case (-OF- works) and cut from the prefix, but the
    // extension must be lower case: model.OKTO is refused with empty strings and 0 of 0. A model
    // name without a split suffix counts as part 1 of 1. The tag need not name a quantisation, as
    // 1B shows.
    const row rows[] = {
        {"dir/Model-7B-Q4_K_M-00002-of-00003.okto", "dir/Model-7B-Q4_K_M", "Q4_K_M", 2, 3},
        {"model.q8_0.okto", "model.q8_0", "Q8_0", 1, 1},
        {"model-00001-OF-00002.okto", "model", "", 1, 2},
        {"Model-3.2-1B.okto", "Model-3.2-1B", "1B", 1, 1},
        {"notes.txt", "", "", 0, 0},
        {"model.OKTO", "", "", 0, 0},
    };
    for (const row& r : rows) {
        common_model_file_name n = common_parse_model_file_name(r.name);
        EXPECT_EQ(n.prefix, r.prefix) << r.name;
        EXPECT_EQ(n.tag, r.tag) << r.name;
        EXPECT_EQ(n.split_index, r.index) << r.name;
        EXPECT_EQ(n.split_count, r.count) << r.name;
    }
}

// Part 2 is enough to get the whole set back, starting at part 1 and written with a lower-case
// "of" whatever the input had.
TEST(DownloadNames, SplitNamesExpandAndRefuseAbsurdCounts) {
    std::vector<std::string> names = common_download_split_names("http://h/m-00002-OF-00003.okto");
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "http://h/m-00001-of-00003.okto");
    EXPECT_EQ(names[2], "http://h/m-00003-of-00003.okto");
    // A name that does not end in a split suffix and the extension comes back unchanged as the
    // only entry, query included.
    EXPECT_EQ(common_download_split_names("http://h/m.okto?x=1"), std::vector<std::string>{"http://h/m.okto?x=1"});
    EXPECT_THROW(common_download_split_names("m-00001-of-99999.okto"), std::runtime_error);
}

TEST(DownloadNames, QuantFileChoice) {
    // The order is part of the test. The imatrix and mmproj files carry the default tag and stand
    // first, so they would win if they were not passed over, and part 2 of the split stands before
    // part 1.
    auto files = listing({"imatrix-Q4_K_M.okto", "mmproj-Q4_K_M.okto", "m-Q8_0.okto", "m-Q4_K-00002-of-00002.okto",
                          "m-Q4_K-00001-of-00002.okto", "m-Q4_K_M.okto", "m-Q5_K_S.okto"});
    EXPECT_EQ(common_hf_find_quant_file(files, "").path, "m-Q4_K_M.okto");  // default beats earlier Q8_0
    EXPECT_EQ(common_hf_find_quant_file(files, "q4_k_m").path, "m-Q4_K_M.okto");
    // The part numbered 1 is returned although part 2 is listed earlier, so the index decides and
    // not the position.
    EXPECT_EQ(common_hf_find_quant_file(files, "Q4_K").path, "m-Q4_K-00001-of-00002.okto");
    EXPECT_EQ(common_hf_find_quant_file(files, "Q5_K_M").path, "");  // no fallback for a requested tag
    // A tag is text, not a pattern: neither a broken nor a greedy expression.
    EXPECT_EQ(common_hf_find_quant_file(files, "Q5_K_(").path, "");
    EXPECT_EQ(common_hf_find_quant_file(files, "Q.*").path, "");
    // With no preferred quantisation present the first usable model file is taken: a.txt is no
    // model, and part 2 of a split cannot stand for the whole.
    EXPECT_EQ(common_hf_find_quant_file(listing({"a.txt", "x-00002-of-00002.okto", "y.okto"}), "").path, "y.okto");

    // The chosen part 1 leads to its whole split. The result follows the listing, so a caller must
    // not take parts[0] for part 1.
    auto parts = common_hf_find_split_parts(files, common_hf_find_quant_file(files, "Q4_K"));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].path, "m-Q4_K-00002-of-00002.okto");  // listing order
}

TEST(DownloadNames, CompanionChoice) {
    common_hf_file primary;
    primary.path = "dir/sub/m-Q4_K_M.okto";
    auto files = listing({"mmproj-Q8_0.okto", "dir/mmproj-Q8_0.okto", "dir/other/mmproj-Q8_0.okto",
                          "dir/sub/mmproj-F16.okto", "dir/sub/mmproj-Q8_0.okto"});
    // The directory counts before the quantisation: the two files beside the model beat those
    // further up, and of these two Q8_0 (8 bits) beats the F16 (16 bits) listed before it.
    EXPECT_EQ(common_hf_find_companion_file(files, primary, "mmproj", "").path, "dir/sub/mmproj-Q8_0.okto");
    // Dropping the last two entries leaves nothing in dir/sub. The search then climbs to dir,
    // which beats the root, while the sibling dir/other is not considered.
    files.pop_back();
    files.pop_back();
    EXPECT_EQ(common_hf_find_companion_file(files, primary, "mmproj", "").path, "dir/mmproj-Q8_0.okto");
    EXPECT_EQ(common_hf_find_companion_file(listing({"dir/other/mmproj-Q8_0.okto"}), primary, "mmproj", "").path, "");
    auto drafts = listing({"m-mtp-Q8_0.okto", "m-mtp-Q4_K_M.okto"});
    // An empty primary has no tag to compare with, so the tag passed in decides, against the
    // listing order. The keyword may stand in the middle of a name.
    EXPECT_EQ(common_hf_find_companion_file(drafts, common_hf_file{}, "mtp-", "Q4_K_M").path, "m-mtp-Q4_K_M.okto");

    EXPECT_TRUE(common_hf_has_companion_marker("model-mtp-Q8_0"));
    EXPECT_TRUE(common_hf_has_companion_marker("mmproj-model-f16"));
    EXPECT_FALSE(common_hf_has_companion_marker("model-Q4_K_M"));
    // Markers are matched by case: upper-case MTP does not make a file a companion.
    EXPECT_FALSE(common_hf_has_companion_marker("model-MTP-Q8_0"));
    // The bits are the number inside the tag, whatever letters lead it: IQ2_XXS gives 2 and BF16
    // gives 16.
    EXPECT_EQ(common_quant_bits(listing({"x-IQ2_XXS.okto"})[0]), 2);
    EXPECT_EQ(common_quant_bits(listing({"x-BF16.okto"})[0]), 16);
}

TEST(DownloadNames, RepoReference) {
    EXPECT_EQ(common_hf_repo_parse("user/model").tag, "");
    EXPECT_EQ(common_hf_repo_parse("user/model:Q8_0").tag, "Q8_0");
    // The last colon starts the tag, so the x between the two colons is not part of it.
    EXPECT_EQ(common_hf_repo_parse("user/model:x:Q5_K_M").tag, "Q5_K_M");
    // A colon with nothing after it is still cut from the repository name.
    EXPECT_EQ(common_hf_repo_parse("user/model:").repo, "user/model");
    for (const char* bad : {"model", "a/b/c", ""}) EXPECT_THROW(common_hf_repo_parse(bad), std::invalid_argument) << bad;
}

TEST(DownloadNames, CacheIdentifiers) {
    EXPECT_TRUE(is_valid_repo_id("acme/tiny-model.small"));
    for (const char* bad : {"acme/tiny//x", "/acme", "acme", "a/b/c", "a/b\\c", "a/../b", "a/b-"}) {
        EXPECT_FALSE(is_valid_repo_id(bad)) << bad;
    }
    EXPECT_EQ(folder_name_to_repo(repo_to_folder_name("a/b")), "a/b");
    // Every "--" after the prefix turns into a slash, so the result need not be a valid
    // identifier: a/b/c is among those refused above.
    EXPECT_EQ(folder_name_to_repo("models--a--b--c"), "a/b/c");
    EXPECT_EQ(folder_name_to_repo("models--"), "");
    // Upper-case hex digits are accepted. The length must be exact: 64 and 40 pass, 41 does not.
    EXPECT_TRUE(is_valid_oid(std::string(64, 'A')));
    EXPECT_FALSE(is_valid_oid(std::string(41, 'a')));
    EXPECT_FALSE(is_valid_oid(std::string(39, 'a') + "g"));
    // A bad hash (39 digits) or a bad repository (no slash) gives an empty path instead of an
    // exception, so the caller has to test for it.
    EXPECT_EQ(get_lock_file_path("a/b", std::string(39, 'a')), "");
    EXPECT_EQ(get_lock_file_path("ab", std::string(40, 'a')), "");
    // The path is judged by where it ends up, not by the mere presence of "..": a/../../x goes one
    // level down and two up and so leaves the base, while a/../b below stays in it. Backslashes
    // are refused on every platform, even where the path would come back inside.
    for (const char* out : {"../x", "a/../../x", "/etc/passwd", "a\\..\\x"}) EXPECT_FALSE(is_path_inside("/tmp/base", out)) << out;
    for (const char* in : {"a/./b", "a/../b", "main"}) EXPECT_TRUE(is_path_inside("/tmp/base", in)) << in;
}

TEST(DownloadHttp, HostRules) {
    // The whole 127.x.x.x range counts as local, as do names below localhost, without regard to
    // case.
    for (const char* h : {"localhost", "127.0.0.1", "::1", "a.localhost", "LOCALHOST", "127.255.0.9"}) {
        EXPECT_TRUE(common_http_is_local_host(h)) << h;
    }
    // An address needs exactly four numbers up to 255, and localhost must be the last label of a
    // name, not the first.
    for (const char* h : {"127.0.0", "localhost.a", "127.0.0.256", "128.0.0.1", "127.0.0.1.5", "127.0..1"}) {
        EXPECT_FALSE(common_http_is_local_host(h)) << h;
    }
    // Blanks and tabs around entries are dropped. The leading dot is ignored too, so ".a.b" also
    // matches a.b itself.
    const std::string list = " .a.b ,\tc ";
    EXPECT_TRUE(common_http_no_proxy_match(list, "a.b"));
    EXPECT_TRUE(common_http_no_proxy_match(list, "x.a.b"));
    // A suffix counts only after a dot: xa.b ends in the letters a.b but is another domain.
    EXPECT_FALSE(common_http_no_proxy_match(list, "xa.b"));
    EXPECT_TRUE(common_http_no_proxy_match(list, "a.c"));  // a subdomain of the entry c
    EXPECT_FALSE(common_http_no_proxy_match(list, "ac"));
    EXPECT_TRUE(common_http_no_proxy_match("*", "anything"));
    EXPECT_FALSE(common_http_no_proxy_match("", "a"));
}

TEST(DownloadHttp, UrlParseMaskAndResolve) {
    // The brackets of an IPv6 address are not part of the host, and the query stays attached to
    // the path.
    common_url u = common_parse_url("http://user:secret@[::1]:8080/p/x?q=1");
    EXPECT_EQ(u.host, "::1");
    EXPECT_EQ(u.port, 8080);
    EXPECT_EQ(u.path, "/p/x?q=1");
    // Masking puts the brackets back and leaves the port out, so the result is for display and
    // cannot be used to connect.
    EXPECT_EQ(common_url_mask_credentials(u), "http://****:****@[::1]/p/x?q=1");
    EXPECT_EQ(common_url_mask_credentials(common_parse_url("http://:pw@h/x")), "http://h/x");
    EXPECT_EQ(common_url_mask_text("http://u:pw@h:9/x"), "http://****:****@h/x");
    EXPECT_EQ(common_parse_url("https://h").port, 443);
    EXPECT_EQ(common_parse_url("https://h").path, "/");
    EXPECT_THROW(common_parse_url("h/x"), std::runtime_error);
    EXPECT_THROW(common_parse_url("ftp://h/x"), std::runtime_error);
    EXPECT_THROW(common_parse_url("http://[::1/x"), std::runtime_error);
    // The exception type is left open for a port that is no number, unlike in the cases around it.
    EXPECT_ANY_THROW(common_parse_url("http://h:port/x"));
    EXPECT_THROW(common_http_client("http:///x"), std::runtime_error);

    const std::string cur = "http://h/a/b/c?q=1";
    // A relative location replaces what follows the last slash, and the old query goes: /a/b/c?q=1
    // with d gives /a/b/d. The port is written out even when it is the default.
    EXPECT_EQ(common_url_resolve_location(cur, "d"), "http://h:80/a/b/d");
    EXPECT_EQ(common_url_resolve_location(cur, "/d"), "http://h:80/d");
    // A bare query keeps the last path segment, whereas the empty location below drops it and
    // yields the directory.
    EXPECT_EQ(common_url_resolve_location(cur, "?x=2"), "http://h:80/a/b/c?x=2");
    EXPECT_EQ(common_url_resolve_location(cur, ""), "http://h:80/a/b/");
    // Only the scheme is taken from the current URL here, and no port is added, as with a complete
    // URL.
    EXPECT_EQ(common_url_resolve_location(cur, "//o/p"), "http://o/p");
    EXPECT_EQ(common_url_resolve_location(cur, "https://o/p"), "https://o/p");

    // HTTPS may carry credentials to a remote host; plain HTTP may do so only to a local one.
    EXPECT_TRUE(common_http_may_send_credentials(common_parse_url("https://hub.example/x")));
    EXPECT_TRUE(common_http_may_send_credentials(common_parse_url("http://127.0.0.1:5/x")));
    EXPECT_FALSE(common_http_may_send_credentials(common_parse_url("http://hub.example/x")));
}

// A variable in the process's own environment only (on Windows the C
// runtime's copy never sees it), removed at the end.
class system_env {
public:
    system_env(const char* name, const char* value) : name_(name) { set(value); }
    // The variable is removed, not set back to an earlier value.
    ~system_env() { set(nullptr); }
    system_env(const system_env&) = delete;
    system_env& operator=(const system_env&) = delete;
    void set(const char* value) {
#ifdef _WIN32
        // A null value deletes the variable. The widened temporaries live until the end of the
        // full expression, so their pointers hold for the call.
        SetEnvironmentVariableW(widen(name_).c_str(), value ? widen(value).c_str() : nullptr);
#else
        if (value) setenv(name_.c_str(), value, 1);
        else unsetenv(name_.c_str());
#endif
    }

private:
#ifdef _WIN32
    static std::wstring widen(const std::string& s) {
        // The length -1 makes the count include the terminating zero, so "a" measures 2. The
        // second call fills that buffer, and the resize drops the zero again.
        std::wstring w(size_t(MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0)), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], int(w.size()));
        w.resize(w.size() - 1);
        return w;
    }
#endif
    std::string name_;
};

// The proxy comes whole from the process's environment, letters outside any
// code page too; a set upper-case name hides its lower-case twin, even empty
// (Windows names have no case).
TEST(DownloadHttp, ProxyComesFromTheProcesssEnvironment) {
    // Declared first, the guards are destroyed after every system_env below, whose destructors
    // only remove their variables.
    commontest::env_guard keep[] = {{"HTTP_PROXY", nullptr}, {"http_proxy", nullptr}, {"NO_PROXY", nullptr},
                                    {"no_proxy", nullptr}};
    const std::string warning = "ignoring malformed proxy URL from the environment: invalid URL: no scheme";
    // The proxy values used here have no scheme, so the warning proves that the variable was read,
    // without any connection. A fresh capture for each call keeps an earlier warning from
    // counting.
    auto warned = [&](const char* url) {
        commontest::log_capture log(2);
        common_http_client(url);
        return log.has(warning);
    };
    EXPECT_FALSE(warned("http://hub.example/x"));  // no proxy
    {
        system_env proxy("HTTP_PROXY", "\xce\xbb\xe5\x90\x8d-proxy");
        EXPECT_TRUE(warned("http://hub.example/x"));
        EXPECT_FALSE(warned("http://127.0.0.1:5/x"));  // local hosts go direct
        system_env none("NO_PROXY", "\xce\xbb.example, hub.example");
        EXPECT_FALSE(warned("http://hub.example/x"));
    }
#ifndef _WIN32
    // The block above has already removed HTTP_PROXY and NO_PROXY, which would otherwise decide
    // the result.
    system_env lower("http_proxy", "bad");
    EXPECT_TRUE(warned("http://hub.example/x"));
    system_env upper("HTTP_PROXY", "");
    EXPECT_FALSE(warned("http://hub.example/x"));
#endif
}

// The offset counts bytes, so it fits only ASCII labels, where bytes and width agree.
static std::string cells_of(const std::string& line, size_t label_len) {
    return line.substr(12 + label_len + 1);
}

TEST(DownloadProgress, LabelAndLine) {
    ProgressBar bar;
    common_download_progress p;
    // The label is the last path segment without its query.
    p.url = "http://h/resolve/abc/model-Q4_K_M.okto?download=true";
    bar.start(p);
    EXPECT_EQ(bar.label, "model-Q4_K_M.okto");

    p.url = "http://h/" + std::string(39, 'x');
    bar.start(p);
    EXPECT_EQ(bar.label_width, 39u);
    EXPECT_EQ(bar.label, std::string(39, 'x'));
    // One character more than before forces a cut: 39 are kept and the ellipsis, three bytes but
    // one column, makes the width 40.
    p.url = "http://h/" + std::string(40, 'x');
    bar.start(p);
    EXPECT_EQ(bar.label, std::string(39, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(bar.label_width, 40u);
    std::string wide;
    // These 39 characters take 78 bytes and are still shown whole, so the limit counts characters.
    for (int i = 0; i < 39; i++) wide += "\xC3\xA9";
    p.url = "http://h/" + wide;
    bar.start(p);
    EXPECT_EQ(bar.label, wide);

    p.url = "http://h/abcdefghijklmno";  // width 15: 40 cells
    bar.start(p);
    const std::string full = "\xE2\x94\x80", half = "\xE2\x95\xB4";
    std::string twenty;
    for (int i = 0; i < 20; i++) twenty += full;
    EXPECT_EQ(cells_of(bar.format_line(50, 100), 15), twenty + std::string(20, ' ') + "  50%");
    // A cell has two halves, so 40 cells give 80 steps. 51 of 100 is 40.8 steps, rounded down to
    // 40: twenty full cells and no half.
    EXPECT_EQ(cells_of(bar.format_line(51, 100), 15), twenty + std::string(20, ' ') + "  51%");
    // 41 of 80 is exactly 41 steps, hence the half cell, while 51.25 percent is printed as 51.
    EXPECT_EQ(cells_of(bar.format_line(41, 80), 15), twenty + half + std::string(19, ' ') + "  51%");
}

TEST(DownloadCache, CachedRefAndFinalizeRules) {
    commontest::scratch_dir dir("cache-ref");
    namespace fs = std::filesystem;
    const fs::path repo = fs_path_from_utf8(dir.path());
    fs::create_directories(repo / "refs" / "a");
    // The temporary stream closes at the end of the statement, so the content is written before
    // the next read. Binary mode keeps "\n" a single byte on Windows too.
    auto put = [](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
    const std::string dev(40, 'd'), main_c(40, 'e'), nested(40, 'f');
    put(repo / "refs" / "dev", dev);
    put(repo / "refs" / "a" / "b", nested);  // nested refs are not read
    EXPECT_EQ(get_cached_ref(repo), dev);
    // The carriage return stays in the line, which makes the commit invalid. It is skipped with a
    // warning and dev is used instead.
    put(repo / "refs" / "main", main_c + "\r\n");  // 41 characters before the line feed
    {
        commontest::log_capture log(2);
        EXPECT_EQ(get_cached_ref(repo), dev);
        EXPECT_TRUE(log.has("skip invalid commit"));
    }
    put(repo / "refs" / "main", main_c + "\n");
    // Once valid, main wins over dev.
    EXPECT_EQ(get_cached_ref(repo), main_c);
    EXPECT_EQ(get_cached_ref(repo / "absent"), "");

    common_hf_file same;
    same.local_path = same.final_path = dir.file("snap/x.okto");
    EXPECT_EQ(finalize_file(same), same.final_path);  // nothing to move, no lock

    common_hf_file f;
    f.local_path = dir.file("blobs/b");
    f.final_path = dir.file("snap/c/m.okto");
    EXPECT_THROW(finalize_file(f), std::runtime_error);  // neither copy exists: no path is handed out
    fs::create_directories(fs_path_from_utf8(dir.file("blobs")));
    put(fs_path_from_utf8(f.local_path), "data");
    // A callback that returns false stops the step with an exception before anything appears at
    // the final path.
    EXPECT_THROW(finalize_file(f, [] { return false; }), std::runtime_error);
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(f.final_path)));
    // The directory snap/c was not created by the test; finalizing makes it.
    EXPECT_EQ(finalize_file(f), f.final_path);
#ifndef _WIN32
    // Windows lets only some accounts make links and its standard library
    // reads none back: there the snapshot holds the file linked or moved.
    EXPECT_TRUE(fs::is_symlink(fs_path_from_utf8(f.final_path)));
    // The link is relative to its own directory, two levels up from snap/c, so it still resolves
    // if the whole tree is moved.
    EXPECT_EQ(fs::read_symlink(fs_path_from_utf8(f.final_path)), fs::path("../../blobs/b"));
#endif
    std::string text;
    std::getline(std::ifstream(fs_path_from_utf8(f.final_path)), text);
    EXPECT_EQ(text, "data");
}
