// The downloader's HTTP layer: URL parsing, a configured client per URL
// (authentication, proxy, redirects), the hub's JSON GET and a buffered GET.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Client;
struct Response;
enum class Error;
}

struct common_url {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;  // an IPv6 literal without its brackets
    int port = 0;
    std::string path;  // from the first "/" after the authority, query included
};

using common_http_headers = std::vector<std::pair<std::string, std::string>>;

// Throws std::runtime_error (or the number conversion's error for a bad port).
common_url common_parse_url(const std::string& url);

// An owned client bound to the URL's scheme, host and port, and the URL itself.
struct common_http_client_pair {
    std::unique_ptr<httplib::Client> client;
    common_url url;
    common_http_client_pair();
    common_http_client_pair(common_http_client_pair&&) noexcept;
    ~common_http_client_pair();
};

// Redirects are followed by the caller (common_http_redirects), never by the
// client, so that credentials are not carried to another origin.
common_http_client_pair common_http_client(const std::string& url);

// A 3xx answer with a Location to follow.
bool common_http_is_redirect(const httplib::Response& res);

// The redirects of one request, followed by hand by every request of the
// downloader: the current URL, how many redirects were followed, and the origin
// that the request's credentials were given for.
class common_http_redirects {
public:
    common_http_redirects(const std::string& url, int max_redirects) : common_http_redirects(url, url, max_redirects) {}
    // Starts at `url` on behalf of a request first made to `origin_url`.
    common_http_redirects(const std::string& origin_url, const std::string& url, int max_redirects);
    const std::string& url() const { return url_; }
    // Whether credentials given with the first URL may go to `target`: only to
    // that scheme, host and port, and only where credentials may travel at all.
    bool may_authorize(const common_url& target) const;
    // Moves to the Location of a redirect answer; false when max_redirects were
    // already followed (the URL stays).
    bool follow(const std::string& location);

private:
    common_url origin_;
    std::string url_;
    int followed_ = 0;
    int max_redirects_;
};

struct common_http_get_params {
    common_http_headers headers;
    int32_t timeout = 0;   // seconds; <= 0 keeps the client's own
    int32_t max_size = 0;  // body limit in bytes; <= 0 means none
    std::function<std::string(const std::string&)> resolve_host;
};

struct common_http_get_result {
    int32_t status = 0;
    std::vector<uint8_t> body;
};

// Authenticated GET of a hub API URL, following up to ten redirects; the token
// is sent only when it has the hub's token form, and only to the URL's own
// origin. Throws std::runtime_error, or nlohmann::json::exception for a 200
// body that is not JSON.
nlohmann::json api_get(const std::string& url, const std::string& token);

// GET into memory, following up to five redirects itself.
common_http_get_result common_http_get_with_redirects(const std::string& url, const common_http_get_params& params);

// The URL as it may be shown: password and port dropped, user masked.
std::string common_url_mask_credentials(const common_url& url);
// Masks the credentials of a URL text; a text that does not parse is shown
// without anything before an "@".
std::string common_url_mask_text(const std::string& url);
std::string common_url_format_host(const std::string& host);
bool common_http_is_local_host(const std::string& host);
bool common_http_no_proxy_match(const std::string& list, const std::string& host);
std::string common_url_resolve_location(const std::string& current, const std::string& location);

// True when a credential (bearer token, basic authentication) may travel to
// this URL: over https, or to a loopback host.
bool common_http_may_send_credentials(const common_url& url);
// True when both URLs name the same scheme, host and port.
bool common_http_same_origin(const common_url& a, const common_url& b);

// "murelkit/" followed by the build version.
std::string common_http_user_agent();
// What a request without an answer met, in words (the client's names are terse).
std::string common_http_error_text(httplib::Error error);
