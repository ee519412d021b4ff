// Container-registry pull: anonymous pull token, manifest, model layer blob.
#include "docker.h"

#include "common-fs.h"
#include "common-init.h"
#include "download-log.h"
#include "download.h"
#include "http.h"

#include <nlohmann/json.hpp>

#include <regex>
#include <stdexcept>

// Registry addresses; the environment may point them elsewhere (a mirror, a
// local registry).
static std::string registry_api_root() {
    // The value stands in for the default whole, version path included. Callers append the
    // repository straight to it, so one ending in "v2" has to become "v2/".
    std::string v = common_getenv_string("MODEL_REGISTRY_ENDPOINT");
    if (v.empty()) return "https://registry.models.invalid/v2/";
    if (v.back() != '/') v += '/';
    return v;
}

// Returned without trailing slashes, since the token request appends a path that starts with one.
static std::string registry_token_origin() {
    std::string v = common_getenv_string("MODEL_REGISTRY_AUTH_ENDPOINT");
    if (v.empty()) return "https://auth.models.invalid";
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

static const char* registry_service = "registry.models.invalid";

// Token and manifest answers are small documents.
constexpr int32_t registry_max_answer = 1 << 20;

// Names go unescaped into request URLs, and the repository also into a cache file name, so only
// characters that need no escaping pass. With allow_slash "ai/model" is accepted, while "/model",
// "model/" and "ai//model" are refused.
static void check_name(const std::string& what, const std::string& text, bool allow_slash) {
    bool ok = !text.empty() && text.size() <= 256 && text.find("..") == std::string::npos;
    for (char c : text) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
        if (!word && !(allow_slash && c == '/')) ok = false;
    }
    // Reached with a non-empty text only, as front() and back() require.
    if (ok && allow_slash) ok = text.front() != '/' && text.back() != '/' && text.find("//") == std::string::npos;
    if (!ok) throw std::runtime_error("invalid Docker " + what + ": " + text);
}

// The result serves as blob address, cache file name and expected checksum, so it has to have a
// single spelling.
std::string common_oci_validate_digest(const std::string& digest) {
    static const std::regex re("^sha256:([a-fA-F0-9]{64})$");
    if (!std::regex_match(digest, re)) {
        throw std::runtime_error("Invalid OCI digest format received in manifest: " + digest);
    }
    std::string out = digest;
    // Index 7 is the first digit after "sha256:". The checksum is later compared as text with the
    // lower-case output of common_sha256_file, so "AB" left as it is would never match.
    for (size_t i = 7; i < out.size(); i++) {
        if (out[i] >= 'A' && out[i] <= 'F') out[i] = char(out[i] - 'A' + 'a');
    }
    return out;
}

// Checks the name itself because it can be called without common_docker_resolve_model. Malformed
// JSON, or a token that is not a string, throws from the JSON library.
std::string common_docker_get_token(const std::string& repository) {
    check_name("repository", repository, true);
    common_http_get_params params;
    params.max_size = registry_max_answer;
    common_http_get_result r = common_http_get_with_redirects(registry_token_origin() + "/token?service=" +
                                                                  registry_service + "&scope=repository:" +
                                                                  repository + ":pull",
                                                              params);
    if (r.status != 200) {
        throw std::runtime_error("Failed to get Docker registry token, HTTP code: " + std::to_string(r.status));
    }
    nlohmann::json j = nlohmann::json::parse(r.body.begin(), r.body.end());
    if (j.is_object() && j.contains("token")) return j["token"].get<std::string>();
    throw std::runtime_error("Docker registry token response missing 'token' field");
}

std::string common_docker_resolve_model(const std::string& reference) {
    static const char* fn = "common_docker_resolve_model";
    // The first colon splits the reference: "ai/m:7B" gives "ai/m" and "7B". "host:5000/m" gives
    // the tag "5000/m", which is refused for its slash, and "m:" gives an empty tag, refused too.
    size_t colon = reference.find(':');
    std::string repo = reference.substr(0, colon);
    std::string tag = colon == std::string::npos ? "latest" : reference.substr(colon + 1);
    // A bare name belongs to the "ai" namespace: "m" becomes "ai/m".
    if (reference.find('/') == std::string::npos) repo = "ai/" + repo;
    try {
        check_name("repository", repo, true);
        check_name("tag", tag, false);
    } catch (const std::exception& e) {
        DL_ERR("%s: Docker Model download failed: %s\n", fn, e.what());
        throw;
    }
    DL_INF3("%s: Downloading Docker Model: %s:%s\n", fn, repo.c_str(), tag.c_str());
    try {
        // Even a cached model costs the token and manifest requests, because the local file name
        // depends on the digest the manifest gives.
        const std::string token = common_docker_get_token(repo);
        common_http_get_params params;
        params.max_size = registry_max_answer;
        params.headers = {{"Authorization", "Bearer " + token},
                          {"Accept", "application/vnd.docker.distribution.manifest.v2+json,"
                                     "application/vnd.oci.image.manifest.v1+json"}};
        const std::string manifest_url = registry_api_root() + repo + "/manifests/" + tag;
        // Tested before the request is made, since the header already carries the token. Unlike
        // the file download, which goes on without a token it may not send, this ends the pull.
        if (!common_http_may_send_credentials(common_parse_url(manifest_url))) {
            throw std::runtime_error("refusing to send the registry token over plain http: " +
                                     common_url_mask_text(manifest_url));
        }
        common_http_get_result r = common_http_get_with_redirects(manifest_url, params);
        if (r.status != 200) {
            throw std::runtime_error("Failed to get Docker manifest, HTTP code: " + std::to_string(r.status));
        }
        nlohmann::json m = nlohmann::json::parse(r.body.begin(), r.body.end());
        std::string digest;
        if (m.is_object() && m.contains("layers") && m["layers"].is_array()) {
            // The first matching layer wins. Entries without a mediaType are passed over, but a
            // matching layer without a digest throws instead of letting a later one be tried.
            for (const nlohmann::json& layer : m["layers"]) {
                if (!layer.is_object() || !layer.contains("mediaType")) continue;
                std::string type = layer["mediaType"].get<std::string>();
                if (type == "application/vnd.docker.ai.okto.v3" ||
                    (type.size() > 3 && type.find("okto") != std::string::npos)) {
                    digest = layer.at("digest").get<std::string>();
                    break;
                }
            }
        }
        if (digest.empty()) throw std::runtime_error("No OKTO layer found in Docker manifest");
        // Has to come before the digest is put into the blob URL and the file name.
        digest = common_oci_validate_digest(digest);
        DL_DBG("%s: Using validated digest: %s\n", fn, digest.c_str());
        std::string name = repo;
        // Keeps the cache flat: "ai/m" yields a file "ai_m_<digest>.okto", not a subfolder.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        // The file is named by the manifest's digest, not by the tag, which
        // may move: a present file is of that digest (its content was
        // checked against it before it was placed), any other is fetched.
        const std::string local = fs_path_to_utf8(fs_get_cache_file(name + "_" + digest.substr(7) + ".okto"));
        common_download_opts opts;
        opts.bearer_token = token;
        // opts holds a bare pointer to the bar, so the bar must live until the download returns.
        ProgressBar bar;
        opts.callback = &bar;
        // With trust_existing set, a present file is returned without a further request and no
        // ETag sidecar is kept. The last argument is the bare hex digest that the downloaded bytes
        // must hash to.
        int status = common_download_file_single_online(registry_api_root() + repo + "/blobs/" + digest, local, opts,
                                                        true, "", "", digest.substr(7));
        // Failures arrive as -1 or as the status of a failed HEAD request, such as 404; 304 means
        // a present copy was kept.
        if (status < 200 || status > 399) throw std::runtime_error("Failed to download Docker Model");
        if (status == 304) {
            DL_INF3("%s: Using cached Docker Model: %s\n", fn, local.c_str());
        } else {
            DL_INF3("%s: Downloaded Docker Model to: %s\n", fn, local.c_str());
        }
        return local;
    } catch (const std::exception& e) {
        DL_ERR("%s: Docker Model download failed: %s\n", fn, e.what());
        throw;
    }
}
