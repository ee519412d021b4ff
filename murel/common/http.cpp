// HTTP layer of the downloader over the system's HTTP client library.
#include "http.h"

#include "common-init.h"
#include "download-log.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>

// The special members are defined here because the header only forward-declares httplib::Client,
// and std::unique_ptr needs the complete type to destroy what it owns.
common_http_client_pair::common_http_client_pair() = default;
common_http_client_pair::common_http_client_pair(common_http_client_pair&&) noexcept = default;
common_http_client_pair::~common_http_client_pair() = default;

// Folds only A to Z, byte by byte, so the result does not depend on the locale and the bytes of
// non-ASCII names stay as they are.
static std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return s;
}

// Cuts the text from the outside in: scheme, path, user info, host, port. After the scheme,
// "u:p@[::1]:8080/a?b=1" gives user "u", password "p", host "::1", port 8080 and path "/a?b=1".
// User and password are kept as written, without percent-decoding.
common_url common_parse_url(const std::string& url) {
    common_url out;
    size_t sep = url.find("://");
    if (sep == std::string::npos) throw std::runtime_error("invalid URL: no scheme");
    out.scheme = url.substr(0, sep);
    if (out.scheme != "http" && out.scheme != "https") {
        throw std::runtime_error("unsupported URL scheme: " + out.scheme);
    }
    std::string rest = url.substr(sep + 3);
    // The authority ends at the first slash before "@" is looked for, so an "@" further along in
    // the path is not taken for user info.
    size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t at = authority.find('@');
    if (at != std::string::npos) {
        std::string info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = info.find(':');
        // Without a colon the count is npos and the whole text becomes the user; the password then
        // stays empty.
        out.user = info.substr(0, colon);
        if (colon != std::string::npos) out.password = info.substr(colon + 1);
    }
    std::string port_text;
    // An IPv6 literal is full of colons, so its port can only be looked for after the closing
    // bracket.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) throw std::runtime_error("invalid IPv6 URL authority: " + authority);
        out.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] == ':') port_text = after.substr(1);
    } else {
        size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    if (!port_text.empty()) {
        // std::stoi stops at the first character that is no digit, so "80x" converts to 80 with 2
        // characters used; comparing that with the text's length rejects it. Text without a
        // leading number makes std::stoi itself throw.
        size_t used = 0;
        int port = std::stoi(port_text, &used);
        if (used != port_text.size() || port < 0 || port > 65535) {
            throw std::out_of_range("invalid URL port: " + port_text);
        }
        out.port = port;
    } else {
        out.port = out.scheme == "https" ? 443 : 80;
    }
    return out;
}

// Puts back the brackets that common_parse_url removed. Without them a port appended to an IPv6
// host could not be told from the address.
std::string common_url_format_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Judges the text of the host alone, without a name lookup. The answer decides both whether
// credentials may go over plain http and whether the proxy is skipped.
bool common_http_is_local_host(const std::string& host_in) {
    std::string host = ascii_lower(host_in);
    if (host == "localhost" || host == "::1" || host == "0.0.0.0") return true;
    const std::string suffix = ".localhost";
    // The suffix has 10 characters, so the length test keeps the offset from wrapping and asks for
    // something in front of the dot: "a.localhost" passes, ".localhost" does not.
    if (host.size() > 10 && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    std::vector<std::string> parts;
    std::string cur;
    for (char c : host) {
        if (c == '.') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    if (parts.size() != 4) return false;
    for (const std::string& p : parts) {
        // At most three characters, all digits, means std::stoi below can neither throw nor
        // overflow. A name such as "127.a.b.c" also has four parts and is turned away here.
        if (p.empty() || p.size() > 3) return false;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
        }
        if (std::stoi(p) > 255) return false;
    }
    return parts[0] == "127";
}

// An entry matches the host itself and the names below it. The entry ".corp" loses its dot and
// matches "corp" and "a.corp" but not "acorp", because the character before the matched tail must
// be a dot. The entry "*" matches every host.
bool common_http_no_proxy_match(const std::string& list, const std::string& host_in) {
    std::string host = ascii_lower(host_in);
    if (list.empty()) return false;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // After the last entry the position goes one past the size, which ends the loop; a
        // trailing comma just gives one more empty entry, skipped below.
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        entry = ascii_lower(entry);
        size_t b = entry.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        entry = entry.substr(b, entry.find_last_not_of(" \t") - b + 1);
        if (entry == "*") return true;
        if (entry[0] == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (entry == host) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::string common_url_mask_credentials(const common_url& url) {
    return url.scheme + "://" + (url.user.empty() ? "" : "****:****@") + common_url_format_host(url.host) + url.path;
}

std::string common_url_mask_text(const std::string& url) {
    try {
        common_url u = common_parse_url(url);
        // Text without credentials comes back exactly as given, port included; only the masked
        // form is rebuilt from the parsed parts.
        return u.user.empty() && u.password.empty() ? url : common_url_mask_credentials(u);
    } catch (const std::exception&) {
        size_t at = url.find('@');
        return at == std::string::npos ? url : "****:****@" + url.substr(at + 1);
    }
}

// Covers the forms a Location can take. With the current path "/a/b?x=1", "/d" leads to "/d",
// "?y=2" to "/a/b?y=2", and "c" to "/a/c", since the last path segment is replaced.
std::string common_url_resolve_location(const std::string& current, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    common_url cur = common_parse_url(current);
    if (location.rfind("//", 0) == 0) return cur.scheme + ":" + location;
    // User info of the current URL is left out, so a relative redirect leads to a URL without
    // basic authentication. The port is written even when it is the scheme's default.
    std::string origin = cur.scheme + "://" + common_url_format_host(cur.host) + ":" + std::to_string(cur.port);
    std::string base = cur.path.substr(0, cur.path.find('?'));
    if (!location.empty() && location[0] == '/') return origin + location;
    if (!location.empty() && location[0] == '?') return origin + base + location;
    return origin + base.substr(0, base.rfind('/') + 1) + location;
}

bool common_http_may_send_credentials(const common_url& url) {
    return url.scheme == "https" || common_http_is_local_host(url.host);
}

// common_parse_url fills in the default port, so an https URL without a port and the same one with
// 443 count as one origin.
bool common_http_same_origin(const common_url& a, const common_url& b) {
    return a.scheme == b.scheme && ascii_lower(a.host) == ascii_lower(b.host) && a.port == b.port;
}

std::string common_http_error_text(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "could not connect (the host refused the connection, could not be reached or its name was not found)";
        case httplib::Error::ConnectionTimeout: return "timed out while connecting";
        case httplib::Error::Read: return "the connection broke or timed out while reading the answer";
        case httplib::Error::Write: return "the connection broke or timed out while sending the request";
        case httplib::Error::ExceedRedirectCount: return "too many redirects";
        case httplib::Error::Canceled: return "cancelled";
        case httplib::Error::SSLConnection: return "the TLS connection failed";
        case httplib::Error::SSLServerVerification: return "the server's certificate was not accepted";
        default: return httplib::to_string(error);
    }
}

std::string common_http_user_agent() {
    return std::string("murelkit/") + common_build_version_string();
}

// A variable that is set (even empty) hides its lower-case twin.
static std::string env_either(const char* upper, const char* lower) {
    // Setting HTTPS_PROXY to an empty text therefore turns the proxy off even while https_proxy
    // names one.
    if (common_getenv_is_set(upper)) return common_getenv_string(upper);
    return common_getenv_string(lower);
}

// Builds a new client for one URL. A bad URL or an empty host throws, while a bad proxy setting
// only gives a warning and a direct connection.
common_http_client_pair common_http_client(const std::string& url) {
    common_http_client_pair pair;
    pair.url = common_parse_url(url);
    const common_url& u = pair.url;
    if (u.host.empty()) throw std::runtime_error("error: invalid URL format");
    std::string base = u.scheme + "://" + common_url_format_host(u.host) + ":" + std::to_string(u.port);
    pair.client = std::make_unique<httplib::Client>(base);
    // Bodies are handed over as the server encoded them, and a 3xx answer reaches the caller, who
    // checks the next target before sending credentials there.
    pair.client->set_follow_location(false);
    pair.client->set_decompress(false);
    pair.client->set_connection_timeout(30, 0);
    pair.client->set_read_timeout(60, 0);
    if (!u.user.empty()) {
        if (common_http_may_send_credentials(u)) {
            pair.client->set_basic_auth(u.user, u.password);
        } else {
            DL_WRN(
                           "%s: not sending URL credentials over plain http to %s\n", "common_http_client",
                           u.host.c_str());
        }
    }
    // The target's scheme picks the variable, not the scheme of the proxy's own URL.
    std::string proxy = u.scheme == "https" ? env_either("HTTPS_PROXY", "https_proxy")
                                            : env_either("HTTP_PROXY", "http_proxy");
    if (proxy.empty() || common_http_is_local_host(u.host) ||
        common_http_no_proxy_match(env_either("NO_PROXY", "no_proxy"), u.host)) {
        return pair;
    }
    try {
        // The value needs a scheme: "proxy:3128" makes common_parse_url throw and is ignored. Only
        // host, port and credentials are taken from it.
        common_url p = common_parse_url(proxy);
        if (p.host.empty()) throw std::runtime_error("invalid URL format");
        pair.client->set_proxy(p.host, p.port);
        if (!p.user.empty()) pair.client->set_proxy_basic_auth(p.user, p.password);
    } catch (const std::exception& e) {
        // The proxy value may hold credentials; only the error text is shown.
        DL_WRN("%s: ignoring malformed proxy URL from the environment: %s\n", "common_http_client", e.what());
    }
    return pair;
}

common_http_redirects::common_http_redirects(const std::string& origin_url, const std::string& url,
                                             int max_redirects)
    : origin_(common_parse_url(origin_url)), url_(url), max_redirects_(max_redirects) {}

// Compared with the first origin, not with the previous hop, so a chain that leaves and comes back
// may carry the credentials again. The second test also holds them back when the first URL itself
// is plain http to another machine.
bool common_http_redirects::may_authorize(const common_url& target) const {
    return common_http_same_origin(origin_, target) && common_http_may_send_credentials(target);
}

// The Location is resolved against the current URL, not the first one. With a limit of 10, ten
// calls succeed and the eleventh returns false, so one request makes at most eleven trips.
bool common_http_redirects::follow(const std::string& location) {
    if (followed_ >= max_redirects_) return false;
    url_ = common_url_resolve_location(url_, location);
    followed_++;
    return true;
}

// A 3xx answer without a Location, such as 304, counts as the final answer.
bool common_http_is_redirect(const httplib::Response& res) {
    return res.status >= 300 && res.status <= 399 && res.has_header("Location");
}

// The hub's access tokens start with this prefix.
static const char* const hub_token_prefix = "hb_";

// Accepts the prefix and 34 to 253 letters or digits after it. With no other characters allowed, a
// token cannot carry a line break into the Authorization header. The 3 used here is the length of
// hub_token_prefix and must change with it.
static bool token_is_valid(const std::string& token) {
    if (token.size() < 37 || token.size() > 256) return false;
    if (token.compare(0, 3, hub_token_prefix) != 0) return false;
    for (size_t i = 3; i < token.size(); i++) {
        char c = token[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// A token of the wrong form does not stop the request; it goes out without one. A new client is
// made on each pass because a redirect may change host, port or proxy.
nlohmann::json api_get(const std::string& url, const std::string& token) {
    const bool token_ok = !token.empty() && token_is_valid(token);
    if (!token.empty() && !token_ok) DL_WRN("%s: invalid token, authentication disabled\n", "api_get");
    common_http_redirects hops(url, 10);
    for (;;) {
        common_http_client_pair pair = common_http_client(hops.url());
        httplib::Headers headers{{"User-Agent", common_http_user_agent()}, {"Accept", "application/json"}};
        if (token_ok) {
            // The warning is for the first origin, where plain http is the reason to hold the
            // token back. On a redirect to another origin the token is dropped without a word.
            if (hops.may_authorize(pair.url)) {
                headers.emplace("Authorization", "Bearer " + token);
            } else if (common_http_same_origin(common_parse_url(url), pair.url)) {
                DL_WRN("%s: not sending the access token over plain http to %s\n", "api_get",
                       pair.url.host.c_str());
            }
        }
        auto res = pair.client->Get(pair.url.path, headers);
        if (!res) throw std::runtime_error("HTTPLIB failed: " + common_http_error_text(res.error()));
        if (common_http_is_redirect(*res)) {
            if (!hops.follow(res->get_header_value("Location"))) {
                throw std::runtime_error("GET failed: too many redirects for " + common_url_mask_text(url));
            }
            continue;
        }
        if (res->status == 200) return nlohmann::json::parse(res->body);
        std::string text = res->body;
        // An error answer may hold a JSON object whose "error" text is the useful part. A body
        // that does not parse, such as an HTML page, is reported whole, so the parse failure is
        // swallowed.
        try {
            nlohmann::json j = nlohmann::json::parse(res->body);
            if (j.is_object() && j.contains("error") && j["error"].is_string()) text = j["error"].get<std::string>();
        } catch (const std::exception&) {
        }
        throw std::runtime_error("GET failed (" + std::to_string(res->status) + "): " + text);
    }
}

// Returns the final answer whatever its status, so unlike with api_get the caller must check the
// status. An exception means no usable answer, a bad URL or too many redirects.
common_http_get_result common_http_get_with_redirects(const std::string& url, const common_http_get_params& params) {
    common_http_redirects hops(url, 5);
    for (;;) {
        common_http_client_pair pair = common_http_client(hops.url());
        httplib::Headers headers;
        bool has_agent = false;
        for (const auto& h : params.headers) {
            std::string name = ascii_lower(h.first);
            if (name == "user-agent") has_agent = true;
            // Credentials of the first origin do not travel with a redirect.
            if (name == "authorization" && !hops.may_authorize(pair.url)) continue;
            headers.emplace(h.first, h.second);
        }
        if (!has_agent) headers.emplace("User-Agent", common_http_user_agent());
        if (params.timeout > 0) {
            pair.client->set_read_timeout(params.timeout, 0);
            pair.client->set_write_timeout(params.timeout, 0);
        }
        // Runs again for each hop with that hop's host, so redirect targets are resolved through
        // the callback too.
        if (params.resolve_host) {
            pair.client->set_hostname_addr_map({{pair.url.host, params.resolve_host(pair.url.host)}});
        }
        // Declared inside the loop so that the body of a redirect answer does not end up in front
        // of the final one.
        common_http_get_result out;
        auto res = pair.client->Get(
            pair.url.path, headers, [](const httplib::Response&) { return true; },
            [&](const char* data, size_t len) {
                out.body.insert(out.body.end(), data, data + len);
                // Returning false makes the client abort, which leaves no result, so a body over
                // the limit ends in the exception below instead of being cut short.
                return params.max_size <= 0 || out.body.size() <= size_t(params.max_size);
            });
        if (!res) throw std::runtime_error("error: cannot make GET request");
        if (common_http_is_redirect(*res)) {
            if (!hops.follow(res->get_header_value("Location"))) throw std::runtime_error("error: too many redirects");
            continue;
        }
        out.status = res->status;
        return out;
    }
}
