/*
 * Keeps LibreOffice processes alive between tasks and converts documents with them over a socket,
 * one JSON packet out and one back. convert borrows a worker from take, which reuses an idle one
 * or reserves a slot and lets start launch a host; afterwards the worker goes to give_back or end.
 * The mutex guards the idle list, the slots and the refusals, while processes and answers are
 * waited for outside it. A janitor thread ends workers left unused too long.
 */
#include "converter/office_worker.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "converter/catalogue.h"
#include "converter/office_host_script.h"
#include "core/file_descriptor.h"
#include "core/logging.h"
#include "core/process.h"

namespace velunor::converter {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A worker sits in idle_ or is held by one thread, so its channel never carries two conversions at
// once. Its slot stays taken until end has waited for the host.
struct OfficeWorkers::Worker {
    Process host;
    FileDescriptor channel;
    fs::path soffice;
    std::size_t slot;
    SteadyClock::time_point idle_since{};
};

namespace {

/// A first start fills a new profile and restarts soffice once: slow on a busy machine.
constexpr auto START_LIMIT = std::chrono::seconds(120);

enum class Received { Message, Closed, Timeout, Stopped };

/// Waits for one packet from a worker until `deadline`, asking `stop` five times a second.
Received receive(int channel, std::string& text, SteadyClock::time_point deadline,
                 const std::function<bool()>& stop) {
    while (true) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return Received::Timeout;
        pollfd p{channel, POLLIN, 0};
        // Waiting is cut into slices of at most 200 ms so that stop is asked in between: with 600
        // s left poll gets 200, with 50 ms left it gets 50.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR) return Received::Closed;
        if (ready > 0) {
            std::array<char, 65536> buffer;
            ssize_t n = ::recv(channel, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Received::Closed;
            text.assign(buffer.data(), static_cast<std::size_t>(n));
            return Received::Message;
        }
        if (stop && stop()) return Received::Stopped;
    }
}

/// An idle worker whose channel has anything to say has ended (or gone astray).
bool quiet(int channel) {
    pollfd p{channel, POLLIN, 0};
    // The zero timeout makes this a look without waiting. poll reports a hang-up even though only
    // POLLIN was asked for, so a dead host counts as not quiet.
    return ::poll(&p, 1, 0) == 0;
}

nlohmann::json parse(const std::string& text) {
    // With exceptions switched off, bad or empty text gives a discarded value, which becomes an
    // empty object; callers then read missing keys through their defaults.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

OfficeRequest office_request(std::string_view category, std::string_view target,
                             const fs::path& source, const fs::path& result_folder) {
    OfficeRequest request;
    request.source = source;
    // "ext", "ext:Filter" or "ext:Filter:Options", as `--convert-to` takes it.
    std::string argument = lo_convert_to(category, target);
    // For "txt:Text:UTF8" the extension is txt, the filter Text and the options UTF8. With no
    // second colon the filter takes the whole rest; with no colon both stay empty.
    std::string extension = argument.substr(0, argument.find(':'));
    if (auto colon = argument.find(':'); colon != std::string::npos) {
        std::string rest = argument.substr(colon + 1);
        auto options = rest.find(':');
        request.filter = rest.substr(0, options);
        if (options != std::string::npos) request.options = rest.substr(options + 1);
    }
    fs::path name = source.filename();
    name.replace_extension(extension);
    request.result = result_folder / name;
    return request;
}

bool runs_warm(std::string_view category) {
    return category == "document" || category == "spreadsheet" || category == "presentation";
}

// slot_taken_ must read setup_, not the moved-from parameter, and relies on setup_ being declared
// first. A slot count of 0 becomes 1.
OfficeWorkers::OfficeWorkers(Setup setup)
    : setup_(std::move(setup)), slot_taken_(std::max<std::size_t>(setup_.slots, 1), false) {
    janitor_ = std::thread([this] { janitor(); });
}

OfficeWorkers::~OfficeWorkers() {
    shutdown();
}

std::size_t OfficeWorkers::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(slot_taken_.begin(), slot_taken_.end(), true));
}

void OfficeWorkers::shutdown() {
    // Idle workers are moved out under the lock and ended after it, because end locks the same
    // mutex. A busy worker is not in this list; its task ends it when give_back sees stopped_.
    std::vector<std::unique_ptr<Worker>> idle;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        idle.swap(idle_);
    }
    wake_.notify_all();
    if (janitor_.joinable()) janitor_.join();
    for (auto& worker : idle) end(std::move(worker));
}

// Must be called without mutex_ held. The slot is freed only after the wait, since the next worker
// in that slot uses the same profile folder.
void OfficeWorkers::end(std::unique_ptr<Worker> worker) {
    worker->host.kill_group(SIGKILL);
    worker->host.wait();
    std::lock_guard lock(mutex_);
    slot_taken_[worker->slot] = false;
}

void OfficeWorkers::give_back(std::unique_ptr<Worker> worker) {
    {
        std::lock_guard lock(mutex_);
        // Tested under the same lock as the push: otherwise a worker could enter idle_ after
        // shutdown had emptied it and would be left running.
        if (!stopped_) {
            worker->idle_since = SteadyClock::now();
            idle_.push_back(std::move(worker));
            return;
        }
    }
    end(std::move(worker));
}

void OfficeWorkers::janitor() {
    // With the default limit of 300 s the look comes every 10 s, so a worker may outlive its limit
    // by about that much; a limit of 3 s gives a look every 3 s.
    const auto look = std::min<SteadyClock::duration>(setup_.idle_limit, std::chrono::seconds(10));
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        wake_.wait_for(lock, look);
        if (stopped_) break;
        std::vector<std::unique_ptr<Worker>> old;
        const auto now = SteadyClock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - (*it)->idle_since >= setup_.idle_limit) {
                old.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (auto& worker : old) end(std::move(worker));
        lock.lock();
    }
}

// Gives an idle worker of this soffice or a new one. On nullptr why_not keeps the caller's value,
// which convert sets to Cold, unless start changes it to Cancelled.
std::unique_ptr<OfficeWorkers::Worker> OfficeWorkers::take(TaskRun& run, const fs::path& soffice,
                                                           WarmOutcome& why_not) {
    std::vector<std::unique_ptr<Worker>> gone;
    std::unique_ptr<Worker> found;
    std::optional<std::size_t> slot;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return nullptr;
        auto refused = refused_until_.find(soffice);
        if (refused != refused_until_.end() && SteadyClock::now() < refused->second) return nullptr;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (!quiet((*it)->channel.get())) {
                gone.push_back(std::move(*it));
                it = idle_.erase(it);
            } else if (!found && (*it)->soffice == soffice) {
                found = std::move(*it);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        if (!found) {
            // A worker of another soffice (the add-on came, or went) makes room.
            if (!idle_.empty() &&
                std::find(slot_taken_.begin(), slot_taken_.end(), false) == slot_taken_.end()) {
                gone.push_back(std::move(idle_.front()));
                idle_.erase(idle_.begin());
            }
        }
    }
    // Ending these first frees the slots searched for below. The lock is not held in between, so
    // another task may take the slot; this one then goes cold.
    for (auto& worker : gone) end(std::move(worker));
    if (found) return found;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return nullptr;
        auto free = std::find(slot_taken_.begin(), slot_taken_.end(), false);
        if (free == slot_taken_.end()) return nullptr;
        *free = true;
        slot = static_cast<std::size_t>(free - slot_taken_.begin());
    }
    return start(run, soffice, *slot, why_not);
}

std::unique_ptr<OfficeWorkers::Worker> OfficeWorkers::start(TaskRun& run, const fs::path& soffice,
                                                            std::size_t slot,
                                                            WarmOutcome& why_not) {
    auto give_up = [this, slot, &soffice](std::string_view why) {
        log().warn("LibreOffice-Arbeiter startet nicht ({}): Umwandlung ohne ihn", why);
        std::lock_guard lock(mutex_);
        slot_taken_[slot] = false;
        refused_until_[soffice] = SteadyClock::now() + setup_.refuse_after_failure;
        return nullptr;
    };
    int pair[2];
    // SOCK_SEQPACKET keeps each JSON message one packet, and SOCK_CLOEXEC keeps both ends out of
    // other programs this process starts.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return give_up("kein Socket");
    }
    FileDescriptor ours(pair[0]), theirs(pair[1]);
    std::string pipe;
    {
        std::lock_guard lock(mutex_);
        pipe = fmt::format("velunor-office-{}-{}-{}", ::getpid(), slot, ++next_pipe_);
    }
    std::error_code ec;
    fs::create_directories(setup_.root, ec);
    fs::path profile = fs::absolute(setup_.root / fmt::format("worker-{}", slot), ec);

    SpawnOptions options;
    options.argv = {setup_.python,    "-c", OFFICE_HOST_SCRIPT, soffice.string(),
                    profile.string(), pipe};
    options.stdin_fd = theirs.get();
    options.capture_output = false;
    options.children = setup_.children;
    std::unique_ptr<Worker> worker;
    try {
        worker = std::make_unique<Worker>(
            Worker{Process::spawn(options), std::move(ours), soffice, slot});
    } catch (const std::exception& e) {
        return give_up(e.what());
    }
    // This process must drop its copy of the host's end, or the death of the host would not show
    // as a closed channel.
    theirs = FileDescriptor();

    std::string text;
    Received got;
    {
        // A cancel while LibreOffice starts ends the start too.
        ProcessRegistration registration(run, worker->host);
        // Not being attached is treated as a cancel. The registration refers to the worker's
        // process, so its block closes before the worker is returned or ended.
        got = registration.attached()
                  ? receive(worker->channel.get(), text, SteadyClock::now() + START_LIMIT,
                            [&run] { return run.cancelled(); })
                  : Received::Stopped;
    }
    if (got == Received::Message && parse(text).value("ready", false)) return worker;
    end(std::move(worker));
    // A cancel or a shutdown says nothing about this soffice, so neither records a refusal.
    if (run.cancelled()) {
        why_not = WarmOutcome::Cancelled;
        return nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return nullptr;
    }
    std::string why = parse(text).value("why", std::string());
    return give_up(why.empty() ? "keine Antwort" : why);
}

WarmOutcome OfficeWorkers::convert(TaskRun& run, const fs::path& soffice,
                                   const OfficeRequest& request, std::chrono::seconds time_limit) {
    WarmOutcome why_not = WarmOutcome::Cold;
    std::unique_ptr<Worker> worker = take(run, soffice, why_not);
    if (!worker) return why_not;

    nlohmann::json message = {{"source", request.source.string()},
                              {"result", request.result.string()},
                              {"filter", request.filter},
                              {"options", request.options}};
    std::string packet;
    try {
        packet = message.dump();
    } catch (const nlohmann::json::exception&) {
        // A path that is not UTF-8 has no JSON spelling; soffice takes it as it is.
        give_back(std::move(worker));
        return WarmOutcome::Cold;
    }
    // As the cold run: LibreOffice reports nothing until it is done.
    run.set_progress(30);
    std::string text;
    Received got = Received::Stopped;
    {
        ProcessRegistration registration(run, worker->host);
        if (registration.attached()) {
            // MSG_NOSIGNAL turns a write to a dead host into an error return; without it SIGPIPE
            // could end the whole process.
            if (::send(worker->channel.get(), packet.data(), packet.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(packet.size())) {
                got = Received::Closed;
            } else {
                got = receive(worker->channel.get(), text, SteadyClock::now() + time_limit,
                              [&run] { return run.cancelled(); });
            }
        }
    }
    // An answer that is neither ok nor one of the two known faults falls through and is treated
    // like a crash.
    if (got == Received::Message) {
        nlohmann::json answer = parse(text);
        if (answer.value("ok", false)) {
            give_back(std::move(worker));
            return WarmOutcome::Converted;
        }
        std::string fault = answer.value("fault", std::string());
        if (fault == "gone") {
            // LibreOffice died while the worker waited: nothing of this document's doing.
            end(std::move(worker));
            return WarmOutcome::Cold;
        }
        if (fault == "document") {
            // The cold run says what LibreOffice says of the document, in its own words.
            log().info("LibreOffice-Arbeiter wandelt {} nicht um: {}",
                       request.source.filename().string(), answer.value("why", std::string()));
            give_back(std::move(worker));
            return WarmOutcome::Cold;
        }
    }
    // After a timeout, a stop or a lost channel the worker may be dead or still busy with this
    // document, so it must not serve another.
    end(std::move(worker));
    // The cancel is tested first: killing the group closes the channel, and Closed would otherwise
    // be reported as a failed conversion.
    if (run.cancelled() || got == Received::Stopped) return WarmOutcome::Cancelled;
    if (got == Received::Timeout) throw ConversionError("LibreOffice hat zu lange gebraucht");
    throw ConversionError("Konvertierung fehlgeschlagen");
}

}  // namespace velunor::converter
