/*
 * Serves HTTP requests over accepted sockets, with the I/O thread waiting for readiness and a
 * worker pool running the code that may block. A Connection reads a head into an Exchange, lets
 * the guard judge it, matches a route, takes in the body, and then sends one answer before it
 * turns to the next request or drains and closes. Its phase says which step is under way and what
 * a readiness event or an expired timer means. Work for handlers, upload receivers and streamed
 * answers goes out through on_worker and comes back through back_on_io, so that phase, buffer
 * offsets and socket change on the I/O thread. Frame holds what connections share: routes,
 * settings, the pool, the connection tables and the per-visitor count of requests in flight.
 */
#include "http/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "core/clock.h"
#include "core/logging.h"
#include "http/error_documents.h"
#include "http/file_answer.h"
#include "http/guard.h"
#include "http/multipart.h"
#include "http/request_head.h"
#include "http/static_files.h"
#include "security/rate_limiter.h"

namespace velunor::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Checked against a declared length before reading, and again while bytes collect, as a chunked
// body declares none. Exactly 1048576 bytes still pass.
constexpr std::size_t MAX_PLAIN_BODY = 1048576;  // JSON bodies are small
// Size of the first read buffer. Once 8192 unread bytes sit in it without a complete head,
// on_readable asks for the full head limit instead.
constexpr std::size_t HEAD_BUFFER = 16384;
constexpr std::size_t BODY_BUFFER = 256 * 1024;
constexpr std::size_t MAX_IN_FLIGHT = 16;  // requests of one visitor at once, server mode
// Runs from the connection's start and once more from the first bytes of a head. Further bytes of
// the same head do not extend it.
constexpr auto HEAD_DEADLINE = 10s;
constexpr auto BODY_GRACE = 10s;
constexpr double MIN_BODY_RATE = 1024;  // bytes a second, after the grace
// Restarted whenever a write blocks, so it limits a standstill and not the length of the whole
// answer.
constexpr auto WRITE_STALL = 30s;
constexpr auto DRAIN_TIME = 2s;
constexpr std::size_t DRAIN_BYTES = 1 << 20;
constexpr char BROKEN_UPLOAD[] = "Upload unvollständig oder beschädigt";

}  // namespace

// The pool gets at least one thread: a setting of 0 or less counts as 1. Taking the maximum before
// the cast also keeps a negative number from becoming a huge size.
Frame::Frame(asio::io_context& io, const Router& routes, std::filesystem::path web_dir,
             GuardSettings guard, ServerSettings settings)
    : io(io),
      workers(static_cast<std::size_t>(std::max(1, settings.threads)), "http"),
      routes(routes),
      web_dir(std::move(web_dir)),
      guard(guard),
      settings(settings) {}

// Takes a place for one more request of this visitor. With 15 in flight the call succeeds and
// makes it 16; the next one returns false and leaves the count alone. Each success needs one
// matching release, or the place stays taken.
bool Frame::admit(const std::string& visitor) {
    std::lock_guard lock(places_mutex_);
    std::size_t& n = places_[visitor];
    if (n >= MAX_IN_FLIGHT) return false;
    ++n;
    return true;
}

// Gives a place back and erases the entry at zero, so the map holds only visitors with a request
// in flight. An unknown visitor is ignored.
void Frame::release(const std::string& visitor) {
    std::lock_guard lock(places_mutex_);
    auto it = places_.find(visitor);
    if (it != places_.end() && --it->second == 0) places_.erase(it);
}

/// One request from its head to the end of its answer.
struct Exchange {
    // begin_request moves the headers out into request; look them up there afterwards. Framing,
    // length and version are still read from here.
    RequestHead head;
    // Reads the head and then the body, keeping its position in the body between calls to
    // parse_body.
    RequestParser parser;
    Request request;
    // Stays null when no route matches; dispatch then tries the static files.
    const Router::Route* route = nullptr;
    // A non-empty visitor in here means a place to give back, which release_place does.
    GuardVerdict verdict;
    bool early = false;
    // A plain body collects in request.body; an upload's goes to its receiver.
    bool too_large = false;
    // Dropped without finish() when the upload fails, which is how a partly received upload is
    // discarded.
    std::unique_ptr<UploadSink> sink;
    std::unique_ptr<MultipartParser> multipart;
    std::uint64_t body_bytes = 0;  ///< off the connection, for the rate
    Clock::time_point body_start;
    // An answer made while it is sent; chunked unless the client speaks HTTP/1.0,
    // which learns of the end when the connection closes.
    std::shared_ptr<BodyStream> stream;
    bool chunked = false;
};

/// One connection, driven by readiness on the I/O thread: an idle or slow connection
/// holds no thread, only this object and, while bytes are pending, a buffer.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Frame& frame, int fd, std::string peer)
        : frame_(frame), socket_(frame.io, fd), timer_(frame.io), peer_(std::move(peer)) {}

    // Needs a shared_ptr to exist already, because both the timer and the wait take
    // shared_from_this().
    void start() {
        phase_ = Phase::Idle;
        arm(Clock::now() + HEAD_DEADLINE);
        wait_readable();
    }

    // Ends the connection from whatever phase it is in; a second call does nothing. Closing the
    // socket and cancelling the timer makes pending waits return with an error, and their handlers
    // then leave without acting.
    void close() {
        if (phase_ == Phase::Closed) return;
        auto keep = shared_from_this();  // the table's reference goes below
        // Must be read before the phase is overwritten, as it decides who destroys the exchange.
        bool busy = phase_ == Phase::Worker;
        phase_ = Phase::Closed;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        release_place();
        // A worker may still use the exchange; it is dropped when the worker reports.
        if (!busy) ex_.reset();
        buffer_.reset();
        frame_.connections.erase(this);
        // An empty key means the connection was not counted per address, so there is nothing to
        // take off.
        if (!address_key_.empty()) {
            auto it = frame_.per_address.find(address_key_);
            if (it != frame_.per_address.end() && --it->second == 0) frame_.per_address.erase(it);
        }
        self_.reset();
        // Called last, when the tables no longer list this connection.
        if (frame_.on_closed) frame_.on_closed();
    }

    /// The connection table holds the connection until it ends.
    void keep_alive_by_table(std::shared_ptr<Connection> self, std::string address_key) {
        self_ = std::move(self);
        address_key_ = std::move(address_key);
    }

  private:
    // A request usually goes Idle, Head, Body if it has one, Worker if a handler runs, then Write.
    // Uploads alternate between Body and Worker, streamed answers between Write and Worker. After
    // Write comes Idle again, or Drain when the connection is to end. Closed is final.
    enum class Phase { Idle, Head, Body, Worker, Write, Drain, Closed };

    // ---- reading ----

    void wait_readable() {
        // The wait reports once and reads nothing itself, so every path that wants more bytes must
        // call this again. The captured pointer keeps the connection alive until then.
        socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               if (ec || self->phase_ == Phase::Closed) return;
                               self->on_readable();
                           });
    }

    // Unread bytes lie in [begin_, end_); what comes before begin_ has been consumed.
    std::size_t buffered() const { return end_ - begin_; }

    /// Room to read into: compacts, and grows up to `capacity`.
    void make_room(std::size_t capacity) {
        // An empty buffer restarts at the front for free. A full one with consumed bytes before
        // begin_ is shifted: with begin_ 100 and end_ 16384, 16284 bytes move down and 100 become
        // free. A full buffer with begin_ at 0 stays full, which the caller has to check.
        if (begin_ == end_) begin_ = end_ = 0;
        if (capacity_ < capacity) {
            auto bigger = std::make_unique<char[]>(capacity);
            if (buffered()) std::memcpy(bigger.get(), buffer_.get() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
            buffer_ = std::move(bigger);
            capacity_ = capacity;
        } else if (end_ == capacity_ && begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
    }

    void on_readable() {
        if (phase_ == Phase::Drain) return drain();
        std::size_t want = phase_ == Phase::Body ? BODY_BUFFER : HEAD_BUFFER;
        // A head may span up to its limit; one byte past it find_head_end refuses.
        if (phase_ != Phase::Body && buffered() >= HEAD_BUFFER / 2) want = MAX_HEAD_BYTES + 1;
        make_room(want);
        // Has to come before recv: a read of size zero returns 0 and would pass for the end of the
        // stream.
        if (end_ == capacity_) return process();  // the head is over its limit: refused there
        ssize_t n =
            ::recv(socket_.native_handle(), buffer_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
        if (n < 0) {
            // Readiness is only a hint; if no bytes are there after all, wait again and leave the
            // deadline as it is.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return wait_readable();
            return close();
        }
        if (n == 0) {
            // The client has finished sending but may still be reading, so buffered requests are
            // processed and answered before the connection closes.
            eof_ = true;
        } else {
            end_ += static_cast<std::size_t>(n);
            if (ex_ && phase_ == Phase::Body) ex_->body_bytes += static_cast<std::size_t>(n);
        }
        process();
    }

    void process() {
        switch (phase_) {
            case Phase::Idle:
            case Phase::Head:
                return read_head();
            case Phase::Body:
                return ex_->sink ? feed_upload() : read_plain_body();
            default:
                return;
        }
    }

    // Looks for a complete head in the buffer and starts the request once it is there. It is
    // called after each read and also straight from answer_sent, when the next request is already
    // buffered.
    void read_head() {
        if (buffered() == 0) {
            if (eof_) return close();
            // Idle between requests: no buffer kept.
            buffer_.reset();
            capacity_ = begin_ = end_ = 0;
            if (phase_ != Phase::Idle) {
                phase_ = Phase::Idle;
                arm(Clock::now() + std::chrono::seconds(std::max(1, frame_.settings.keep_alive_s)));
            }
            return wait_readable();
        }
        // The first bytes end the idle time and start the head's own deadline. Later reads find
        // the phase at Head and do not renew it, so a client cannot stretch it by sending single
        // bytes.
        if (phase_ == Phase::Idle) {
            phase_ = Phase::Head;
            arm(Clock::now() + HEAD_DEADLINE);
        }
        HeadProblem problem;
        // A result of 0 without a problem means the head is not complete yet; otherwise it is the
        // head's length, counted from begin_.
        std::size_t end =
            find_head_end(std::string_view(buffer_.get() + begin_, buffered()), problem);
        if (problem.status) return refuse(problem.status, problem.why);
        if (end == 0) {
            // The client stopped in the middle of a head, so there is no request to answer.
            if (eof_) return close();
            return wait_readable();
        }
        ex_ = std::make_unique<Exchange>();
        if (!ex_->parser.parse_head(std::string_view(buffer_.get() + begin_, end), ex_->head,
                                    problem)) {
            return refuse(problem.status, problem.why);
        }
        // Only the head is consumed. What follows in the buffer is this request's body or the next
        // request.
        begin_ += end;
        begin_request();
    }

    // Turns the parsed head into a Request and picks the way on. The guard comes first, so a
    // refused request never reaches the routes; then come upload routes, requests without a body,
    // and plain bodies.
    void begin_request() {
        Exchange& ex = *ex_;
        Request& r = ex.request;
        r.method = ex.head.method;
        std::string_view target = ex.head.target;
        std::size_t question = target.find('?');
        // "/a?x=1" gives the path "/a" and the query "x=1". Without a question mark the whole
        // target is the path, since substr accepts npos as a length. The split comes before
        // decoding, so an encoded question mark stays part of the path.
        r.path = percent_decode(target.substr(0, question), Plus::Literal);
        if (question != std::string_view::npos)
            parse_query(target.substr(question + 1), r.query_params);
        r.headers = std::move(ex.head.headers);
        r.remote_addr = peer_;
        // Only ever set, never cleared: once a request asks for the end, the connection closes
        // after that answer.
        if (!ex.head.keep_alive) close_after_ = true;

        // A missing header gives an empty view. The views point into r.headers, which must not
        // change while they are in use.
        auto header = [&](std::string_view name) -> std::string_view {
            auto it = r.headers.find(name);
            return it == r.headers.end() ? std::string_view() : std::string_view(it->second);
        };
        GuardFacts facts;
        facts.mode = frame_.guard.mode;
        facts.method = r.method;
        facts.path = r.path;
        // Assigned only if the header is present, so a missing Host leaves the field at its
        // default.
        if (auto it = r.headers.find("Host"); it != r.headers.end()) facts.host = it->second;
        facts.origin = header("Origin");
        facts.fetch_site = header("Sec-Fetch-Site");
        facts.real_ip = header("X-Real-IP");
        facts.peer = peer_;
        GuardLimits limits;
        // In other modes both callbacks stay unset, and no rate or place is counted through them.
        if (frame_.guard.mode == Mode::Server) {
            if (frame_.guard.limiter) {
                limits.hit = [this](const std::string& key, LimitedAction action) {
                    return frame_.guard.limiter->hit(key, action);
                };
            }
            limits.admit = [this](const std::string& visitor) { return frame_.admit(visitor); };
        }
        ex.verdict = guard_request(facts, limits);
        if (ex.verdict.api && frame_.guard.last_request)
            frame_.guard.last_request->store(steady_seconds());
        bool has_body = ex.head.framing != BodyFraming::None;
        if (ex.verdict.refusal) {
            // An answer given before the body is read ends the connection: the rest of
            // the body must never be read as a new request.
            if (has_body) close_after_ = true;
            ex.early = ex.verdict.early;
            return respond(std::move(*ex.verdict.refusal));
        }
        // Matching before the body is read lets an upload route supply its receiver in time. The
        // match also fills r.params.
        ex.route = frame_.routes.match(r.method, r.path, r.params);
        if (ex.route && ex.route->upload) return open_upload();
        if (!has_body) return dispatch();
        // A declared length over the limit is answered without reading any of the body, and the
        // connection must then end because those bytes may still arrive.
        if (ex.head.framing == BodyFraming::Length && ex.head.length > MAX_PLAIN_BODY) {
            close_after_ = true;
            return respond(protocol_error(413));
        }
        start_body();
        // Part or all of the body may have arrived with the head. It is parsed at once, because
        // the socket reports no readiness for bytes already taken from it.
        read_plain_body();
    }

    void start_body() {
        phase_ = Phase::Body;
        ex_->body_start = Clock::now();
        // Bytes that came along with the head count towards the rate as well.
        ex_->body_bytes = buffered();
        arm_body_deadline();
        // Only a client that has sent nothing of its body yet can still be waiting for this
        // go-ahead.
        if (ex_->head.expect_continue && buffered() == 0) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            ::send(socket_.native_handle(), go_on.data(), go_on.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    // Allows time in proportion to what has arrived, always measured from the start of the body,
    // so it enforces an average rate. With no bytes the limit is 10 s after the start; with 102400
    // bytes it is 100 s plus the grace, 110 s after the start.
    void arm_body_deadline() {
        auto allowed = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(ex_->body_bytes) / MIN_BODY_RATE));
        arm(ex_->body_start + BODY_GRACE + allowed);
    }

    // Parses what is buffered, then answers, dispatches or waits for more. The parser returns how
    // many bytes it used, or a negative number for a malformed body; unused bytes stay in the
    // buffer.
    void read_plain_body() {
        Exchange& ex = *ex_;
        std::ptrdiff_t used =
            ex.parser.parse_body(std::string_view(buffer_.get() + begin_, buffered()),
                                 [&](const char* data, std::size_t size) {
                                     // With 1048570 bytes collected, 6 more fit and 7 do not. The
                                     // callback cannot stop the parser, so it sets a flag that is
                                     // checked after the call.
                                     if (ex.request.body.size() + size > MAX_PLAIN_BODY) {
                                         ex.too_large = true;
                                     } else {
                                         ex.request.body.append(data, size);
                                     }
                                 });
        if (used < 0) return refuse(400, "malformed chunked body");
        begin_ += static_cast<std::size_t>(used);
        if (ex.too_large) {
            close_after_ = true;
            return respond(protocol_error(413));
        }
        // Asked before eof_, so a complete body is still answered when the client has already
        // finished sending.
        if (ex.parser.done()) return dispatch();
        if (eof_) return close();
        arm_body_deadline();
        wait_readable();
    }

    // ---- handlers ----

    /// Runs `work` on a worker; its answer comes back to the I/O thread.
    void on_worker(std::function<void(Connection&)> work) {
        phase_ = Phase::Worker;
        timer_.cancel();
        frame_.workers.submit([self = shared_from_this(), work = std::move(work)] { work(*self); });
    }

    // Steps capture the connection as a plain reference; the pointer held here keeps that
    // reference valid. If the connection was closed meanwhile, the step is skipped and the
    // exchange that close() left behind is destroyed. std::function requires copyable callables,
    // so whatever a step captures must be copyable.
    void back_on_io(std::function<void()> step) {
        asio::post(frame_.io, [self = shared_from_this(), step = std::move(step)] {
            if (self->phase_ == Phase::Closed) {
                self->ex_.reset();
                return;
            }
            step();
        });
    }

    void dispatch() {
        Exchange& ex = *ex_;
        if (!ex.route) return serve_static();
        // The handler works on the exchange and does not touch the connection's own state; the
        // answer is handed over by the posted step.
        on_worker([](Connection& c) {
            Exchange& e = *c.ex_;
            Response out = run_handler(e.request.method, e.request.path,
                                       [&] { return e.route->handler(e.request); });
            c.back_on_io([&c, out = std::move(out)]() mutable { c.respond(std::move(out)); });
        });
    }

    // Runs on the I/O thread. Methods other than GET and HEAD are never given a file and end in
    // the 404 branch.
    void serve_static() {
        Exchange& ex = *ex_;
        const Request& r = ex.request;
        std::optional<std::filesystem::path> file;
        if (r.method == "GET" || r.method == "HEAD") file = static_file(frame_.web_dir, r.path);
        if (!file) {
            std::optional<std::string> page = not_found_page(frame_.web_dir, r.method, r.path);
            if (!page) return respond(protocol_error(404));
            Response missing;
            missing.status = 404;
            missing.content_type = content_type_for("404.html");
            missing.body = std::move(*page);
            return respond(std::move(missing));
        }
        Response out;
        out.content_type = content_type_for(*file);
        // Only the path is passed on; respond opens the file and works out the range.
        out.file = *file;
        respond(std::move(out));
    }

    // ---- uploads ----

    void open_upload() {
        on_worker([](Connection& c) {
            Exchange& e = *c.ex_;
            std::optional<Response> refusal;
            try {
                e.sink = e.route->upload(e.request);
                // Thrown into the catch block below, so a missing receiver is answered the same
                // way as an exception from the route.
                if (!e.sink) throw std::logic_error("upload route without a receiver");
                std::string type = e.request.header("Content-Type");
                if (auto boundary = multipart_boundary(type)) {
                    e.multipart = std::make_unique<MultipartParser>(std::move(*boundary));
                } else if (is_form_data(type) && e.head.framing != BodyFraming::None) {
                    // A form without a usable boundary cannot be cut into its parts.
                    e.sink.reset();
                    refusal = Response::error(400, BROKEN_UPLOAD);
                } else {
                    // A plain body is one unnamed part.
                    e.sink->begin({"", "", e.request.header("Content-Type")});
                }
            } catch (...) {
                // Rethrown inside run_handler, so a failing receiver yields its answer the same
                // way a failing handler does.
                auto failure = std::current_exception();
                e.sink.reset();
                refusal = run_handler(e.request.method, e.request.path,
                                      [&]() -> Response { std::rethrow_exception(failure); });
            }
            if (!refusal && e.head.framing == BodyFraming::None) {
                // No body at all: the receiver answers with what it has (nothing).
                refusal = run_handler(e.request.method, e.request.path, [&] {
                    // With a multipart parser no part was begun here, so none is ended.
                    if (!e.multipart) e.sink->end();
                    return e.sink->finish();
                });
                e.sink.reset();
                c.back_on_io(
                    [&c, answer = std::move(*refusal)]() mutable { c.respond(std::move(answer)); });
                return;
            }
            c.back_on_io([&c, refusal = std::move(refusal)]() mutable {
                if (refusal) {
                    c.close_after_ = true;  // the body stays unread
                    return c.respond(std::move(*refusal));
                }
                // Any 100 Continue goes out only now, after the receiver has been accepted. A
                // refused upload never invites the client to send its body.
                c.start_body();
                c.feed_upload();
            });
        });
    }

    /// Hands the buffered body bytes to the upload's receiver on a worker; the I/O
    /// thread reads no more until the worker is through them.
    void feed_upload() {
        if (buffered() == 0) {
            if (eof_) return close();
            arm_body_deadline();
            return wait_readable();
        }
        std::string_view bytes(buffer_.get() + begin_, buffered());
        // The worker does not move begin_; it reports the bytes used, and the posted step advances
        // the buffer on the I/O thread.
        on_worker([bytes](Connection& c) {
            Exchange& e = *c.ex_;
            std::optional<Response> answer;
            bool malformed = false;
            std::ptrdiff_t used = 0;
            try {
                used = e.parser.parse_body(bytes, [&](const char* data, std::size_t size) {
                    // The parser cannot be stopped from within the callback, so the remaining
                    // pieces are skipped.
                    if (malformed) return;
                    if (e.multipart) {
                        if (!e.multipart->feed(data, size, *e.sink)) {
                            log().info("Unlesbarer Upload: {}", e.multipart->error());
                            malformed = true;
                        }
                    } else {
                        e.sink->data(data, size);
                    }
                });
                if (used < 0) {
                    malformed = true;
                } else if (e.parser.done() && !malformed) {
                    if (!e.multipart) e.sink->end();
                    // The framing can end before the form does, for instance when the declared
                    // length is reached ahead of the closing boundary. Such a form counts as
                    // damaged.
                    if (e.multipart && !e.multipart->complete()) malformed = true;
                }
                if (malformed) {
                    // A body that cannot be read whole is no form at all: what came of
                    // it is dropped with the receiver, and no field counts as missing.
                    e.sink.reset();
                    answer = Response::error(400, BROKEN_UPLOAD);
                } else if (e.parser.done()) {
                    // finish() runs only once the whole body has been parsed and passed on without
                    // an error.
                    answer = run_handler(e.request.method, e.request.path,
                                         [&] { return e.sink->finish(); });
                }
            } catch (...) {
                auto failure = std::current_exception();
                answer = run_handler(e.request.method, e.request.path,
                                     [&]() -> Response { std::rethrow_exception(failure); });
                malformed = true;  // the rest of the body is not read
            }
            c.back_on_io([&c, used, malformed, answer = std::move(answer)]() mutable {
                if (used > 0) c.begin_ += static_cast<std::size_t>(used);
                if (answer) {
                    c.ex_->sink.reset();
                    // The position in the byte stream is no longer reliable after a broken body,
                    // so no further request may be read from it.
                    if (malformed) c.close_after_ = true;
                    return c.respond(std::move(*answer));
                }
                c.phase_ = Phase::Body;
                // No answer means the body is not complete; with the client's side ended, the rest
                // can never come.
                if (c.eof_) return c.close();
                c.arm_body_deadline();
                c.wait_readable();
            });
        });
    }

    // ---- writing ----

    void respond(Response out) {
        Exchange* ex = ex_.get();
        std::string_view path = ex ? std::string_view(ex->request.path) : std::string_view();
        bool head_only = ex && ex->request.method == "HEAD";
        finish_headers(path, ex && ex->early ? Answer::EarlyRefusal : Answer::Regular, out);

        std::vector<std::pair<std::string, std::string>> extra;
        std::uint64_t length = out.body.size();
        pieces_.clear();
        if (out.file) {
            int fd = ::open(out.file->c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                if (fd >= 0) ::close(fd);
                log_failure(ex ? ex->request.method : "", path,
                            std::make_exception_ptr(std::system_error(
                                errno, std::generic_category(), "open " + out.file->string())));
                Response failed = Response::error(500, INTERNAL_ERROR);
                finish_headers(path, Answer::Regular, failed);
                return respond(std::move(failed));
            }
            // Ranges apply only to a 200; a file sent with another status goes out whole.
            std::string range = ex && out.status == 200 ? ex->request.header("Range") : "";
            FilePlan plan =
                plan_file_answer(static_cast<std::uint64_t>(st.st_size), out.content_type, range);
            out.status = plan.status;
            // The type was handed to the plan, whose headers take the place of this field;
            // clearing it keeps the code below from writing its own Content-Type line.
            out.content_type.clear();
            extra = std::move(plan.headers);
            pieces_ = std::move(plan.body);
            length = plan.length;
            // From here the connection owns the descriptor; answer_sent or close() closes it, also
            // after a HEAD request.
            file_ = fd;
        }
        bool streamed = out.stream && !out.file;
        if (streamed) {
            bool chunked = ex && ex->head.version != 10;
            if (chunked) {
                extra.emplace_back("Transfer-Encoding", "chunked");
            } else {
                // Without chunks only the closing of the connection can mark the end of the body.
                close_after_ = true;
            }
            // For HEAD the stream is not kept, so none of it is produced, though the headers are
            // the same as for GET.
            if (ex && !head_only) {
                ex->stream = std::move(out.stream);
                ex->chunked = chunked;
            }
        }
        std::string& head = out_;
        head.clear();
        fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", out.status,
                       reason_phrase(out.status));
        if (!out.content_type.empty())
            fmt::format_to(std::back_inserter(head), "Content-Type: {}\r\n", out.content_type);
        for (const auto& [name, value] : extra)
            fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
        for (const auto& [name, value] : out.headers) {
            fmt::format_to(std::back_inserter(head), "{}: {}\r\n", name, value);
        }
        // For HEAD this is still the length the body would have had, as only the pieces are
        // dropped below.
        if (!streamed) fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", length);
        if (close_after_) {
            head += "Connection: close\r\n";
        } else if (ex && ex->head.version == 10) {
            // HTTP/1.0 closes by default, so keeping the connection open has to be said.
            head += "Connection: keep-alive\r\n";
        }
        head += "\r\n";
        if (head_only) {
            pieces_.clear();
        } else if (!out.file && !streamed) {
            // Appending the text lets head and body leave in the same send where the socket has
            // room.
            head += out.body;
        }
        out_offset_ = 0;
        piece_ = 0;
        piece_offset_ = 0;
        phase_ = Phase::Write;
        write_some();
    }

    // Sends until the socket is full or the answer is out: first out_, then the pieces in order,
    // then the stream. The offsets are members, so a call after a blocked write goes on where the
    // last one stopped.
    void write_some() {
        int fd = socket_.native_handle();
        while (true) {
            if (out_offset_ < out_.size()) {
                ssize_t n = ::send(fd, out_.data() + out_offset_, out_.size() - out_offset_,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0) return write_blocked();
                out_offset_ += static_cast<std::size_t>(n);
                continue;
            }
            if (piece_ >= pieces_.size()) {
                if (ex_ && ex_->stream) return pull_stream();
                return answer_sent();
            }
            BodyPiece& p = pieces_[piece_];
            if (!p.from_file) {
                // Reached only when out_ has been sent completely, so overwriting it loses
                // nothing.
                out_ = std::move(p.text);
                out_offset_ = 0;
                ++piece_;
                continue;
            }
            // Both ends of the range are inclusive. For 100 to 199 with 60 bytes sent, 199 - 100 +
            // 1 - 60 leaves 40, and the next read starts at offset 160.
            std::uint64_t left = p.range.last - p.range.first + 1 - piece_offset_;
            if (left == 0) {
                ++piece_;
                piece_offset_ = 0;
                continue;
            }
            // Passing an explicit offset leaves the descriptor's own position unused, so several
            // ranges can be sent from it in any order.
            off_t at = static_cast<off_t>(p.range.first + piece_offset_);
            ssize_t n = ::sendfile(
                fd, file_, &at, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
            if (n < 0) return write_blocked();
            if (n == 0) return close();  // the file shrank: the promised length cannot be kept
            piece_offset_ += static_cast<std::uint64_t>(n);
        }
    }

    /// The next piece of a streamed answer is made on a worker while the I/O thread
    /// serves others; a closed connection drops the stream with its exchange.
    void pull_stream() {
        on_worker([](Connection& c) {
            Exchange& e = *c.ex_;
            std::string piece;
            bool more = false;
            std::exception_ptr failure;
            try {
                // Fills the piece and tells whether another call is to follow; the last call may
                // still deliver bytes.
                more = e.stream->next(piece);
            } catch (...) {
                failure = std::current_exception();
            }
            c.back_on_io([&c, piece = std::move(piece), more, failure]() mutable {
                Exchange& e = *c.ex_;
                if (failure) {
                    log_failure(e.request.method, e.request.path, failure);
                    // Cut off without the last chunk: the client sees the body is broken.
                    return c.close();
                }
                std::string framed;
                if (!e.chunked) {
                    framed = std::move(piece);
                } else {
                    // An empty piece must not be framed, because a chunk of size zero ends the
                    // body. Sizes are in hexadecimal: 26 bytes are announced as 1a.
                    if (!piece.empty()) {
                        framed.reserve(piece.size() + 16);
                        fmt::format_to(std::back_inserter(framed), "{:x}\r\n", piece.size());
                        framed += piece;
                        framed += "\r\n";
                    }
                    if (!more) framed += "0\r\n\r\n";
                }
                // Without a stream, write_some takes the answer as complete after this piece.
                // While one remains, it comes back here for more.
                if (!more) e.stream.reset();
                c.out_ = std::move(framed);
                c.out_offset_ = 0;
                c.phase_ = Phase::Write;
                c.write_some();
            });
        });
    }

    // Reads errno, so it must be called right after the failed send or sendfile. A full socket
    // waits for room under a fresh stall deadline; any other error closes the connection.
    void write_blocked() {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return close();
        arm(Clock::now() + WRITE_STALL);
        socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               if (ec || self->phase_ == Phase::Closed) return;
                               self->write_some();
                           });
    }

    // Clears everything belonging to the finished request and decides between the next request and
    // the end.
    void answer_sent() {
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        pieces_.clear();
        out_.clear();
        // clear() keeps the memory; giving it back matters for connections that sit idle for long.
        out_.shrink_to_fit();
        // Must precede the reset below, since the visitor's name is stored in the exchange.
        release_place();
        ex_.reset();
        if (close_after_) return start_drain();
        // The next request may already be buffered (pipelining), also after the
        // client has said its last word.
        phase_ = Phase::Idle;
        // Goes straight to parsing: bytes already in the buffer would not wake a wait on the
        // socket.
        if (buffered() > 0) return read_head();
        if (eof_) return close();
        buffer_.reset();
        capacity_ = begin_ = end_ = 0;
        arm(Clock::now() + std::chrono::seconds(std::max(1, frame_.settings.keep_alive_s)));
        wait_readable();
    }

    // Answers a request that could not be parsed. The connection has to end, because it is unknown
    // where the next request would begin.
    void refuse(int status, const std::string& why) {
        close_after_ = true;
        if (!ex_) ex_ = std::make_unique<Exchange>();
        respond(protocol_error(status));
    }

    // ---- ending ----

    /// The answer is out; reading what the client still sends for a moment keeps the
    /// kernel from resetting the connection before the client has read the answer.
    void start_drain() {
        phase_ = Phase::Drain;
        ::shutdown(socket_.native_handle(), SHUT_WR);
        // Bytes left in the buffer are thrown away and never read as another request.
        buffer_.reset();
        capacity_ = begin_ = end_ = 0;
        drained_ = 0;
        // A single deadline for the whole drain; drain() does not renew it.
        arm(Clock::now() + DRAIN_TIME);
        if (eof_) return close();
        wait_readable();
    }

    // Reads and discards until the client closes, an error occurs, or more than 1048576 bytes have
    // come. The timer ends it if none of that happens in time.
    void drain() {
        char sink[16384];
        while (true) {
            ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                drained_ += static_cast<std::size_t>(n);
                if (drained_ > DRAIN_BYTES) return close();
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return wait_readable();
            return close();
        }
    }

    // Clearing the name makes a second call harmless, so close() can call this whether or not
    // answer_sent already did.
    void release_place() {
        if (ex_ && !ex_->verdict.visitor.empty()) {
            frame_.release(ex_->verdict.visitor);
            ex_->verdict.visitor.clear();
        }
    }

    // Replaces the current deadline. A handler whose timer has already expired may be queued and
    // can no longer be cancelled; it carries the old number and is ignored. If 4 is queued and
    // this call makes it 5, the old handler returns without closing.
    void arm(Clock::time_point deadline) {
        ++timer_generation_;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(),
                           generation = timer_generation_](const boost::system::error_code& ec) {
            if (ec || generation != self->timer_generation_ || self->phase_ == Phase::Closed)
                return;
            if (self->phase_ == Phase::Worker) return;  // handlers have no deadline
            self->close();
        });
    }

    // Must outlive the connection, which uses its tables and pool until close() is through.
    Frame& frame_;
    asio::posix::stream_descriptor socket_;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    std::string peer_, address_key_;
    // A deliberate reference to itself that keeps the connection alive between events; close()
    // must reset it or the object would never be freed.
    std::shared_ptr<Connection> self_;
    Phase phase_ = Phase::Idle;
    // eof_ concerns only the client's sending side; writing goes on after it is set.
    bool eof_ = false, close_after_ = false;

    std::unique_ptr<char[]> buffer_;
    // While the connection is open, begin_ <= end_ <= capacity_ holds. Wherever the buffer is
    // released between requests or for the drain, all three go back to 0, so that make_room
    // allocates again.
    std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
    // Null between requests, and before the first head is complete.
    std::unique_ptr<Exchange> ex_;

    // Holds whatever is being sent from memory: the head with a text body, a text piece between
    // file ranges, or a framed piece of a stream.
    std::string out_;
    std::size_t out_offset_ = 0;
    std::vector<BodyPiece> pieces_;
    std::size_t piece_ = 0;
    std::uint64_t piece_offset_ = 0;
    int file_ = -1;
    std::size_t drained_ = 0;
};

// Registers and counts the connection before starting it, because close() takes the same entries
// out again. The key is counted before it is moved into the connection, and an empty key is not
// counted.
void start_connection(Frame& frame, int fd, std::string peer, std::string address_key) {
    auto connection = std::make_shared<Connection>(frame, fd, std::move(peer));
    frame.connections.insert(connection.get());
    if (!address_key.empty()) ++frame.per_address[address_key];
    connection->keep_alive_by_table(connection, std::move(address_key));
    connection->start();
}

void close_all_connections(Frame& frame) {
    // Iterates over a copy, since close() erases the connection from the set.
    std::vector<Connection*> all(frame.connections.begin(), frame.connections.end());
    for (Connection* c : all) c->close();
}

}  // namespace velunor::http
