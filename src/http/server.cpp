#include "http/server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <cxxabi.h>
#include <fmt/format.h>

#include "core/files.h"
#include "http/elastic_pool.h"
#include "http/multipart.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/user_error.h"
#include "security/client_key.h"
#include "security/limits.h"
#include "security/rate_limiter.h"
#include "security/request_origin.h"

namespace velunor::http {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_PLAIN_BODY = 1048576;  // JSON bodies are small
constexpr std::size_t READ_BUFFER = 16384;

/// What the frame learns about one exchange while httplib handles it. The same
/// thread runs the whole exchange, so a thread-local record carries it.
struct Exchange {
    bool close = false;         ///< close the connection after this answer
    bool early_refusal = false; ///< the guard's 429: no Cache-Control
    bool answered_by_frame = false;
    bool body_too_large = false;  ///< a chunked body ran past the cap of its route
    std::string visitor;          ///< holds one of this visitor's in-flight places
};
thread_local Exchange exchange;

constexpr auto HEAD_DEADLINE = std::chrono::seconds(10);
constexpr auto BODY_GRACE = std::chrono::seconds(10);
constexpr double MIN_BODY_RATE = 1024;  // bytes a second, after the grace
constexpr std::size_t MAX_IN_FLIGHT = 16;  // requests of one visitor at once, server mode
constexpr std::size_t MAX_THREADS = 1024;

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t content_length(const httplib::Request& req) {
    std::string v = req.get_header_value("Content-Length");
    if (v.empty()) return 0;
    try {
        return std::stoull(v);
    } catch (...) {
        return std::numeric_limits<std::uint64_t>::max();
    }
}

/// Why the request's framing cannot be trusted, or nullptr. Two readers of one
/// connection (a proxy in front, the library here) must agree where each request
/// ends: a body that one of them does not read would be taken by the other as the
/// next request, with headers of the sender's choosing. So a length must be one plain
/// number, "chunked" the only transfer coding and never beside a length, and only
/// POST, whose bodies the frame reads, may carry a body at all.
const char* framing_problem(const httplib::Request& req) {
    std::size_t lengths = req.get_header_value_count("Content-Length");
    std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    if (lengths > 1 || codings > 1) return "repeated framing header";
    std::string length = lengths ? req.get_header_value("Content-Length") : "";
    if (lengths && (length.empty() || length.size() > 18 ||
                    !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
        return "malformed Content-Length";
    }
    if (codings) {
        if (lengths) return "Content-Length beside Transfer-Encoding";
        if (to_lower_ascii(trim(req.get_header_value("Transfer-Encoding"))) != "chunked") {
            return "unknown transfer coding";
        }
    }
    bool body = codings || (lengths && std::stoull(length) > 0);
    if (body && req.method != "POST") return "body on a method that takes none";
    return nullptr;
}

bool has_body(const httplib::Request& req) {
    if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
    return content_length(req) > 0;
}

std::string exception_description(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        int status = 0;
        const char* mangled = typeid(e).name();
        char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string type = status == 0 && name ? name : mangled;
        std::free(name);
        return fmt::format("Traceback: {}: {}", type, e.what());
    } catch (...) {
        return "Traceback: unknown exception";
    }
}

void log_failure(const std::string& method, const std::string& path, std::exception_ptr ep) {
    try {
        log().error("Fehler bei {} {}\n{}", method, path, exception_description(ep));
    } catch (...) {
    }
}

const char* INTERNAL_ERROR = "Interner Fehler – bitte erneut versuchen.";
const char* BODY_TOO_LARGE = "Anfrage zu groß";
const char* TOO_MANY_PARALLEL = "Zu viele gleichzeitige Anfragen – bitte kurz warten.";

std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},              {".png", "image/png"},
        {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                  {".webp", "image/webp"},
        {".ico", "image/x-icon"},               {".woff2", "font/woff2"},
        {".woff", "font/woff"},                 {".txt", "text/plain; charset=utf-8"},
        {".webmanifest", "application/manifest+json"}, {".map", "application/json"},
    };
    auto it = types.find(to_lower_ascii(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

/// A connection's socket as httplib's stream, with a read buffer: httplib reads
/// request lines one byte at a time.
class SocketStream final : public httplib::Stream {
public:
    SocketStream(int fd, int read_timeout_ms, int write_timeout_ms)
        : fd_(fd), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

    bool is_readable() const override { return offset_ < filled_; }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_); }

    /// A new request starts: its whole head must arrive by HEAD_DEADLINE, however
    /// it is spread over time.
    void begin_head() {
        phase_ = Phase::Head;
        phase_start_ = std::chrono::steady_clock::now();
    }
    /// The head is read: the body must then come at MIN_BODY_RATE at least (after
    /// BODY_GRACE), and stop at `limit` bytes read from the connection.
    void begin_body(std::optional<std::size_t> limit) {
        phase_ = Phase::Body;
        phase_start_ = std::chrono::steady_clock::now();
        body_read_ = 0;
        body_limit_ = limit;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (phase_ == Phase::Body && body_limit_) {
            if (body_read_ >= *body_limit_) {
                exchange.body_too_large = true;
                return -1;
            }
            size = std::min<std::size_t>(size, *body_limit_ - body_read_);
        }
        ssize_t got = read_some(ptr, size);
        if (got > 0 && phase_ == Phase::Body) body_read_ += static_cast<std::size_t>(got);
        return got;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT, write_timeout_ms_)) return -1;
        while (true) {
            ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    enum class Phase { Idle, Head, Body };

    ssize_t read_some(char* ptr, size_t size) {
        if (offset_ < filled_) return take(ptr, size);
        if (!wait(POLLIN, read_wait_ms())) return -1;
        if (size >= READ_BUFFER) return recv_some(ptr, size);
        ssize_t got = recv_some(buffer_, READ_BUFFER);
        if (got <= 0) return got;
        offset_ = 0;
        filled_ = static_cast<std::size_t>(got);
        return take(ptr, size);
    }

    /// How long the next read may wait: the read time-out, cut to the head's deadline
    /// or to the moment the body falls behind its minimum rate.
    int read_wait_ms() const {
        using namespace std::chrono;
        steady_clock::time_point deadline;
        if (phase_ == Phase::Head) {
            deadline = phase_start_ + HEAD_DEADLINE;
        } else if (phase_ == Phase::Body) {
            deadline = phase_start_ + BODY_GRACE +
                       duration_cast<steady_clock::duration>(
                           duration<double>(static_cast<double>(body_read_) / MIN_BODY_RATE));
        } else {
            return read_timeout_ms_;
        }
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, read_timeout_ms_));
    }

    ssize_t take(char* ptr, size_t size) {
        std::size_t n = std::min(size, filled_ - offset_);
        std::memcpy(ptr, buffer_ + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t recv_some(char* ptr, size_t size) {
        while (true) {
            ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }
    bool wait(short events, int timeout_ms) const {
        pollfd p{fd_, events, 0};
        while (true) {
            int rc = ::poll(&p, 1, timeout_ms);
            if (rc < 0 && errno == EINTR) continue;
            return rc > 0 && !(p.revents & POLLNVAL);
        }
    }
    template <typename Fn>
    void address(Fn fn, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (fn(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv,
                          sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }

    int fd_;
    int read_timeout_ms_, write_timeout_ms_;
    char buffer_[READ_BUFFER];
    std::size_t offset_ = 0, filled_ = 0;
    Phase phase_ = Phase::Idle;
    std::chrono::steady_clock::time_point phase_start_;
    std::size_t body_read_ = 0;
    std::optional<std::size_t> body_limit_;
};

/// The stream of the exchange this thread serves, for the guard to set its phase.
thread_local SocketStream* current_stream = nullptr;

/// Requests in flight per visitor, for the server mode's cap.
class InFlight {
public:
    bool acquire(const std::string& visitor) {
        std::lock_guard lock(mutex_);
        std::size_t& n = counts_[visitor];
        if (n >= MAX_IN_FLIGHT) return false;
        ++n;
        return true;
    }
    void release(const std::string& visitor) {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(visitor);
        if (it != counts_.end() && --it->second == 0) counts_.erase(it);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> counts_;
};

/// httplib's task queue on the elastic pool.
class ElasticTaskQueue final : public httplib::TaskQueue {
public:
    explicit ElasticTaskQueue(std::size_t base) : pool_(base, std::max(base, MAX_THREADS)) {}
    void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
    void shutdown() override { pool_.shutdown(); }

private:
    ElasticPool pool_;
};

/// httplib's server with our own connection loop: the same keep-alive rules, plus
/// closing (after a bounded drain) when an answer left the request body unread.
class FrameServer final : public httplib::Server {
public:
    int keep_alive_s = 2;
    std::size_t keep_alive_max = 100;
    InFlight in_flight;

    socket_t listening_socket() const { return svr_sock_; }

    bool process_and_close_socket(socket_t sock) override {
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SocketStream stream(sock, 30000, 30000);
        current_stream = &stream;
        bool ok = true;
        for (std::size_t served = 0; served < keep_alive_max; ++served) {
            if (!stream.is_readable() && !wait_for_request(sock)) break;
            exchange = Exchange{};
            stream.begin_head();
            bool closed = false;
            bool last = served + 1 == keep_alive_max;
            ok = process_request(stream, last, closed, nullptr);
            if (!exchange.visitor.empty()) in_flight.release(exchange.visitor);
            exchange.visitor.clear();
            if (!ok || closed || exchange.close) break;
        }
        current_stream = nullptr;
        if (exchange.close) drain(sock);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

private:
    bool wait_for_request(int sock) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_s);
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd p{sock, POLLIN, 0};
            int rc = ::poll(&p, 1, 200);
            if (rc > 0) {
                if (p.revents & POLLIN) {
                    char c;
                    // A closed peer shows as readable with nothing to read.
                    return ::recv(sock, &c, 1, MSG_PEEK) > 0;
                }
                return false;
            }
            if (rc < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }

    // The answer is out; reading what the client still sends for a moment keeps the
    // kernel from resetting the connection before the client has read the answer.
    static void drain(int sock) {
        ::shutdown(sock, SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::recv(sock, buf, sizeof buf, 0);
            if (n <= 0) break;
        }
    }
};

Request to_request(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.remote_addr = req.remote_addr;
    for (std::size_t i = 1; i < req.matches.size(); ++i) r.params.push_back(req.matches[i].str());
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    for (const auto& [k, v] : req.params) r.query_params.emplace(k, v);
    return r;
}

void send_file(const httplib::Request& req, httplib::Response& res, const fs::path& path,
               const std::string& type) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) throw std::system_error(ec, "stat " + path.string());
    for (const auto& [first, last] : req.ranges) {
        if (first >= 0 && static_cast<std::uint64_t>(first) >= size) {
            res.status = 416;
            res.set_header("Content-Range", fmt::format("bytes */{}", size));
            res.set_content(R"({"detail": "Range Not Satisfiable"})", "application/json");
            return;
        }
    }
    if (size == 0) {
        res.set_content("", type);
        return;
    }
    if (!req.ranges.empty() && (res.status == 200 || res.status == -1)) res.status = 206;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    auto holder = std::make_shared<int>(fd);
    res.set_content_provider(
        size, type,
        [holder](size_t offset, size_t length, httplib::DataSink& sink) {
            try {
                static thread_local std::vector<char> chunk(1 << 18);
                std::size_t want = std::min(length, chunk.size());
                ssize_t n = ::pread(*holder, chunk.data(), want, static_cast<off_t>(offset));
                if (n <= 0) return false;  // the file shrank or vanished: end the answer
                return sink.write(chunk.data(), static_cast<std::size_t>(n));
            } catch (...) {
                return false;
            }
        },
        [holder](bool) { ::close(*holder); });
}

void apply(const httplib::Request& req, httplib::Response& res, Response&& out) {
    res.status = out.status;
    for (auto& [k, v] : out.headers) res.set_header(k, v);
    if (out.file) send_file(req, res, *out.file, out.content_type);
    else res.set_content(std::move(out.body), out.content_type);
}

Response internal_error() { return Response::error(500, INTERNAL_ERROR); }

Response run_handler(const httplib::Request& req, const std::function<Response()>& body) {
    try {
        return body();
    } catch (const UserError& e) {
        return Response::error(e.status(), e.what());
    } catch (const ValidationError& e) {
        nlohmann::ordered_json loc = nlohmann::ordered_json::array();
        std::string_view where = e.location();
        while (!where.empty()) {
            auto dot = where.find('.');
            loc.push_back(std::string(where.substr(0, dot)));
            where = dot == std::string_view::npos ? "" : where.substr(dot + 1);
        }
        return Response::json(
            {{"detail", nlohmann::ordered_json::array({{{"loc", loc}, {"msg", e.what()}}})}}, 422);
    } catch (...) {
        log_failure(req.method, req.path, std::current_exception());
        return internal_error();
    }
}

/// Feeds httplib's multipart reader to the frame's part-by-part interface.
class HttplibMultipartReader final : public MultipartReader {
public:
    HttplibMultipartReader(const httplib::Request& req, const httplib::ContentReader& reader)
        : req_(req), reader_(reader) {}

    bool read(const PartBegin& begin, const PartData& data, const PartEnd& end) override {
        bool open = false;
        std::exception_ptr failure;
        auto guarded = [&](auto&& fn) {
            if (failure) return false;
            try {
                fn();
                return true;
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        };
        bool complete;
        if (req_.is_multipart_form_data()) {
            complete = reader_(
                [&](const httplib::MultipartFormData& file) {
                    return guarded([&] {
                        if (open && end) end();
                        open = true;
                        if (begin) begin({file.name, file.filename, file.content_type});
                    });
                },
                [&](const char* p, size_t n) {
                    return guarded([&] {
                        if (data) data(p, n);
                    });
                });
        } else {
            // A plain body is one unnamed part.
            open = true;
            if (begin) guarded([&] { begin({"", "", req_.get_header_value("Content-Type")}); });
            complete = reader_([&](const char* p, size_t n) {
                return guarded([&] {
                    if (data) data(p, n);
                });
            });
        }
        if (!failure && complete && open && end) guarded([&] { end(); });
        if (failure) std::rethrow_exception(failure);
        finished = complete;
        return complete;
    }

    bool finished = false;

private:
    const httplib::Request& req_;
    const httplib::ContentReader& reader_;
};

/// A request body as it comes off the connection: up to `size` bytes at a time, 0 at
/// its end, -1 when the connection broke, fell too far behind or framed it wrongly.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual ssize_t read(char* out, std::size_t size) = 0;
};

class LengthBody final : public BodySource {
public:
    LengthBody(SocketStream& stream, std::uint64_t length) : stream_(stream), left_(length) {}
    ssize_t read(char* out, std::size_t size) override {
        if (left_ == 0) return 0;
        ssize_t got = stream_.read(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
        if (got <= 0) return -1;
        left_ -= static_cast<std::uint64_t>(got);
        return got;
    }

private:
    SocketStream& stream_;
    std::uint64_t left_;
};

class ChunkedBody final : public BodySource {
public:
    explicit ChunkedBody(SocketStream& stream) : stream_(stream) {}
    ssize_t read(char* out, std::size_t size) override {
        if (ended_) return 0;
        if (left_ == 0) {
            if (started_ && !line(true)) return -1;  // the CRLF after a chunk's data
            started_ = true;
            if (!line(false)) return -1;
            std::optional<std::uint64_t> n = chunk_size();
            if (!n) return -1;
            if (*n == 0) {
                // Trailer fields up to the empty line; none of them is used.
                do {
                    if (!line(false)) return -1;
                } while (!line_.empty());
                ended_ = true;
                return 0;
            }
            left_ = *n;
        }
        ssize_t got = stream_.read(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, left_)));
        if (got <= 0) return -1;
        left_ -= static_cast<std::uint64_t>(got);
        return got;
    }

private:
    /// Reads one line into `line_` without its CRLF; `empty` asks for an empty one.
    bool line(bool empty) {
        line_.clear();
        char c;
        while (true) {
            if (stream_.read(&c, 1) != 1) return false;
            if (c == '\n') break;
            if (line_.size() >= 4096) return false;
            line_ += c;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        return !empty || line_.empty();
    }
    /// The hexadecimal size at the start of the line, before any chunk extension.
    std::optional<std::uint64_t> chunk_size() const {
        std::uint64_t n = 0;
        const char* first = line_.data();
        const char* last = first + line_.size();
        auto [end, ec] = std::from_chars(first, last, n, 16);
        if (ec != std::errc() || end == first) return std::nullopt;
        if (end < last && *end != ';' && *end != ' ' && *end != '\t') return std::nullopt;
        return n;
    }

    SocketStream& stream_;
    std::uint64_t left_ = 0;
    bool started_ = false, ended_ = false;
    std::string line_;
};

/// Reads a multipart body straight from the connection: large reads into the
/// parser's own buffer, and file data handed on without another copy.
class StreamMultipartReader final : public MultipartReader {
public:
    StreamMultipartReader(BodySource& body, std::string boundary)
        : body_(body), boundary_(std::move(boundary)) {}

    bool read(const PartBegin& begin, const PartData& data, const PartEnd& end) override {
        struct Forward final : MultipartSink {
            const PartBegin& b;
            const PartData& d;
            const PartEnd& e;
            Forward(const PartBegin& b, const PartData& d, const PartEnd& e) : b(b), d(d), e(e) {}
            void begin(const UploadPart& part) override {
                if (b) b(part);
            }
            void data(const char* bytes, std::size_t size) override {
                if (d) d(bytes, size);
            }
            void end() override {
                if (e) e();
            }
        } sink(begin, data, end);
        MultipartParser parser(boundary_);
        while (!parser.complete()) {
            ssize_t n = body_.read(parser.space(), parser.space_size());
            if (n <= 0) return false;  // broken off before the last part ended
            if (!parser.parse(static_cast<std::size_t>(n), sink)) {
                log().info("Unlesbarer Upload: {}", parser.error());
                return false;
            }
        }
        // What follows the last part is read away, so the connection can go on.
        char rest[4096];
        std::size_t read_away = 0;
        ssize_t n = 0;
        while (read_away <= 65536 && (n = body_.read(rest, sizeof rest)) > 0) {
            read_away += static_cast<std::size_t>(n);
        }
        finished = read_away <= 65536 && n == 0;
        return true;
    }

    bool finished = false;

private:
    BodySource& body_;
    std::string boundary_;
};

/// Puts `out` into `res`; an answer that cannot be put (a file gone meanwhile) becomes
/// the internal error.
void answer(const httplib::Request& req, httplib::Response& res, Response&& out) {
    try {
        apply(req, res, std::move(out));
    } catch (...) {
        log_failure(req.method, req.path, std::current_exception());
        apply(req, res, internal_error());
    }
}

/// Runs an upload route over `reader`; `params` are the route's segments when the
/// library did not match it. An answer that left the body unread closes the connection.
template <typename Reader>
void run_upload(const httplib::Request& req, httplib::Response& res, const UploadHandler& handler,
                Reader& reader, std::vector<std::string> params = {}) {
    exchange.answered_by_frame = true;
    Response out = run_handler(req, [&] {
        Request r = to_request(req);
        if (!params.empty()) r.params = std::move(params);
        return handler(r, reader);
    });
    if (!reader.finished && has_body(req)) exchange.close = true;
    answer(req, res, std::move(out));
}

}  // namespace

struct Server::Impl {
    FrameServer server;
    fs::path web_dir;
    GuardSettings guard;
    struct UploadRoute {
        std::regex pattern;
        UploadHandler handler;
    };
    std::vector<UploadRoute> upload_routes;

    const UploadRoute* upload_route(const std::string& path, std::smatch& match) const {
        for (const auto& route : upload_routes) {
            if (std::regex_match(path, match, route.pattern)) return &route;
        }
        return nullptr;
    }

    /// Multipart uploads are read by the frame's own parser; other bodies go the
    /// library's way.
    bool take_upload(const httplib::Request& req, httplib::Response& res, const UploadRoute& route,
                     const std::smatch& match) {
        if (!current_stream) return false;
        std::optional<std::string> boundary = multipart_boundary(req.get_header_value("Content-Type"));
        if (!boundary) return false;
        std::unique_ptr<BodySource> body;
        if (req.has_header("Transfer-Encoding")) {
            if (to_lower_ascii(trim(req.get_header_value("Transfer-Encoding"))) != "chunked") return false;
            body = std::make_unique<ChunkedBody>(*current_stream);
        } else {
            body = std::make_unique<LengthBody>(*current_stream, content_length(req));
        }
        StreamMultipartReader reader(*body, std::move(*boundary));
        std::vector<std::string> params;
        for (std::size_t i = 1; i < match.size(); ++i) params.push_back(match[i].str());
        run_upload(req, res, route.handler, reader, std::move(params));
        return true;
    }

    httplib::Server::HandlerResponse refuse(httplib::Response& res, const httplib::Request& req,
                                            int status, std::string_view message) {
        exchange.close = has_body(req);
        Response r = Response::error(status, message);
        res.status = r.status;
        res.set_content(r.body, r.content_type);
        return httplib::Server::HandlerResponse::Handled;
    }

    httplib::Server::HandlerResponse pre_routing(const httplib::Request& req, httplib::Response& res) {
        const std::string& path = req.path;
        if (framing_problem(req)) {
            // Where this request ends is unknown: nothing more is read from the connection.
            exchange.close = true;
            res.status = 400;
            res.set_content(R"({"detail": "Bad Request"})", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        // On the user's own machine every page in the browser can reach the server:
        // answer only names that no outside DNS can point here, and act only for the
        // program's own page.
        if (!guard.server) {
            std::string host = req.get_header_value("Host");
            if (req.has_header("Host") && !host_is_local(host)) {
                return refuse(res, req, 403,
                              "Unbekannte Adresse – bitte über 127.0.0.1 oder localhost öffnen");
            }
            if (!same_site_request(req.method, host, req.get_header_value("Origin"),
                                   req.get_header_value("Sec-Fetch-Site"))) {
                return refuse(res, req, 403, "Anfrage einer fremden Seite abgelehnt");
            }
        }
        if (starts_with(path, "/api/")) {
            if (guard.last_request) guard.last_request->store(now_seconds());
            if (guard.server && guard.limiter) {
                std::string action = path == "/api/img" ? "img" : "api";
                std::string key = ip_key(
                    client_ip(true, req.get_header_value("X-Real-IP"), req.remote_addr));
                if (!guard.limiter->hit(key, action)) {
                    exchange.early_refusal = true;
                    exchange.close = has_body(req);
                    Response r = Response::error(429, TOO_MANY_REQUESTS);
                    res.status = r.status;
                    res.set_content(r.body, r.content_type);
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
        }
        // A visitor's slow requests may hold only a few workers at once.
        if (guard.server) {
            std::string visitor =
                ip_key(client_ip(true, req.get_header_value("X-Real-IP"), req.remote_addr));
            if (!server.in_flight.acquire(visitor)) {
                exchange.early_refusal = true;
                return refuse(res, req, 429, TOO_MANY_PARALLEL);
            }
            exchange.visitor = visitor;
        }
        bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
        std::smatch match;
        const UploadRoute* upload = req.method == "POST" ? upload_route(path, match) : nullptr;
        // HTTP/1.1 reads a request without a length as one without a body; waiting
        // for the connection to end would hold a worker for nothing.
        if (!chunked && !req.has_header("Content-Length") &&
            (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
            const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
        }
        // Bodies of routes that do not stream are read into memory whole; keep them small.
        if (!upload && content_length(req) > MAX_PLAIN_BODY) {
            exchange.close = true;
            return refuse(res, req, 413, BODY_TOO_LARGE);
        }
        if (current_stream) {
            // A chunked body's size is known only as it comes: stop reading it at the
            // cap (its framing allowed for); the handler then refuses what came whole.
            std::optional<std::size_t> limit;
            if (!upload) limit = 2 * MAX_PLAIN_BODY;
            current_stream->begin_body(limit);
        }
        if (upload && take_upload(req, res, *upload, match)) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void post_routing(const httplib::Request& req, httplib::Response& res) {
        for (const Header& h : SECURITY_HEADERS) {
            if (!res.has_header(std::string(h.name).c_str())) {
                res.set_header(std::string(h.name).c_str(), std::string(h.value).c_str());
            }
        }
        if (!exchange.early_refusal && !res.has_header("Cache-Control")) {
            const std::string& path = req.path;
            if (starts_with(path, "/api/")) {
                res.set_header("Cache-Control", "no-store");
            } else if (path == "/" || ends_with(path, ".css") || ends_with(path, ".js") ||
                       ends_with(path, ".svg") || ends_with(path, ".html")) {
                res.set_header("Cache-Control", "public, max-age=300");
            }
        }
        // httplib's own refusals (413, 414, unparsable requests) leave the body unread.
        if (res.status == 413 || res.status == 414 || (res.status == 400 && !exchange.answered_by_frame)) {
            exchange.close = true;
        }
        if (exchange.close) {
            res.headers.erase("Keep-Alive");
            res.set_header("Connection", "close");
        }
    }

    httplib::Server::HandlerResponse error_page(const httplib::Request&, httplib::Response& res) {
        if (exchange.body_too_large) {
            // The body was cut off at the cap: the rest must not be read as a request.
            exchange.close = true;
            res.status = 413;
            res.set_content(Response::error(413, BODY_TOO_LARGE).body, "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!res.body.empty() || res.status == 416) return httplib::Server::HandlerResponse::Unhandled;
        const char* detail = res.status == 404   ? "Not Found"
                             : res.status == 405 ? "Method Not Allowed"
                             : res.status == 413 ? "Request Entity Too Large"
                             : res.status == 500 ? INTERNAL_ERROR
                                                 : "Bad Request";
        if (res.status == 500) {
            res.set_content(Response::error(500, INTERNAL_ERROR).body, "application/json");
        } else {
            res.set_content(nlohmann::json({{"detail", detail}}).dump(), "application/json");
        }
        return httplib::Server::HandlerResponse::Handled;
    }

    void serve_static(const httplib::Request& req, httplib::Response& res) {
        exchange.answered_by_frame = true;
        const std::string& path = req.path;
        auto not_found = [&] {
            res.status = 404;
            res.set_content(R"({"detail": "Not Found"})", "application/json");
        };
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return not_found();
        fs::path relative;
        for (const auto& part : fs::path(path.substr(1))) {
            if (part == ".." || part == ".") return not_found();
            if (!part.empty()) relative /= part;
        }
        std::error_code ec;
        fs::path root = fs::weakly_canonical(web_dir, ec);
        fs::path target = fs::weakly_canonical(root / relative, ec);
        if (ec || !is_within(target, root)) return not_found();
        if (fs::is_directory(target, ec)) target /= "index.html";
        if (!fs::is_regular_file(target, ec)) return not_found();
        try {
            send_file(req, res, target, content_type_for(target));
        } catch (...) {
            not_found();
        }
    }
};

Server::Server(const Router& routes, fs::path web_dir, GuardSettings guard, ServerSettings settings)
    : impl_(std::make_unique<Impl>()) {
    Impl& im = *impl_;
    im.web_dir = std::move(web_dir);
    im.guard = guard;
    auto& s = im.server;

    int threads = std::max(1, settings.threads);
    s.new_task_queue = [threads] { return new ElasticTaskQueue(static_cast<size_t>(threads)); };
    s.keep_alive_s = settings.keep_alive_s;
    s.set_keep_alive_timeout(settings.keep_alive_s);
    s.set_tcp_nodelay(true);
    s.set_read_timeout(30);
    s.set_write_timeout(30);
    // Uploads are limited per file by the upload handlers; everything else by the guard.
    s.set_payload_max_length(std::numeric_limits<size_t>::max());

    Impl* self = &im;
    for (const auto& route : routes.routes()) {
        std::string pattern = Router::to_regex(route.pattern);
        if (route.upload) {
            UploadHandler handler = route.upload;
            im.upload_routes.push_back({std::regex(pattern), handler});
            s.Post(pattern, [handler](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& content) {
                HttplibMultipartReader reader(req, content);
                run_upload(req, res, handler, reader);
            });
            continue;
        }
        Handler handler = route.handler;
        auto wrapped = [handler](const httplib::Request& req, httplib::Response& res) {
            exchange.answered_by_frame = true;
            Response out = run_handler(req, [&] {
                if (req.body.size() > MAX_PLAIN_BODY) return Response::error(413, BODY_TOO_LARGE);
                return handler(to_request(req));
            });
            answer(req, res, std::move(out));
        };
        if (route.method == "GET") s.Get(pattern, wrapped);
        else s.Post(pattern, wrapped);
    }
    // The static interface takes every GET and HEAD that no route took.
    s.Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
        self->serve_static(req, res);
    });

    s.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        try {
            return self->pre_routing(req, res);
        } catch (...) {
            log_failure(req.method, req.path, std::current_exception());
            res.status = 500;
            res.set_content(Response::error(500, INTERNAL_ERROR).body, "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
    });
    s.set_post_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        try {
            self->post_routing(req, res);
        } catch (...) {
        }
    });
    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [self](const httplib::Request& req, httplib::Response& res) {
            try {
                return self->error_page(req, res);
            } catch (...) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
        }));
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        log_failure(req.method, req.path, ep);
        res.status = 500;
        res.set_content(Response::error(500, INTERNAL_ERROR).body, "application/json");
    });
}

Server::~Server() = default;

int Server::bind(const std::string& host, int port) {
    auto& s = impl_->server;
    int bound = port;
    if (port == 0) {
        bound = s.bind_to_any_port(host);
        if (bound < 0) throw std::runtime_error(fmt::format("Adresse {} nicht verfügbar", host));
    } else if (!s.bind_to_port(host, port)) {
        throw std::runtime_error(fmt::format("Adresse {}:{} nicht verfügbar", host, port));
    }
    return bound;
}

void Server::serve() {
    auto& s = impl_->server;
    // httplib listens with a backlog of 5; many browsers connecting at once need more.
    ::listen(s.listening_socket(), 1024);
    s.listen_after_bind();
}

void Server::serve_connection(int fd) { impl_->server.process_and_close_socket(fd); }

void Server::stop() { impl_->server.stop(); }

bool Server::running() const { return impl_->server.is_running(); }

}  // namespace velunor::http
