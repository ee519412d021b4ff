// Single-file downloads with lock, ETag revalidation, resume and content
// checks; the hub download plan and the parallel task runner.
#include "download.h"

#include "common-fs.h"
#include "common.h"
#include "download-log.h"
#include "hf-cache.h"
#include "http.h"
#include "ovra-platform.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

// The paths of this file are UTF-8 strings; every file operation takes them
// through here.
static fs::path native(const std::string& utf8) { return fs_path_from_utf8(utf8); }

// ---- ETag sidecars and digests ----

std::string read_etag(const std::string& file) {
    const std::string sidecar = file + ".etag";
    if (ovra_plat_path_kind(sidecar.c_str()) != OVRA_PLAT_PATH_REGULAR) return "";
    std::string line;
    if (!fs_read_first_line(native(sidecar), line)) {
        DL_ERR("%s: could not open .etag file for reading: %s\n", "read_etag", sidecar.c_str());
        return "";
    }
    return line;
}

void write_etag(const std::string& file, const std::string& etag) {
    const std::string sidecar = file + ".etag";
    fs_write_file_atomic(native(sidecar), etag);
    DL_DBG("%s: file etag saved: %s\n", "write_etag", sidecar.c_str());
}

std::string common_sha256_file(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(fs_open_file(native(path), "rb"), std::fclose);
    if (!in) return "";
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
    std::vector<char> buf(1 << 16);
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0;) {
        if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return "";
    }
    if (std::ferror(in.get())) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return "";
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Blobs of the hub cache are named by their content id: a sha256 (64
// digits) or a git object id (40); either is checked before the blob is placed.
static std::string id_from_blob_path(const std::string& path) {
    const fs::path p = native(path);
    std::string name = fs_path_to_utf8(p.filename());
    if (p.parent_path().filename() != "blobs" || !is_valid_oid(name)) return "";
    for (char& c : name) {
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    }
    return name;
}

// ---- requests that follow redirects themselves ----

namespace {

constexpr int max_redirects = 10;

// Every request starts at the URL the caller asked for: hubs redirect to
// short-lived signed links that refuse a second use, so a retry (or the
// download after the HEAD request) asks the origin for a fresh one.
struct dl_session {
    std::string origin;            // the URL the caller asked for
    httplib::Headers headers;      // caller headers, user agent, authorization
    std::string head_etag;         // the version HEAD named, and its length (0: unknown)
    std::string head_modified;     // HEAD's Last-Modified
    uint64_t head_total = 0;
};

bool weak_etag(const std::string& etag) { return etag.rfind("W/", 0) == 0; }

// The validators of the bytes a partial file holds: a resume is asked for
// only when one of them can tell the rest of the same version from another.
struct dl_version {
    std::string etag;
    std::string modified;  // Last-Modified
    bool known() const { return !etag.empty() || !modified.empty(); }
    // A weak ETag alone cannot check the rest: it may stay while the bytes change.
    bool can_resume() const { return (!etag.empty() && !weak_etag(etag)) || !modified.empty(); }
};

// What a partial file's sidecar records of the bytes it holds: the
// validators of the answer they came from and the length being written,
// one a line. A later run resumes the file with these, never with its own
// HEAD's. A sidecar of one line names the ETag alone.
struct partial_record {
    std::string etag, modified;
    uint64_t total = 0;
    bool empty() const { return etag.empty() && modified.empty(); }
    std::string text() const { return etag + "\n" + modified + "\n" + std::to_string(total); }
};

// Two answers are of different versions when their ETags (compared weakly,
// as a weak one may stand for either) or, without ETags, their
// Last-Modified dates differ; without either nothing says they differ.
bool versions_differ(const std::string& etag_a, const std::string& modified_a, const std::string& etag_b,
                     const std::string& modified_b) {
    if (!etag_a.empty() && !etag_b.empty()) {
        return etag_a.substr(weak_etag(etag_a) ? 2 : 0) != etag_b.substr(weak_etag(etag_b) ? 2 : 0);
    }
    if (!modified_a.empty() && !modified_b.empty()) return modified_a != modified_b;
    return false;
}

bool iequals(const std::string& a, const std::string& b) {
    return !httplib::detail::ci()(a, b) && !httplib::detail::ci()(b, a);
}

// Credentials belong to the origin they were given for: a redirect to another
// host, port or scheme, or plain http to a remote host, gets none.
httplib::Headers headers_for(const dl_session& s, const common_http_redirects& hops, const common_url& target) {
    httplib::Headers out;
    const bool keep_auth = hops.may_authorize(target);
    for (const auto& h : s.headers) {
        if (!keep_auth && iequals(h.first, "Authorization")) continue;
        out.insert(h);
    }
    return out;
}

// Without an answer, `why` says what went wrong.
std::optional<httplib::Response> head_follow(const dl_session& s, std::string& why) {
    common_http_redirects hops(s.origin, max_redirects);
    for (;;) {
        common_http_client_pair pair = common_http_client(hops.url());
        auto res = pair.client->Head(pair.url.path, headers_for(s, hops, pair.url));
        if (!res) {
            why = common_http_error_text(res.error());
            return std::nullopt;
        }
        if (common_http_is_redirect(*res)) {
            if (hops.follow(res->get_header_value("Location"))) continue;
            DL_ERR("%s: too many redirects for %s\n", "head_follow", common_url_mask_text(hops.url()).c_str());
            why = "too many redirects";
            return std::nullopt;
        }
        return *res;
    }
}

bool parse_u64(const std::string& text, uint64_t& out, std::string& err) {
    try {
        size_t used = 0;
        if (text.empty() || text[0] == '-') throw std::invalid_argument("stoull");
        out = std::stoull(text, &used);
        if (used != text.size()) throw std::invalid_argument("stoull");
        return true;
    } catch (const std::exception& e) {
        err = e.what();
        return false;
    }
}

std::string read_sidecar_text(const std::string& file) {
    const std::string sidecar = file + ".etag";
    std::string text;
    if (ovra_plat_path_kind(sidecar.c_str()) != OVRA_PLAT_PATH_REGULAR) return "";
    if (!fs_read_file(native(sidecar), text)) {
        DL_ERR("%s: could not open .etag file for reading: %s\n", "read_etag", sidecar.c_str());
        return "";
    }
    return text;
}

partial_record parse_partial_record(const std::string& text) {
    partial_record r;
    const size_t a = text.find('\n');
    r.etag = text.substr(0, a);
    if (a == std::string::npos) return r;
    const size_t b = text.find('\n', a + 1);
    r.modified = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    std::string err;
    if (b != std::string::npos && !parse_u64(text.substr(b + 1), r.total, err)) r.total = 0;
    return r;
}

// Why a partial file left by an earlier run is not of the version HEAD
// names, as far as its record tells; nullptr when it may be resumed. A
// strong ETag decides alone; a weak one needs the same date besides, since
// it may stay while the bytes change; without an ETag the date decides.
const char* partial_mismatch(const partial_record& r, const std::string& etag, const std::string& modified,
                             uint64_t total) {
    if (r.empty() || (r.etag.empty() && !etag.empty())) {
        return etag.empty() ? "no server etag to match the partial file" : "partial file does not match the server etag";
    }
    if (!r.etag.empty()) {
        if (etag.empty()) return "no server etag to match the partial file";
        if (r.etag != etag) return "partial file does not match the server etag";
        if (weak_etag(r.etag) && r.modified.empty()) return "the partial file's only validator is a weak etag";
    }
    if ((r.etag.empty() || weak_etag(r.etag)) && r.modified != modified) {
        return "partial file does not match the server's Last-Modified date";
    }
    if (r.total != 0 && total != 0 && r.total != total) return "partial file is of another length than the server's";
    return nullptr;
}

uint64_t file_size_or_zero(const std::string& path) {
    const int64_t n = fs_file_size(native(path));
    return n < 0 ? 0 : uint64_t(n);
}

// A write that failed because the volume (or the user's quota) is full. A
// file-size limit (EFBIG) is not: no free space would lift it.
bool is_no_space(int err) {
#ifdef EDQUOT
    if (err == EDQUOT) return true;
#endif
    return err == ENOSPC;
}

// How one transfer ended, beyond success or failure.
struct pull_outcome {
    bool no_space = false;  // the disk is full: another attempt meets the same disk
    bool final = false;     // another attempt would fail the same way (a file-size limit)
    dl_version version;     // the validators of the answer whose bytes were written
};

struct file_closer {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

// The parts of a "bytes FIRST-LAST/TOTAL" Content-Range; `total` stays 0 for "*".
bool parse_content_range(const std::string& cr, uint64_t& first, uint64_t& total) {
    std::string err;
    const size_t sp = cr.find(' '), dash = cr.find('-'), slash = cr.find('/');
    if (cr.rfind("bytes ", 0) != 0 || dash == std::string::npos || slash == std::string::npos || slash < dash ||
        !parse_u64(cr.substr(sp + 1, dash - sp - 1), first, err)) {
        return false;
    }
    total = 0;
    const std::string t = cr.substr(slash + 1);
    return t == "*" || parse_u64(t, total, err);
}

}  // namespace

// `partial` names the version the partial file holds: a resume asks for the
// rest of that version only (If-Range), and an answer of another version, or
// of another length, starts the file again, so a file is never spliced from
// two versions. `sidecar` holds what the partial file's record says (nullptr
// for a file named by its content, which has none): a transfer from byte 0
// records its answer's validators and length before its first byte is written.
static bool common_pull_file(const dl_session& s, const std::string& local, bool resume, const dl_version& partial,
                             std::string* sidecar, common_download_progress& progress, common_download_callback* cb,
                             pull_outcome& outcome) {
    outcome = pull_outcome();
    std::unique_ptr<FILE, file_closer> out(fs_open_file(native(local), "ab"));
    if (!out) {
        // A file that cannot be created for want of an inode, or over a quota,
        // meets a full disk as surely as a write does.
        const int err = errno;
        outcome.no_space = is_no_space(err);
        DL_ERR("%s: error opening local file for writing: %s: %s\n", "common_pull_file", local.c_str(),
               std::strerror(err));
        return false;
    }
    const std::string& etag = partial.etag;
    common_http_redirects hops(s.origin, max_redirects);
    for (;;) {
        common_http_client_pair pair = common_http_client(hops.url());
        httplib::Headers headers = headers_for(s, hops, pair.url);
        uint64_t offset = progress.downloaded;
        const uint64_t expected = progress.total;  // of the version the partial file holds; 0: unknown
        if (resume && offset != 0) {
            headers.emplace("Range", "bytes=" + std::to_string(offset) + "-");
            // A weak ETag may not stand in If-Range, a date may; the answer is checked below all the same.
            if (!etag.empty() && !weak_etag(etag)) {
                headers.emplace("If-Range", etag);
            } else if (!partial.modified.empty()) {
                headers.emplace("If-Range", partial.modified);
            }
        }
        std::string location, why;
        bool write_failed = false;
        uint64_t since_report = 0;
        auto drop = [&](const std::string& reason) {
            why = reason;
            out.reset();
            fs_remove_file(native(local));
            return false;
        };
        auto res = pair.client->Get(
            pair.url.path, headers,
            [&](const httplib::Response& r) {
                if (common_http_is_redirect(r)) {
                    location = r.get_header_value("Location");
                    return false;
                }
                const std::string answer_etag = r.get_header_value("ETag");
                const std::string answer_modified = r.get_header_value("Last-Modified");
                if (offset != 0 && r.status == 200) {
                    // The whole file (the server's version changed, or it
                    // ignores ranges): it is written again from its first byte.
                    DL_WRN("%s: the server sent the whole file in answer to a resume from byte %llu; "
                           "starting again from byte 0\n", "common_pull_file", static_cast<unsigned long long>(offset));
                    out.reset(fs_open_file(native(local), "wb"));
                    if (!out) {
                        why = std::string("the partial file could not be started again: ") + ovra_plat_last_error_text();
                        return false;
                    }
                    offset = 0;
                    progress.downloaded = 0;
                    progress.total = 0;
                } else if (offset != 0 && r.status != 206) {
                    DL_WRN("%s: server did not respond with 206 Partial Content for a resume request. Status: %d\n",
                           "common_pull_file", r.status);
                    if (r.status == 416) return drop("the server refused the resume from byte " + std::to_string(offset) + " (status 416)");
                    why = "status " + std::to_string(r.status) + " in answer to a resume";
                    return false;
                }
                if (offset != 0) {
                    // The rest must be of the partial file's version, as far
                    // as its validators tell: its ETag, and its date unless
                    // the ETag is strong (a weak one may stay while the bytes change).
                    const bool tag_differs =
                        !etag.empty() && !answer_etag.empty() && versions_differ(answer_etag, "", etag, "");
                    const bool by_tag = tag_differs || (!etag.empty() && !weak_etag(etag)) || partial.modified.empty();
                    const bool other = tag_differs || (!by_tag && answer_modified != partial.modified);
                    if (other) {
                        const std::string was = by_tag ? "ETag " + etag : "Last-Modified " + partial.modified;
                        const std::string is = by_tag ? "ETag " + answer_etag
                                                             : "Last-Modified " +
                                                                   (answer_modified.empty() ? "(none)" : answer_modified);
                        DL_WRN("%s: the rest of the file is of another version (%s, the partial file holds %s); "
                               "discarding the partial file\n", "common_pull_file", is.c_str(), was.c_str());
                        return drop("the file changed on the server during the resume");
                    }
                    // Appending is sound only when the answer starts at our
                    // offset and is of a file of the length being written.
                    const std::string cr = r.get_header_value("Content-Range");
                    uint64_t start = 0, whole = 0;
                    if (!parse_content_range(cr, start, whole) || start != offset) {
                        DL_WRN("%s: partial answer does not start at byte %llu (Content-Range: %s), restarting\n",
                               "common_pull_file", static_cast<unsigned long long>(offset), cr.c_str());
                        return drop("the partial answer does not start at byte " + std::to_string(offset) +
                                    " (Content-Range: " + cr + ")");
                    }
                    if (whole != 0 && expected != 0 && whole != expected) {
                        DL_WRN("%s: the partial answer is of a file of %llu bytes, not of the %llu being written; "
                               "discarding the partial file\n", "common_pull_file",
                               static_cast<unsigned long long>(whole), static_cast<unsigned long long>(expected));
                        return drop("the file changed on the server during the resume (Content-Range: " + cr + ")");
                    }
                    if (progress.total == 0) progress.total = whole;
                }
                if (offset == 0 && r.status != 200) {
                    DL_WRN("%s: download received non-successful status code: %d\n", "common_pull_file", r.status);
                    why = "status " + std::to_string(r.status);
                    return false;
                }
                if (offset != 0) {
                    outcome.version = partial;
                    // The rest of the partial file's version: its length stands.
                    if (progress.total == 0 && r.has_header("Content-Length")) {
                        uint64_t len = 0;
                        std::string err;
                        if (parse_u64(r.get_header_value("Content-Length"), len, err)) progress.total = len + offset;
                    }
                    return true;
                }
                // The length to expect is that of the version being written:
                // HEAD's, unless something says this answer is of another
                // version (another ETag, or another date), else this answer's
                // own. A body that announces a length other than HEAD's, or
                // none (it ends where the connection closes), is held to
                // HEAD's then, so that neither a cut connection nor a short
                // answer is taken for the whole file.
                if (s.head_total != 0 && !versions_differ(answer_etag, answer_modified, s.head_etag, s.head_modified)) {
                    progress.total = s.head_total;
                } else {
                    progress.total = 0;
                    if (r.has_header("Content-Length")) {
                        uint64_t len = 0;
                        std::string err;
                        if (parse_u64(r.get_header_value("Content-Length"), len, err)) {
                            progress.total = len;
                        } else {
                            DL_WRN("%s: invalid Content-Length header: %s\n", "common_pull_file", err.c_str());
                        }
                    }
                }
                outcome.version = {answer_etag, answer_modified};
                // The record names these bytes before the first of them is
                // written, so that a resume, in this run or a later one, asks
                // for the rest of their own version; without a validator
                // there is nothing to record and a record of others goes.
                partial_record rec{answer_etag, answer_modified, progress.total};
                const std::string text = rec.empty() ? "" : rec.text();
                if (sidecar && text != *sidecar) {
                    if (text.empty() && !fs_remove_file(native(local + ".etag"))) {
                        why = "unable to delete file: " + local + ".etag: " + ovra_plat_last_error_text();
                        return false;
                    }
                    try {
                        if (!text.empty()) fs_write_file_atomic(native(local + ".etag"), text);
                    } catch (const fs_write_error& e) {
                        why = std::string(e.what()) + ": " + e.reason;
                        return false;
                    }
                    *sidecar = text;
                }
                return true;
            },
            [&](const char* data, size_t len) {
                // A body longer than announced is stopped at the announced length.
                // Nothing tells which of its bytes are right: the file is dropped and not asked for again.
                if (progress.total != 0 && len > progress.total - std::min(progress.downloaded, progress.total)) {
                    outcome.final = true;
                    return drop("the server sent more than the " + std::to_string(progress.total) +
                                " bytes it announced");
                }
                if (std::fwrite(data, 1, len, out.get()) != len) {
                    const int err = errno;
                    outcome.no_space = is_no_space(err);
                    outcome.final = err == EFBIG;
                    DL_ERR("%s: error writing to file: %s: %s\n", "common_pull_file", local.c_str(), std::strerror(err));
                    write_failed = true;
                    return false;
                }
                progress.downloaded += len;
                since_report += len;
                if (since_report < progress.total / 1000 && progress.downloaded != progress.total) return true;
                if (cb) {
                    cb->update(progress);
                    if (cb->is_cancelled() && (progress.total == 0 || progress.downloaded != progress.total)) {
                        why = "cancelled";
                        return false;
                    }
                }
                since_report = 0;
                return true;
            });
        if (!location.empty()) {
            if (hops.follow(location)) continue;
            DL_ERR("%s: too many redirects for %s\n", "common_pull_file", common_url_mask_text(hops.url()).c_str());
            return false;
        }
        if (!res || write_failed) {
            const int status = res ? res->status : -1;
            const std::string text = write_failed ? "the file could not be written"
                                     : !why.empty() ? why
                                                    : common_http_error_text(res.error());
            DL_ERR("%s: download failed: %s (status: %d)\n", "common_pull_file", text.c_str(), status);
            return false;
        }
        if (!out) return false;  // the partial file was dropped by the response check
        const bool flushed = std::fflush(out.get()) == 0 && !std::ferror(out.get());
        const int flush_err = errno;
        if (std::fclose(out.release()) != 0 || !flushed) {
            const int err = flushed ? errno : flush_err;
            outcome.no_space = is_no_space(err);
            outcome.final = err == EFBIG;
            DL_ERR("%s: error closing file: %s: %s\n", "common_pull_file", local.c_str(), std::strerror(err));
            return false;
        }
        // A body cut short of its announced length is not a complete file.
        uint64_t have = file_size_or_zero(local);
        if (progress.total != 0 && have != progress.total) {
            DL_ERR("%s: incomplete download: %llu of %llu bytes\n", "common_pull_file",
                   static_cast<unsigned long long>(have), static_cast<unsigned long long>(progress.total));
            if (have > progress.total) fs_remove_file(native(local));
            return false;
        }
        return true;
    }
}

static bool exists_checked(const std::string& path) {
    return !path.empty() && fs_exists(native(path));  // errors other than absence propagate
}

static bool remove_file(const std::string& path) {
    if (!fs_remove_file(native(path))) {
        DL_ERR("%s: unable to delete file: %s\n", "common_download_file_single_online", path.c_str());
        return false;
    }
    return true;
}

int common_download_file_single_online(const std::string& url, const std::string& path,
                                       const common_download_opts& opts, bool trust_existing,
                                       const std::string& lock_path, const std::string& alt_path,
                                       const std::string& expected_sha256_in) {
    static const char* fn = "common_download_file_single_online";
    const std::string partial = path + ".downloadInProgress";
    const std::string shown_url = common_url_mask_text(url);
    common_download_callback* cb = opts.callback;
    common_download_progress progress;
    progress.url = shown_url;
    if (cb) cb->start(progress);
    common_file_lock lock(lock_path.empty() ? path + ".lock" : lock_path);
    auto finish = [&](int code) {
        lock.unlock();
        if (cb) cb->done(progress, code >= 200 && code <= 399);
        return code;
    };
    auto present = [&]() { return exists_checked(path) || exists_checked(alt_path); };

    if (trust_existing && present()) {
        DL_DBG("%s: using cached file: %s\n", fn, path.c_str());
        return finish(304);
    }
    bool notified = false;
    auto should_continue = [&]() {
        if (!notified) {
            notified = true;
            std::string name = shown_url.substr(shown_url.rfind('/') + 1);
            name = name.substr(0, name.find('?'));
            DL_INF3("%s: file '%s' is being downloaded by another process, waiting...\n", "operator ()",
                    name.c_str());
        }
        return !(cb && cb->is_cancelled());
    };
    if (!lock.acquire(should_continue)) {
        // A cache this process cannot write (read-only, or another account's)
        // cannot be changed by it either: a present copy is used as it is.
        const bool cancelled = cb && cb->is_cancelled();
        if (!cancelled && present()) {
            DL_WRN("%s: the cache cannot be locked (%s); using the cached file as it is: %s\n", fn,
                   lock.error.c_str(), path.c_str());
            return finish(304);
        }
        if (!cancelled) DL_ERR("%s: the cache cannot be locked for %s: %s\n", fn, path.c_str(), lock.error.c_str());
        lock.unlock();
        if (cb) cb->done(progress, false);
        return -1;
    }
    if (trust_existing && present()) {
        DL_DBG("%s: using cached file: %s\n", fn, path.c_str());
        return finish(304);
    }
    // Sidecars are written under this lock: a temporary of one is what a
    // killed run left.
    if (!trust_existing) {
        for (const std::string& sidecar : {path + ".etag", partial + ".etag"}) {
            for (const fs::path& p : fs_remove_write_leftovers(native(sidecar))) {
                DL_DBG("%s: removed a sidecar left unfinished: %s\n", fn, fs_path_to_utf8(p).c_str());
            }
        }
    }

    dl_session s;
    s.origin = url;
    const common_url origin = common_parse_url(url);
    common_http_client(url);  // scheme and host errors surface before any request
    bool has_agent = false;
    for (const auto& h : opts.headers) {
        if (iequals(h.first, "User-Agent")) has_agent = true;
        s.headers.insert(h);
    }
    if (!has_agent) s.headers.emplace("User-Agent", common_http_user_agent());
    s.headers.emplace("Accept-Encoding", "identity");  // byte ranges refer to the stored bytes
    if (!opts.bearer_token.empty()) {
        if (common_http_may_send_credentials(origin)) {
            s.headers.emplace("Authorization", "Bearer " + opts.bearer_token);
        } else {
            DL_WRN("%s: not sending the access token over plain http to %s\n", fn, origin.host.c_str());
        }
    }

    const bool was_present = present();
    const bool target_present = exists_checked(path);
    std::string previous_etag;
    if (target_present) {
        if (!trust_existing) previous_etag = read_etag(path);
    } else {
        DL_DBG("%s: no previous model file found %s\n", fn, path.c_str());
    }

    std::string head_error;
    std::optional<httplib::Response> head = head_follow(s, head_error);
    if (!head || head->status < 200 || head->status > 299) {
        int status = head ? head->status : -1;
        // Without a copy to fall back on this ends the download: its reason
        // belongs at the level the user sees.
        if (!head && !was_present) DL_WRN("%s: no answer from %s: %s\n", fn, shown_url.c_str(), head_error.c_str());
        DL_INF("%s: HEAD failed, status: %d\n", fn, status);
        if (was_present) {
            DL_INF("%s: using cached file (HEAD failed): %s\n", fn, path.c_str());
            return finish(304);
        }
        return finish(status);
    }
    const std::string etag = head->get_header_value("ETag");
    if (head->has_header("Content-Length")) {
        std::string err;
        if (!parse_u64(head->get_header_value("Content-Length"), progress.total, err)) {
            DL_WRN("%s: invalid Content-Length in HEAD response: %s\n", fn, err.c_str());
            progress.total = 0;
        }
    }
    const bool ranges = head->has_header("Accept-Ranges") && head->get_header_value("Accept-Ranges") != "none";
    s.head_etag = etag;
    s.head_modified = head->get_header_value("Last-Modified");
    s.head_total = progress.total;

    if (was_present) {
        if (etag.empty()) {
            DL_DBG("%s: using cached file (no server etag): %s\n", fn, path.c_str());
            return finish(304);
        }
        if (!previous_etag.empty() && previous_etag == etag) {
            DL_DBG("%s: using cached file (same etag): %s\n", fn, path.c_str());
            return finish(304);
        }
        // The present copy stays until its successor is complete and checked.
    }

    // The newer version is written beside the present copy, which stays until
    // its successor is complete. When the disk cannot hold both, the run goes on
    // with the present copy and says how much space the newer one needs; a
    // partial file that cannot be completed is dropped, so that it does not
    // keep the disk full for every later run.
    auto drop_partial = [&]() {
        fs_remove_file(native(partial));
        if (!trust_existing) fs_remove_file(native(partial + ".etag"));
    };
    auto short_of_space = [&](uint64_t needed, bool say = true) {
        uint64_t free_bytes = 0;
        const bool known = fs_free_space(native(path).parent_path(), free_bytes);
        const std::string free_text = known ? std::to_string(free_bytes) : std::string("an unknown number of");
        if (!say) {
            // the cause is said already
        } else if (needed != 0) {
            DL_ERR("%s: not enough disk space for %s: %llu bytes needed, %s bytes free\n", fn, path.c_str(),
                   static_cast<unsigned long long>(needed), free_text.c_str());
        } else {
            DL_ERR("%s: the disk is full; not enough space for %s (%s bytes free)\n", fn, path.c_str(),
                   free_text.c_str());
        }
        if (target_present && exists_checked(path)) {
            DL_WRN("%s: using the cached copy, out of date, until the disk has room for the newer version: %s\n",
                   fn, path.c_str());
            return finish(304);
        }
        if (!opts.cached_copy.empty() && exists_checked(opts.cached_copy)) {
            DL_WRN("%s: using the cached copy, out of date, until the disk has room for the newer version: %s\n",
                   fn, opts.cached_copy.c_str());
            return finish(304);
        }
        return finish(-1);
    };
    // A folder that cannot be made is said once, with its cause; the file
    // then cannot be written at all, as on a full disk.
    const fs::path folder = native(path).parent_path();
    if (!folder.empty() && !fs_make_dirs(folder)) {
        const std::string why = ovra_plat_last_error_text();
        DL_ERR("%s: cannot create folder %s: %s\n", fn, fs_path_to_utf8(folder).c_str(), why.c_str());
        return short_of_space(0, false);
    }
    // What becomes of a partial file is settled before the space is counted:
    // the bytes of one that is discarded are free for its successor.
    // A partial file an earlier run left is resumed by its own record.
    std::string sidecar_text = trust_existing ? "" : read_sidecar_text(partial);
    const partial_record held = parse_partial_record(sidecar_text);
    bool kept = false;
    if (exists_checked(partial)) {
        const char* stale = nullptr;
        if (!ranges) {
            stale = "the server does not resume transfers";
        } else if (!trust_existing) {
            stale = partial_mismatch(held, etag, s.head_modified, progress.total);
        }
        if (stale) {
            DL_WRN("%s: %s, discarding it: %s\n", fn, stale, partial.c_str());
            if (!remove_file(partial)) return finish(-1);
        }
        kept = !stale;
    }
    if (progress.total != 0) {
        const uint64_t have = exists_checked(partial) ? file_size_or_zero(partial) : 0;
        const uint64_t needed = progress.total > have ? progress.total - have : 0;
        uint64_t free_bytes = 0;
        if (needed != 0 && fs_free_space(native(path).parent_path(), free_bytes) && free_bytes < needed) {
            if (target_present) drop_partial();
            return short_of_space(needed);
        }
    }

    // A new partial file is recorded with HEAD's validators before its first
    // transfer (the answer's own replace them when they differ). A sidecar
    // that already says this stays as it is: a full or read-only disk cannot
    // take even a small rewrite.
    const partial_record fresh{etag, s.head_modified, progress.total};
    if (!trust_existing && !kept && fresh.empty() && !sidecar_text.empty()) {
        if (!remove_file(partial + ".etag")) return finish(-1);
        sidecar_text.clear();
    } else if (!trust_existing && !kept && !fresh.empty() && sidecar_text != fresh.text()) {
        try {
            fs_write_file_atomic(native(partial + ".etag"), fresh.text());
            DL_DBG("%s: file etag saved: %s\n", "write_etag", (partial + ".etag").c_str());
            sidecar_text = fresh.text();
        } catch (const fs_write_error& e) {
            DL_ERR("%s: %s: %s\n", fn, e.what(), e.reason.c_str());
            if (!target_present) throw;
            DL_WRN("%s: using the cached copy, out of date: %s\n", fn, path.c_str());
            return finish(304);
        }
    }

    const std::string blob_id = expected_sha256_in.empty() ? id_from_blob_path(path) : "";
    const std::string expected_sha256 = !expected_sha256_in.empty() ? expected_sha256_in
                                        : blob_id.size() == 64    ? blob_id
                                                                  : "";
    const std::string expected_git_id = blob_id.size() == 40 ? blob_id : "";

    if (cb) {
        progress.downloaded = ranges && exists_checked(partial) ? file_size_or_zero(partial) : 0;
        cb->update(progress);
    }

    // A refresh that fails fails the task; the present copy stays in the cache (with its own ETag, so the next
    // run asks again) rather than being deleted before its successor is complete.
    auto failed = [&]() {
        if (target_present && exists_checked(path)) {
            DL_WRN("%s: the newer version could not be downloaded; the cached copy stays, out of date: %s\n", fn,
                   path.c_str());
        }
        return finish(-1);
    };

    std::string answer_etag = etag;
    // The version of the bytes in the partial file. A content-named file is
    // checked against its name once whole; its resume carries HEAD's strong
    // ETag, so that a file changed since the cut is sent whole. Any other
    // needs a validator to check the rest by (its record's, for a partial
    // file an earlier run left), else it is fetched from its start.
    auto strong = [](const std::string& t) { return weak_etag(t) ? std::string() : t; };
    dl_version partial_version;
    if (trust_existing) {
        partial_version.etag = strong(etag);
    } else if (kept) {
        partial_version = {held.etag, held.modified};
        if (held.total != 0) progress.total = held.total;
    } else {
        partial_version = {etag, s.head_modified};
    }
    int wait = 2;
    int attempts = 0;  // transfers made: a failure after the loop says how many
    for (int attempt = 0; attempt < 3; attempt++) {
        if (cb && cb->is_cancelled()) break;
        if (attempt > 0) {
            DL_WRN("%s: retrying after %d seconds...\n", fn, wait);
            std::this_thread::sleep_for(std::chrono::seconds(wait));
            wait *= 2;
        }
        uint64_t offset = 0;
        const bool resumable = ranges && (trust_existing || partial_version.can_resume());
        if (exists_checked(partial)) {
            if (resumable) {
                offset = file_size_or_zero(partial);
            } else if (!remove_file(partial)) {
                break;
            }
        }
        progress.downloaded = offset;
        DL_DBG("%s: downloading from %s to %s (etag:%s)...\n", fn, shown_url.c_str(), partial.c_str(), etag.c_str());
        pull_outcome outcome;
        attempts = attempt + 1;
        const bool pulled = common_pull_file(s, partial, resumable, partial_version,
                                             trust_existing ? nullptr : &sidecar_text, progress, cb, outcome);
        if (outcome.version.known()) {
            partial_version = trust_existing ? dl_version{strong(outcome.version.etag), ""} : outcome.version;
        }
        if (!pulled) {
            if (outcome.no_space) {  // another attempt would meet the same full disk
                drop_partial();
                return short_of_space(progress.total);
            }
            if (outcome.final) {
                drop_partial();
                return failed();
            }
            continue;
        }
        // The answer may be of a newer version than HEAD named (a whole file
        // sent in answer to a resume): the sidecar names the bytes written.
        if (!outcome.version.etag.empty()) answer_etag = outcome.version.etag;
        if (!expected_sha256.empty()) {
            std::string got = common_sha256_file(partial);
            if (got != expected_sha256) {
                DL_ERR("%s: sha256 mismatch for %s: expected %s, got %s\n", fn, path.c_str(),
                       expected_sha256.c_str(), got.c_str());
                // The server's bytes are wrong, not cut short: fetching them again would not help.
                remove_file(partial);
                if (!trust_existing) fs_remove_file(native(partial + ".etag"));
                return failed();
            }
        }
        if (!expected_git_id.empty()) {
            const std::string got = git_blob_id(native(partial));
            if (got != expected_git_id) {
                DL_ERR("%s: git id mismatch for %s: expected %s, got %s\n", fn, path.c_str(),
                       expected_git_id.c_str(), got.c_str());
                remove_file(partial);
                return failed();
            }
        }
        // Synced here first, so that a failure names its call; the rename's
        // own sync then has nothing left to write.
        if (!ovra_plat_sync_file(partial.c_str())) {
            DL_ERR("%s: unable to sync file: %s: %s\n", fn, partial.c_str(), ovra_plat_last_error_text());
            break;
        }
        // The old copy's ETag goes before the rename: a kill after the rename
        // must not leave the new bytes filed under it.
        if (!trust_existing && !fs_remove_file(native(path + ".etag"))) {
            DL_ERR("%s: unable to delete file: %s: %s\n", fn, (path + ".etag").c_str(), ovra_plat_last_error_text());
            break;
        }
        if (!fs_rename_file_durable(native(partial), native(path))) {
            DL_ERR("%s: unable to rename file: %s to %s: %s\n", fn, partial.c_str(), path.c_str(),
                   ovra_plat_last_error_text());
            break;
        }
        if (!trust_existing) fs_remove_file(native(partial + ".etag"));
        if (!answer_etag.empty() && !trust_existing) {
            try {
                write_etag(path, answer_etag);
            } catch (const fs_write_error& e) {
                // The file is in place; without its sidecar (the old one
                // names the old version) the next run only downloads it again.
                fs_remove_file(native(path + ".etag"));
                DL_WRN("%s: %s: %s; the file's version is checked again next time\n", fn, e.what(), e.reason.c_str());
            }
        } else if (target_present && !trust_existing) {
            fs_remove_file(native(path + ".etag"));  // the old copy's ETag no longer describes the file
        }
        return finish(head->status);
    }
    DL_ERR("%s: download failed after %d attempt%s\n", fn, attempts, attempts == 1 ? "" : "s");
    return failed();
}

int common_download_file_single(const std::string& url, const std::string& path, const common_download_opts& opts,
                                bool trust_existing, const std::string& lock_path, const std::string& alt_path) {
    if (opts.offline) {
        if (!exists_checked(path)) {
            DL_ERR("%s: required file is not available in cache (offline mode): %s\n", "common_download_file_single",
                   path.c_str());
            return -1;
        }
        DL_DBG("%s: using cached file (offline mode): %s\n", "common_download_file_single", path.c_str());
        if (opts.callback) {
            common_download_progress p;
            p.url = common_url_mask_text(url);
            p.cached = true;
            opts.callback->start(p);
            opts.callback->done(p, true);
        }
        return 304;
    }
    ProgressBar bar(opts.callback);
    common_download_opts o = opts;
    o.callback = &bar;
    return common_download_file_single_online(url, path, o, trust_existing, lock_path, alt_path);
}

void common_download_tasks_run(const std::vector<common_download_task>& tasks) {
    std::vector<int> codes(tasks.size(), -1);
    std::vector<std::exception_ptr> errors(tasks.size());
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            const common_download_task& t = tasks[i];
            try {
                codes[i] = common_download_file_single(t.url, t.path, t.opts, t.trust_existing, t.lock_path,
                                                       t.alt_path);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    size_t n = std::min(tasks.size(), common_download_max_parallel);
    std::string unstarted;  // why a thread could not be started
    pool.reserve(n);
    for (size_t i = 0; i < n; i++) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error& e) {
            // The tasks not yet taken are not started; those running end first.
            unstarted = e.code().message();
            next.store(tasks.size());
            break;
        }
    }
    for (std::thread& t : pool) t.join();
    if (!unstarted.empty()) throw std::runtime_error("a download thread cannot be started: " + unstarted);
    for (size_t i = 0; i < tasks.size(); i++) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        if (codes[i] < 200 || codes[i] > 399) {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%d", codes[i]);
            throw std::runtime_error("Download '" + common_url_mask_text(tasks[i].url) +
                                     "' failed with status code: " + buf);
        }
    }
}

// ---- hub plan ----

common_hf_repo_ref common_hf_repo_parse(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t c; (c = text.find(':', start)) != std::string::npos; start = c + 1) pieces.push_back(text.substr(start, c - start));
    pieces.push_back(text.substr(start));
    common_hf_repo_ref ref;
    ref.tag = pieces.size() >= 2 ? pieces.back() : "";
    const std::string& repo = pieces[0];
    size_t slash = repo.find('/');
    if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos) {
        throw std::invalid_argument("error: invalid HF repo format, expected <user>/<model>[:quant]\n");
    }
    ref.repo = repo;
    return ref;
}

static void print_available(const std::vector<common_hf_file>& files) {
    DL_INF3("Available OKTO files:\n");
    for (const common_hf_file& f : files) {
        if (f.path.size() >= 5 && f.path.compare(f.path.size() - 5, 5, ".okto") == 0) DL_INF3(" - %s\n", f.path.c_str());
    }
}

common_hf_plan common_download_get_hf_plan(const common_params_model& model, const common_download_opts& opts) {
    static const char* fn = "common_download_get_hf_plan";
    common_hf_plan plan;
    common_hf_repo_ref ref = common_hf_repo_parse(model.hf_repo);
    auto failed = [](const std::string& why) {
        common_hf_plan none;
        none.error = why;
        return none;
    };
    std::vector<common_hf_file> files;
    if (!opts.offline) {
        files = get_repo_files(ref.repo, opts.bearer_token, opts.commit, &plan.error);
        plan.listed = files;
    }
    if (files.empty()) files = get_cached_files(ref.repo);
    if (files.empty()) {
        // Online the hub's answer has been reported already.
        if (opts.offline) {
            plan.error = "no cached snapshot of " + ref.repo + " in " +
                         fs_path_to_utf8(get_repo_cache_path(ref.repo)) + " (offline mode)";
            DL_ERR("%s: %s\n", fn, plan.error.c_str());
        } else if (plan.error.empty()) {
            plan.error = "the hub lists no file of " + ref.repo;
        }
        return plan;
    }
    plan.error.clear();  // the cached snapshot stands in for a listing that failed
    for (const common_hf_file& f : files) {
        if (f.path == "preset.ini") {
            plan.preset = f;
            return plan;
        }
    }
    bool any_drafter = opts.download_mtp || opts.download_dflash || opts.download_eagle3 || opts.download_dspark;
    common_hf_file primary;
    if (!model.hf_file.empty()) {
        for (const common_hf_file& f : files) {
            if (f.path == model.hf_file) {
                primary = f;
                break;
            }
        }
        if (primary.path.empty()) {
            DL_ERR("%s: file '%s' not found in repository\n", fn, model.hf_file.c_str());
            print_available(files);
            return failed("file '" + model.hf_file + "' not found in repository " + ref.repo);
        }
    } else {
        primary = common_hf_find_quant_file(files, ref.tag);
        if (primary.path.empty() && !any_drafter) {
            DL_ERR("%s: no OKTO files found in repository %s\n", fn, ref.repo.c_str());
            print_available(files);
            return failed("no OKTO files found in repository " + ref.repo);
        }
    }
    if (!primary.path.empty()) {
        plan.primary = primary;
        plan.parts = common_hf_find_split_parts(files, primary);
        // A split model is served whole or not at all (a cache a run left with some of its parts).
        const common_model_file_name n = common_parse_model_file_name(primary.path);
        std::set<int> have;
        for (const common_hf_file& f : plan.parts) {
            const int i = common_parse_model_file_name(f.path).split_index;
            if (i >= 1 && i <= n.split_count) have.insert(i);
        }
        if (n.split_count > 1 && int(have.size()) != n.split_count) {
            const std::string why = "split model " + primary.path + " of " + ref.repo + " is incomplete: " +
                                    std::to_string(have.size()) + " of its " + std::to_string(n.split_count) +
                                    " parts are there";
            DL_ERR("%s: %s\n", fn, why.c_str());
            return failed(why);
        }
    }
    struct slot {
        const char* name;
        bool wanted;
        common_hf_file* member;
    };
    const slot slots[] = {
        {"mmproj", opts.download_mmproj, &plan.mmproj}, {"mtp", opts.download_mtp, &plan.mtp},
        {"dflash", opts.download_dflash, &plan.dflash}, {"eagle3", opts.download_eagle3, &plan.eagle3},
        {"dspark", opts.download_dspark, &plan.dspark},
    };
    for (const common_hf_companion_kind& k : common_hf_companion_kinds) {
        for (const slot& sl : slots) {
            if (std::string(sl.name) != k.name || !sl.wanted) continue;
            if (k.drafter) {
                *sl.member = common_hf_find_companion_file(files, primary, k.marker, ref.tag);
            } else if (!primary.path.empty()) {
                *sl.member = common_hf_find_companion_file(files, primary, k.marker, "");
            }
        }
    }
    if (primary.path.empty() && plan.mtp.local_path.empty() && plan.dflash.local_path.empty() &&
        plan.eagle3.local_path.empty() && plan.dspark.local_path.empty()) {
        DL_ERR("%s: no OKTO files found in repository %s\n", fn, ref.repo.c_str());
        print_available(files);
        plan.error = "no OKTO files found in repository " + ref.repo;
    }
    return plan;
}
