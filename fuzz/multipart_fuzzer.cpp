// The multipart reader of upload bodies, differentially: one body parsed whole and
// parsed again in reads of sizes drawn from the body itself, through a small buffer,
// must report the same parts, the same data and the same outcome, because how the
// network cuts a body must never change what it means. And nothing may crash.
// The first byte picks the boundary; the rest is the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

using namespace velunor::http;

void check(bool promise) {
    if (!promise) std::abort();
}

/// The parts as begin/end lines with their data joined, checking the sink's contract
/// on the way.
class Recorder final : public MultipartSink {
  public:
    std::vector<std::string> events;

    void begin(const UploadPart& part) override {
        check(!open_ && !part.name.empty());
        open_ = true;
        events.push_back("B" + part.name + '\0' + part.filename + '\0' + part.content_type);
    }
    void data(const char* bytes, std::size_t size) override {
        check(open_ && size > 0);
        if (events.back()[0] != 'D') events.push_back("D");
        events.back().append(bytes, size);
    }
    void end() override {
        check(open_);
        open_ = false;
        events.push_back("E");
    }

  private:
    bool open_ = false;
};

struct Outcome {
    std::vector<std::string> events;
    bool complete, failed;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const MultipartParser& parser, Recorder& recorder) {
    check(!(parser.complete() && parser.failed()));
    check(parser.failed() == !parser.error().empty());
    return {std::move(recorder.events), parser.complete(), parser.failed(), parser.error()};
}

/// A small generator seeded from the body, so that a finding replays exactly.
struct Cuts {
    std::uint64_t state;
    std::size_t next(std::size_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % bound;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::string boundaries[] = {"XyZ", "-", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
                                             std::string(70, 'b')};
    const std::string& boundary = boundaries[data[0] % 4];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (auto found = multipart_boundary(body.substr(0, body.find('\n')))) {
        check(!found->empty() && found->size() <= 70);
    }

    // Room for any body the runner draws (-max_len) in one read, as the default buffer
    // would give, but small enough for the sanitizer's fast allocator: a fresh
    // 256 KiB buffer per input costs more than the parse.
    MultipartParser whole(boundary, 64 * 1024);
    Recorder whole_events;
    bool whole_ok = whole.feed(body.data(), body.size(), whole_events);
    check(whole_ok == !whole.failed());
    Outcome expected = outcome_of(whole, whole_events);

    std::uint64_t seed = 1469598103934665603ull;
    for (char c : body) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    Cuts cuts{seed | 1};
    static const std::size_t largest_reads[] = {1, 3, 17, 100, 5000};
    std::size_t largest = largest_reads[cuts.next(5)];

    // Reads straight into a small buffer, each of a drawn size no larger than offered.
    MultipartParser pieces(boundary, 64 + cuts.next(200));
    Recorder piece_events;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t room = pieces.space_size();
        check(room > 0);
        std::size_t n = std::min({room, body.size() - at, 1 + cuts.next(largest)});
        std::memcpy(pieces.space(), body.data() + at, n);
        bool ok = pieces.parse(n, piece_events);
        check(ok == !pieces.failed());
        at += n;
    }
    check(outcome_of(pieces, piece_events) == expected);
    return 0;
}
