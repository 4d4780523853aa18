/*
 * Performs GET requests on libcurl with one transfer per hop. `get` fixes a single deadline and
 * loops over `one_hop`, which sets up a new easy handle whose callbacks fill a `Sink` and the
 * response it points to. What the request's own handlers throw during a transfer is parked in the
 * sink and rethrown after libcurl has returned. Between hops, `get` resolves and checks the
 * redirect target. The byte-level address tests serve both `is_public_address` and the callback
 * that opens sockets.
 */
#include "core/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "core/text.h"

namespace velunor {

namespace {

using Clock = std::chrono::steady_clock;

// Clients may be constructed on several threads: the first call initialises libcurl and the others
// wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

/// A string that libcurl allocated.
struct CurlText {
    // Starts null because a failed `curl_url_get` may store nothing, and `curl_free` accepts null.
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

/// What one hop collects while libcurl reads its answer.
struct Sink {
    std::optional<std::size_t> max_body;
    HttpResponse* response;
    const HttpRequest* request = nullptr;
    // Lets `on_body` ask for the status while the transfer is still running.
    CURL* handle = nullptr;
    bool aborted = false;        ///< the request's own body handler ended the transfer
    bool cancelled = false;      ///< the request's cancel test ended the transfer
    std::exception_ptr failure;  ///< thrown by that handler; never let through libcurl
};

// Takes one piece of the body. Returning less than `n` makes libcurl end the transfer with a write
// error, so 0 is the stop signal for both a handler's refusal and the size cap; the sink's flags
// tell `one_hop` which one it was.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->request->on_body) {
        long status = 0;
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
        // The body of a redirect or an error answer falls through to `body`, so the handler never
        // mistakes an error page for the content it asked for.
        if (status >= 200 && status < 300) {
            sink->response->status = status;
            bool go_on = false;
            try {
                go_on = sink->request->on_body(*sink->response, std::string_view(data, n));
            } catch (...) {
                // `go_on` stays false here, so the transfer stops as well.
                sink->failure = std::current_exception();
            }
            if (!go_on) {
                sink->aborted = true;
                return 0;
            }
            return n;
        }
    }
    std::string& body = sink->response->body;
    // `body` never grows past the cap, so the subtraction below cannot wrap. With a cap of 100 and
    // 90 bytes kept, a piece of 20 adds 10 and marks the answer truncated, while a piece of
    // exactly 10 fits and does not.
    if (sink->max_body && body.size() + n > *sink->max_body) {
        body.append(data, *sink->max_body - body.size());
        sink->response->truncated = true;
        return 0;  // ends the transfer: nothing past the cap is read
    }
    body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(user);
    try {
        sink->cancelled = sink->request->cancelled();
    } catch (...) {
        sink->failure = std::current_exception();
        // Makes the return value non-zero, so an exception stops the transfer just as a cancel
        // does.
        sink->cancelled = true;
    }
    return sink->cancelled ? 1 : 0;  // non-zero aborts the transfer
}

// Receives one header line per call, not null-terminated. It returns `n` even for lines it skips,
// because a smaller count would fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto& headers = sink->response->headers;
    // A status line starts the headers of the next answer (after 100 Continue).
    if (starts_with(line, "HTTP/")) {
        headers.clear();
        return n;
    }
    std::size_t colon = line.find(':');
    // The blank line that closes the headers has no colon and is dropped here.
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

bool public_v4(const unsigned char* a) {
    auto in = [&](unsigned first, unsigned second_from, unsigned second_to) {
        return a[0] == first && a[1] >= second_from && a[1] <= second_to;
    };
    if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;  // this network, private, loopback
    if (in(100, 64, 127) || in(169, 254, 254) || in(172, 16, 31) || in(192, 168, 168)) return false;
    if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;  // IETF, TEST-NET-1
    if (in(198, 18, 19)) return false;                                       // benchmarking
    if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;              // TEST-NET-2
    if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;               // TEST-NET-3
    return a[0] < 224;  // multicast, reserved and broadcast above
}

bool public_v6(const unsigned char* a) {
    static const unsigned char zeros[16] = {0};
    bool first_ten_zero = std::equal(a, a + 10, zeros);
    // IPv4-mapped (::ffff:a.b.c.d) and the old IPv4-compatible form (::a.b.c.d).
    if (first_ten_zero && a[10] == 0xFF && a[11] == 0xFF) return public_v4(a + 12);
    if (first_ten_zero && a[10] == 0 && a[11] == 0) return false;  // ::, ::1 and ::a.b.c.d
    if (a[0] == 0x64 && a[1] == 0xFF && a[2] == 0x9B) return public_v4(a + 12);  // NAT64
    // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match.
    if ((a[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
    // Keeps the top two bits of the second byte, so 0x80 to 0xBF match here and 0xC0 to 0xFF on
    // the next line.
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
    if (a[0] == 0xFF) return false;                           // multicast
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return false;  // docs
    // Keeps the top three bits: a first byte of 0x26 gives 0x20 and passes, 0x40 does not. The
    // documentation range lies inside 2000::/3, so it has to be refused before this line.
    return (a[0] & 0xE0) == 0x20;  // only global unicast 2000::/3 is assigned
}

// Socket addresses hold their bytes in network order, so they go to the byte tests without
// conversion. A family other than IPv4 or IPv6 counts as not public.
bool public_sockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return public_v4(reinterpret_cast<const unsigned char*>(&v4->sin_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return public_v6(reinterpret_cast<const unsigned char*>(&v6->sin6_addr));
    }
    return false;
}

/// Opens the socket libcurl asked for unless its address is not public: the check
/// runs on the resolved address, so a name that resolves to 127.0.0.1 is refused
/// as surely as the literal.
curl_socket_t open_public_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
    if (purpose != CURLSOCKTYPE_IPCXN || !public_sockaddr(&address->addr)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Other 3xx answers, such as 304, go back to the caller as they are.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// Runs one transfer and returns its answer whatever the status; throws when the transfer fails, is
// cancelled or is ended by the body handler.
HttpResponse one_hop(const HttpRequest& request, const std::string& url, Clock::time_point deadline,
                     const std::string& ca_file, PrivateAddresses private_addresses) {
    // A hop gets what the earlier ones left: of 15000 ms with 4000 spent, 11000 remain. Zero must
    // be caught here, because libcurl reads a time-out of 0 as no limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw HttpError("time-out before " + url);

    Easy easy(curl_easy_init());
    if (!easy) throw HttpError("curl_easy_init failed");
    CURL* h = easy.get();
    HttpResponse response;
    response.url = url;
    Sink sink{request.max_body, &response, &request, h};

    Slist headers;
    for (const auto& [name, value] : request.headers) {
        // A failed append returns null and leaves the old list with `headers`, which still frees
        // it. On success the head is usually the same pointer, so it is released first; `reset`
        // alone would free the list it is about to own.
        curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
        if (!grown) throw HttpError("out of memory for headers");
        headers.release();
        headers.reset(grown);
    }

    // libcurl writes its message here during the transfer. An empty first byte afterwards means
    // there is none, and the general text for the code is used.
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Redirects come back as ordinary answers, so `get` can check the target before connecting.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    if (request.stall_timeout) {
        long stall_ms = static_cast<long>(request.stall_timeout->count());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, stall_ms);
        // libcurl measures a stall in whole seconds: less than one byte a second
        // for that long ends the transfer.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Rounds up to whole seconds: 2500 ms becomes 3 and 200 ms becomes 1. The lower bound of 1
        // matters because 0 would switch the stall check off.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (stall_ms + 999) / 1000));
    }
    // A client made with `Allowed` skips these checks even when the request asks for them. The
    // empty proxy string also overrides proxies named in the environment.
    if (request.public_only && private_addresses == PrivateAddresses::Refused) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_public_socket);
        // A proxy would be the address checked, not the server behind it.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    if (request.cancelled) {
        // Asked once up front, so a request that is already cancelled sends nothing.
        if (request.cancelled()) throw HttpCancelled("GET " + url + ": cancelled");
        // Progress reports are off by default, and `on_progress` would never be called without
        // this.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    }

    CURLcode rc = curl_easy_perform(h);
    // The order matters: a parked exception, a cancel and a handler's refusal each make `rc` an
    // error too, so testing `rc` first would hide the specific cause. A parked exception also sets
    // one of the other flags, so it comes before both.
    if (sink.failure) std::rethrow_exception(sink.failure);
    if (sink.cancelled) throw HttpCancelled("GET " + url + ": cancelled");
    if (sink.aborted) throw HttpError(fmt::format("GET {}: ended by the receiver", url));
    // A write error on a truncated answer is the size cap at work, so it counts as success.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && response.truncated)) {
        throw HttpError(fmt::format("GET {}: {}", url, error[0] ? error : curl_easy_strerror(rc)));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_letters(key, name)) return value;
    }
    return std::nullopt;
}

bool is_public_address(std::string_view ip) {
    if (ip.find('\0') != std::string_view::npos) return false;  // the parser would stop there
    std::string text(ip);
    unsigned char bytes[16];
    // `inet_pton` accepts just the full dotted form, so a shorthand such as "127.1" fails both
    // parsers and is not public.
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return public_v4(bytes);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return public_v6(bytes);
    return false;
}

CurlHttpClient::CurlHttpClient(PrivateAddresses private_addresses)
    : private_addresses_(private_addresses) {
    global_init();
    // An empty variable counts as unset; `ca_file_` then stays empty and `one_hop` sets no bundle.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) ca_file_ = bundle;
}

HttpResponse CurlHttpClient::get(const HttpRequest& request) {
    // Fixed once, so a chain of redirects cannot stretch the time-out.
    Clock::time_point deadline = Clock::now() + request.timeout;
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        HttpResponse response = one_hop(request, url, deadline, ca_file_, private_addresses_);
        if (!is_redirect(response.status) || request.max_redirects == 0) return response;
        std::optional<std::string> location = response.header("Location");
        if (!location) return response;
        // `hop` counts the redirects already followed. With a limit of 10, hops 0 to 9 may lead
        // on, and a redirect from the eleventh answer throws.
        if (hop >= request.max_redirects) throw HttpError("too many redirects from " + request.url);
        // Resolved against the address that sent the redirect, not the one first requested.
        std::optional<std::string> next = resolve_url(url, *location);
        if (!next) throw HttpError("unusable redirect to " + *location);
        bool web = starts_with(to_lower_ascii(*next), "http://") ||
                   starts_with(to_lower_ascii(*next), "https://");
        // The scheme is tested first, so `allow_redirect` sees http and https addresses only.
        if (!web || (request.allow_redirect && !request.allow_redirect(*next))) {
            throw HttpError("redirect refused: " + *next);
        }
        url = *next;
    }
}

// A body cut at `max_body` is still returned as a success; a caller that must know calls `get` and
// reads `truncated`. With `on_body` set the result is empty, since the pieces went to the handler.
std::string fetch(HttpClient& client, const HttpRequest& request) {
    HttpResponse response = client.get(request);
    if (!response.ok())
        throw HttpError(fmt::format("GET {}: status {}", request.url, response.status));
    // A member of a local is not moved implicitly; without `std::move` the body would be copied.
    return std::move(response.body);
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    Url url(curl_url());
    if (!url) return std::nullopt;
    // With flags 0 a base without a scheme is rejected rather than guessed. For a base path of
    // /a/b, the reference "c" gives /a/c, and an absolute reference replaces the base.
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a relative reference on a parsed URL resolves it against that URL.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    CurlText out;
    if (curl_url_get(url.get(), CURLUPART_URL, &out.text, 0) != CURLUE_OK) return std::nullopt;
    return std::string(out.text);
}

std::string url_host(const std::string& address) {
    Url url(curl_url());
    if (!url) return {};
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    CurlText host;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) return {};
    std::string_view h(host.text);
    // libcurl reports an IPv6 host in brackets; without them the text has the form
    // `is_public_address` can parse.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return to_lower_ascii(h);
}

// The pair "q" and "a b&c" becomes `q=a+b%26c`.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](std::string_view text, std::string& out) {
        static const char* hex = "0123456789ABCDEF";
        // The unsigned type keeps bytes from 0x80 up positive, so both halves are valid indexes
        // into `hex`: 0xC3 gives "%C3".
        for (unsigned char c : text) {
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
            if (plain) {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        // The first pair always adds at least "=", so the separator is right even after an empty
        // key and value.
        if (!out.empty()) out += '&';
        encode(key, out);
        out += '=';
        encode(value, out);
    }
    return out;
}

}  // namespace velunor
