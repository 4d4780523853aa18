#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velunor {

/// The User-Agent of the program's own outbound requests.
inline constexpr std::string_view UA = "Mozilla/5.0 Velunor";

/// A request that did not produce an answer: no connection, a time-out, a TLS
/// failure, a redirect that was refused or went round too often. The message is
/// for the log, never for the user.
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A request that its `cancelled` test ended while it ran.
class HttpCancelled : public HttpError {
  public:
    using HttpError::HttpError;
};

struct HttpResponse;

/// One GET. Redirects are followed by the client itself, one hop at a time, so that
/// each new address can be checked before anything is sent to it.
struct HttpRequest {
    std::string url;
    /// For the whole request, redirects included.
    std::chrono::milliseconds timeout{15000};
    std::string user_agent{UA};
    std::vector<std::pair<std::string, std::string>> headers;
    /// Reads at most this many bytes of the body; the rest is never received and
    /// the answer says `truncated`. Without it the body is read whole.
    std::optional<std::size_t> max_body;
    /// Hops followed at most; beyond that the request fails. 0 hands the redirect
    /// answer back as it is.
    int max_redirects = 10;
    /// Asked for every address a redirect leads to (already made absolute); a
    /// refusal fails the request. Empty accepts every http or https address.
    std::function<bool(const std::string& url)> allow_redirect;
    /// Hands the body of a successful (2xx) answer to this function piece by piece as
    /// it arrives instead of keeping it in `body`, so a large file never lies in memory
    /// whole; the answer's status and headers are set when it is first called.
    /// Returning false ends the transfer at once, and the request fails.
    std::function<bool(const HttpResponse& head, std::string_view piece)> on_body;
    /// Fails the request when connecting, or waiting for the next bytes of the body,
    /// takes longer than this; `timeout` still bounds the whole request.
    std::optional<std::chrono::milliseconds> stall_timeout;
    /// Asked while the request waits and while bytes arrive (often during a transfer,
    /// about once a second while the other side is silent); true ends the request at
    /// once with HttpCancelled. Lets a user's cancel stop a slow or endless answer.
    std::function<bool()> cancelled;
    /// For addresses a visitor can steer (thumbnails, cover links, the image proxy):
    /// connect only to public addresses, checked after name resolution and again for
    /// every redirect, never through a proxy. A refused address fails the request.
    bool public_only = false;
};

/// The final answer of a request, after its redirects.
struct HttpResponse {
    long status = 0;
    /// Header lines in the order received: the name as sent, the value without
    /// leading blanks and without the line end.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool truncated = false;  ///< the body went on past `max_body`
    std::string url;         ///< the address that gave this answer

    /// The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

/// Where the program fetches from the network; tests put an in-memory double in
/// its place. Implementations may be called from many threads at once and honour
/// `on_body`.
class HttpClient {
  public:
    virtual ~HttpClient() = default;
    /// Throws HttpError when no answer came; an answer with an error status is
    /// returned like any other.
    virtual HttpResponse get(const HttpRequest& request) = 0;
};

/// Whether the client may connect to loopback, private and link-local addresses
/// for requests that ask for public ones only. Tests that serve fakes on
/// 127.0.0.1 allow them.
enum class PrivateAddresses { Refused, Allowed };

/// Whether an IP address (IPv4 or IPv6 text) lies on the public internet: not
/// loopback, private (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7),
/// link-local, unspecified or "this network" (0/8), multicast, broadcast or
/// reserved, nor an IPv4-mapped or -compatible form of one. Text that is no
/// address is not public.
bool is_public_address(std::string_view ip);

/// The client on libcurl. Only http and https are spoken. TLS servers are checked
/// against the bundle named by SSL_CERT_FILE when that is set (read once, when the
/// client is made), else against the system's trust. Every request uses a fresh
/// connection, so one client serves any number of threads.
class CurlHttpClient final : public HttpClient {
  public:
    explicit CurlHttpClient(PrivateAddresses private_addresses = PrivateAddresses::Refused);
    HttpResponse get(const HttpRequest& request) override;

  private:
    std::string ca_file_;
    PrivateAddresses private_addresses_;
};

/// The body of a successful (2xx) answer; HttpError for anything else.
std::string fetch(HttpClient& client, const HttpRequest& request);

/// `reference` made absolute against `base`, as a browser follows a Location
/// header; nullopt when either cannot be parsed.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

/// The host of an address as the client will connect to it: lower-cased, without
/// user information, port or the brackets of an IPv6 address; empty when the
/// address has none or cannot be parsed.
std::string url_host(const std::string& url);

/// The pairs as a form-encoded query, in the order given: UTF-8, a blank as "+",
/// everything but letters, digits and "-._~" percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace velunor
