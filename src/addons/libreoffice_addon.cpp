/*
 * Installs LibreOffice into the add-on folder on a background thread and keeps a state record that
 * other threads can read meanwhile. An attempt fetches the mirror's listing, picks the highest
 * version, downloads the matching package into a temporary folder and hands it to the platform's
 * installer. Failures inside an attempt travel as exceptions to one handler that turns them into
 * the stored error text, while a cancel goes back to idle instead. The mutex guards the state, the
 * running flag and the thread handle; the cancel flag is atomic, so the transfer can poll it
 * without the lock.
 */
#include "addons/libreoffice_addon.h"

#include <fmt/format.h>
#include <pthread.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "core/files.h"
#include "core/logging.h"
#include "core/text.h"

namespace velunor::addons {

namespace {

using namespace std::chrono_literals;

constexpr auto LISTING_TIMEOUT = 20s;
// The real listing is a few kilobytes; a mirror that sends more is not one.
constexpr std::size_t MAX_LISTING = 4 * 1048576;
constexpr auto PACKAGE_STALL = 60s;
// A package is a few hundred megabytes; only a stalled connection is given up.
constexpr auto PACKAGE_TIMEOUT = std::chrono::hours(24);

using Triple = std::array<unsigned long long, 3>;

/// Reads "X.Y.Z" from the front of `text`; the characters used, or 0.
std::size_t read_triple(std::string_view text, Triple& out) {
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return 0;
            ++at;
        }
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return 0;
        // Digits alone can still overflow: a number above 2^64 - 1 gives an error code here and
        // rejects the whole triple.
        auto [end, ec] = std::from_chars(text.data() + start, text.data() + at, out[i]);
        if (ec != std::errc()) return 0;  // beyond any real version number
    }
    return at;
}

// Trailing slashes are dropped first, so a mirror ending in "/" or "//" gives the same address as
// one without. The result ends in a slash because the package path is later resolved relative to
// this folder.
std::string listing_address(std::string mirror) {
    while (!mirror.empty() && mirror.back() == '/') mirror.pop_back();
    return mirror + "/libreoffice/stable/";
}

/// A new folder `lo-XXXXXX` directly under `parent`.
fs::path make_temp_folder(const fs::path& parent) {
    fs::create_directories(parent);
    std::string pattern = (parent / "lo-XXXXXX").string();
    // mkdtemp replaces the six X in place, so `pattern` holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("Temporärer Ordner nicht anlegbar: " + parent.string());
    }
    return pattern;
}

std::optional<std::int64_t> content_length(const HttpResponse& head) {
    std::optional<std::string> value = head.header("Content-Length");
    if (!value) return std::nullopt;
    std::string text = trim(*value);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number must fill the whole trimmed value: "12a" stops before the end and counts as not
    // announced, as do negative and overflowing values.
    if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

}  // namespace

std::string_view status_text(AddonStatus status) {
    switch (status) {
        case AddonStatus::Idle:
            return "idle";
        case AddonStatus::Downloading:
            return "downloading";
        case AddonStatus::Installing:
            return "installing";
        case AddonStatus::Installed:
            return "installed";
        case AddonStatus::Error:
            return "error";
    }
    return "idle";
}

std::optional<std::string> highest_version(std::string_view listing) {
    constexpr std::string_view opening = "href=\"";
    std::optional<Triple> best;
    std::string best_text;
    for (std::size_t at = listing.find(opening); at != std::string_view::npos;
         at = listing.find(opening, at + 1)) {
        std::string_view rest = listing.substr(at + opening.size());
        Triple t{};
        std::size_t used = read_triple(rest, t);
        if (used == 0 || rest.substr(used, 2) != "/\"") continue;
        // Arrays compare element by element from the left, so 24.10.0 beats 24.8.6, which a text
        // comparison would get wrong. The text is kept beside the numbers so that the version is
        // returned as the mirror spells it.
        if (!best || t > *best) {
            best = t;
            best_text = std::string(rest.substr(0, used));
        }
    }
    if (!best) return std::nullopt;
    return best_text;
}

AddonSettings AddonSettings::from_config(const Config& config) {
    AddonSettings s;
    s.data_dir = config.data_dir;
    s.mirror = config.services.libreoffice_mirror;
    s.platform = PlatformInfo::current();
    // Holds a reference, so `config` must outlive these settings and every copy of them.
    s.find_soffice = [&config] { return config.soffice(); };
    return s;
}

LibreOfficeAddon::LibreOfficeAddon(AddonSettings settings, std::shared_ptr<HttpClient> http,
                                   std::shared_ptr<ToolRunner> tools)
    : settings_(std::move(settings)), http_(std::move(http)), tools_(std::move(tools)) {}

LibreOfficeAddon::~LibreOfficeAddon() {
    shutdown();
}

// The order matters: the flag and the tool stop come before the wait, which would otherwise last
// as long as the whole download or installation.
void LibreOfficeAddon::shutdown() {
    cancel_ = true;
    if (tools_) tools_->stop();
    wait();
}

AddonState LibreOfficeAddon::state() const {
    std::lock_guard held(mutex_);
    return state_;
}

// `change` runs with the mutex held and the mutex is not recursive, so it must not call back into
// `state`, `update`, `start` or `wait`.
void LibreOfficeAddon::update(const std::function<void(AddonState&)>& change) {
    std::lock_guard held(mutex_);
    change(state_);
}

nlohmann::ordered_json LibreOfficeAddon::info() const {
    // Works on a copy, so the search for LibreOffice below runs without the lock and cannot hold
    // up the attempt's updates.
    AddonState s = state();
    bool installed = settings_.find_soffice && settings_.find_soffice().has_value();
    AddonStatus shown =
        installed && s.status != AddonStatus::Installing ? AddonStatus::Installed : s.status;
    nlohmann::ordered_json out;
    out["status"] = status_text(shown);
    out["progress"] = s.progress;
    out["error"] = s.error;
    out["size"] = s.size;
    out["installed"] = installed;
    out["supported"] = settings_.platform.supported();
    return out;
}

void LibreOfficeAddon::start() {
    std::lock_guard held(mutex_);
    if (running_) return;
    // Joining under the lock cannot deadlock: the old thread clears `running_` in its last locked
    // section and needs the mutex no more. Assigning over a handle that is still joinable would
    // terminate the program.
    if (thread_.joinable()) thread_.join();  // the last attempt has ended already
    // A cancel left from the previous attempt would otherwise end this one at once.
    cancel_ = false;
    state_ = AddonState{AddonStatus::Downloading, 0, "", 0};
    running_ = true;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "lo-addon");
        attempt();
        std::lock_guard done(mutex_);
        running_ = false;
    });
}

void LibreOfficeAddon::wait() {
    std::thread finished;
    {
        std::lock_guard held(mutex_);
        // The handle is moved out so that the join happens without the lock; the attempt needs the
        // mutex for its updates and to clear `running_`, and would never end if it were held here.
        finished = std::move(thread_);
    }
    if (finished.joinable()) finished.join();
}

void LibreOfficeAddon::attempt() {
    fs::path temp;
    bool replacing = false;  // from here on the add-on folder holds this attempt's work
    try {
        temp = make_temp_folder(settings_.data_dir);

        const std::string listing_url = listing_address(settings_.mirror);
        HttpRequest listing;
        listing.url = listing_url;
        listing.timeout = LISTING_TIMEOUT;
        // The extra byte tells a listing of exactly 4194304 bytes, which is accepted, from a
        // longer one.
        listing.max_body = MAX_LISTING + 1;
        listing.cancelled = [this] { return cancel_.load(); };
        HttpResponse answer;
        try {
            answer = http_->get(listing);
        } catch (const HttpCancelled&) {
            settle_cancel();
            remove_quietly(temp);
            return;
        } catch (const HttpError& e) {
            log().warn("LibreOffice-Server nicht erreichbar ({}): {}", listing_url, e.what());
            throw std::runtime_error(
                "LibreOffice-Server nicht erreichbar – bitte die Internetverbindung prüfen und "
                "erneut versuchen.");
        }
        if (!answer.ok()) {
            throw std::runtime_error(
                fmt::format("LibreOffice-Server antwortet {} für {}", answer.status, listing_url));
        }
        if (answer.truncated || answer.body.size() > MAX_LISTING) {
            throw std::runtime_error(
                "Die Versionsliste des LibreOffice-Servers ist zu groß – bitte später erneut "
                "versuchen.");
        }
        std::optional<std::string> version = highest_version(answer.body);
        if (!version) throw std::runtime_error("Keine LibreOffice-Version gefunden");

        std::optional<std::string> relative = package_path(settings_.platform, *version);
        if (!relative) {
            throw std::runtime_error(
                "Unter Linux bitte LibreOffice über die Paketverwaltung installieren");
        }
        std::optional<std::string> url = resolve_url(listing_url, *relative);
        if (!url) throw std::runtime_error("Ungültige Paketadresse: " + *relative);
        fs::path package = temp / fs::path(*relative).filename();

        // False means cancelled and nothing else; failures of the download arrive as exceptions.
        if (!download(*url, package)) {
            settle_cancel();
            remove_quietly(temp);
            return;
        }
        update([](AddonState& s) {
            s.status = AddonStatus::Installing;
            s.progress = 100;
        });

        // Set before the old folder is removed, so that a failure from here on clears the
        // half-made one. Earlier failures leave a previous installation untouched.
        replacing = true;
        fs::path target = addon_dir();
        fs::remove_all(target);
        fs::create_directories(target);
        if (settings_.platform.system == System::MacOS) {
            install_disk_image(*tools_, package, temp, target);
        } else {
            install_msi(*tools_, package, target);
        }
        if (!settings_.find_soffice || !settings_.find_soffice()) {
            throw std::runtime_error("Installation unvollständig");
        }
        update([](AddonState& s) {
            s.status = AddonStatus::Installed;
            s.error.clear();
        });
    } catch (const std::exception& e) {
        // Cut by code points and not by bytes, so an umlaut at the limit is not split.
        std::string text = cut_code_points(e.what(), MAX_ERROR);
        update([&text](AddonState& s) {
            s.status = AddonStatus::Error;
            s.error = text;
        });
        if (replacing) remove_quietly(addon_dir());
    }
    // Reached after success and after failure; the cancel paths have cleaned up and returned
    // already. The path is empty when creating the folder itself failed.
    if (!temp.empty()) remove_quietly(temp);
}

void LibreOfficeAddon::settle_cancel() {
    update([](AddonState& s) {
        s.status = AddonStatus::Idle;
        s.progress = 0;
    });
}

bool LibreOfficeAddon::download(const std::string& url, const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Paket nicht speicherbar: " + file.string());

    std::string chunk;
    chunk.reserve(CHUNK);
    std::int64_t received = 0;
    std::optional<std::int64_t> size;
    // `sized` records that the header was looked at, even if it held no length; `cancelled` lets
    // the error handler below tell our own stop from a broken connection.
    bool sized = false, cancelled = false;

    auto take_size = [&](const HttpResponse& head) {
        if (sized) return;
        sized = true;
        size = content_length(head);
        update([&](AddonState& s) { s.size = size.value_or(0); });
    };
    // One piece of 256 KiB: the cancel flag is read before it is written.
    auto write_chunk = [&]() {
        if (cancel_) {
            cancelled = true;
            return false;
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw std::runtime_error("Paket nicht speicherbar: " + file.string());
        received += static_cast<std::int64_t>(chunk.size());
        chunk.clear();
        if (size && *size > 0) {
            // Rounded to one decimal: 262144 of 1000000 bytes gives 262.144, rounded to 262, so
            // 26.2 percent. An unknown or zero size skips this and leaves progress at 0.
            double percent = std::round(static_cast<double>(received) / *size * 1000) / 10;
            update([percent](AddonState& s) { s.progress = percent; });
        }
        return true;
    };

    HttpRequest request;
    request.url = url;
    request.timeout = PACKAGE_TIMEOUT;
    request.stall_timeout = PACKAGE_STALL;
    // Also while the mirror is silent, not only when the next piece arrives.
    request.cancelled = [this] { return cancel_.load(); };
    request.on_body = [&](const HttpResponse& head, std::string_view piece) {
        take_size(head);
        while (!piece.empty()) {
            // Network pieces of any length are regrouped: with 262000 bytes held and 1000
            // arriving, 144 fill the chunk and the other 856 start the next.
            std::size_t take = std::min(CHUNK - chunk.size(), piece.size());
            chunk.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (chunk.size() == CHUNK && !write_chunk()) return false;
        }
        return true;
    };

    HttpResponse answer;
    try {
        answer = http_->get(request);
    } catch (const HttpCancelled&) {
        return false;
    } catch (const HttpError& e) {
        if (cancelled) return false;
        log().warn("Download von {} fehlgeschlagen: {}", url, e.what());
        throw std::runtime_error(
            "Download fehlgeschlagen – die Verbindung zum LibreOffice-Server ist abgebrochen. "
            "Bitte erneut versuchen.");
    }
    if (!answer.ok()) {
        throw std::runtime_error(
            fmt::format("Download fehlgeschlagen: {} antwortet {}", url, answer.status));
    }
    // Covers an answer without a body, for which the callback never read the header.
    take_size(answer);
    // Writes the last, shorter piece, which also reads the cancel flag once more.
    if (!chunk.empty() && !write_chunk()) return false;
    // Closing flushes the stream's buffer, so a full disk may show only here; the check after it
    // keeps a cut-off package from being installed.
    out.close();
    if (!out) throw std::runtime_error("Paket nicht speicherbar: " + file.string());
    return true;
}

}  // namespace velunor::addons
