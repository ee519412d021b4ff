// Model downloads planned from the options, against a local hub: hub
// repositories, drafts and their drafter type, direct URLs, the registry,
// offline mode and the failures.
#include "arg.h"

#include "common-init.h"
#include "hf-cache.h"
#include "local_hub.h"
#include "okto-writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

struct hub_env {
    local_hub hub;
    scratch_dir dir;
    env_guard cache, endpoint, home;
    explicit hub_env(const std::string& tag)
        : hub(tag), dir("argdl-" + tag), cache("MUREL_CACHE", (dir.path() + "/cache").c_str()),
          endpoint("MODEL_ENDPOINT", hub.base().c_str()), home("HOME", dir.path().c_str()) {}
};

std::string cache_dir(const hub_env& e) { return e.dir.path() + "/cache"; }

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
    EXPECT_NE(err.find("error: --model or -hf is required"), std::string::npos) << err;
    EXPECT_EQ(none.n_ctx, 77);  // restored
    EXPECT_EQ(e.hub.requests().size(), 0u);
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

TEST(ArgDownload, RegistryModel) {
    hub_env e("hubreg");
    ASSERT_TRUE(e.hub.ok());
    env_guard api("MODEL_REGISTRY_ENDPOINT", e.hub.url("v2/").c_str());
    env_guard auth("MODEL_REGISTRY_AUTH_ENDPOINT", e.hub.base().c_str());
    const std::vector<uint8_t> body = okto_bytes("reg");
    const std::string hex = sha256_of(body, e.dir);
    json manifest = {{"layers", json::array({{{"mediaType", "application/vnd.docker.ai.okto.v3"}, {"digest", "sha256:" + hex}}})}};
    e.hub.set_routes({{"/token", {{"json", {{"token", "regtok"}}}}},
                      {"/v2/acme/tiny/manifests/q8", {{"json", manifest}}},
                      {"/v2/acme/tiny/blobs/sha256:" + hex, file_route(body, "\"d\"")}});
    common_params p;
    std::string err;
    ASSERT_TRUE(parse(p, {"-dr", "acme/tiny:q8"}, &err)) << err;
    EXPECT_EQ(fs::path(p.model.path).filename(), "acme_tiny_q8.okto");
    EXPECT_EQ(read_file(p.model.path), std::string(body.begin(), body.end()));
}

TEST(ArgDownload, FailedDownloadsEndTheProgram) {
    hub_env e("hubfail");
    ASSERT_TRUE(e.hub.ok());
    e.hub.set_routes({{"/files/gone.okto", {{"status", 404}, {"body", "no"}}}});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    args url({"-mu", e.hub.url("files/gone.okto")});
    common_params p;
    EXPECT_EXIT(common_params_parse(url.argc(), url.argv(), p, 3), testing::ExitedWithCode(1), "gone.okto");

    // A repository the hub does not know plans nothing, so no model is named.
    common_params q;
    std::string err;
    EXPECT_FALSE(parse(q, {"-hf", "acme/never:Q4_K_M"}, &err));
    EXPECT_NE(err.find("error: --model or -hf is required"), std::string::npos) << err;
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
