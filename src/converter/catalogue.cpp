/*
 * Decides what an input file is and what it may become: the extension gives a category, and the
 * category gives a list of targets, narrowed by LibreOffice's presence and by ffmpeg's WebP
 * encoders. `from_config` starts an ffmpeg run on a thread of its own, whose parsed listing
 * reaches the catalogue through a shared future. `targets_for` waits for that future, while
 * `format_table` takes what is known at that moment. A JSON file bridges the gap between starts,
 * and counts only while it names the very binary now configured.
 */
#include "converter/catalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "core/children.h"
#include "core/files.h"
#include "core/json_writer.h"
#include "core/process.h"
#include "core/text.h"

namespace velunor::converter {

// The extensions must stay in lower case, since `category` lowers only the file's name before
// comparing. An extension listed under two categories would belong to the first.
const InputCategories INPUTS = {
    {"audio",
     {"mp3", "m4a", "aac", "wav", "flac", "ogg", "oga", "opus", "wma", "aiff", "aif", "amr", "ac3",
      "mka", "alac", "caf"}},
    {"video",
     {"mp4", "m4v", "mov", "avi", "wmv", "mkv", "webm", "flv", "mpg", "mpeg", "3gp", "ts", "mts",
      "m2ts", "vob", "ogv"}},
    {"image",
     {"jpg", "jpeg", "png", "webp", "bmp", "tif", "tiff", "gif", "heic", "heif", "ico", "avif"}},
    {"pdf", {"pdf"}},
    {"document", {"doc", "docx", "odt", "rtf", "txt", "html", "htm", "wpd", "pages", "md"}},
    {"spreadsheet", {"xls", "xlsx", "ods", "csv", "tsv", "numbers"}},
    {"presentation", {"ppt", "pptx", "odp", "key"}},
};

const std::vector<std::string> AUDIO_OUT = {"mp3", "m4a",  "aac", "wav", "flac",
                                            "ogg", "opus", "wma", "aiff"};
const std::vector<std::string> VIDEO_OUT = {"mp4", "m4v", "mov",  "avi",
                                            "wmv", "mkv", "webm", "gif"};
// "pdf" is absent here because it depends on LibreOffice; `targets` appends it when that is
// present.
const std::vector<std::string> IMAGE_OUT = {"jpg", "png", "webp", "bmp", "tiff", "gif", "ico"};
const std::vector<std::string> DOC_OUT = {"pdf", "docx", "doc", "odt", "rtf", "txt", "html"};
const std::vector<std::string> SHEET_OUT = {"xlsx", "xls", "ods", "csv", "pdf", "html"};
const std::vector<std::string> SLIDE_OUT = {"pptx", "ppt", "odp", "pdf"};
const std::vector<std::string> PDF_OUT = {"docx", "odt", "rtf", "txt", "html", "png", "jpg"};

// The key holds the category as well as the target. A pair without an entry goes out as the bare
// target: ("document", "odt") gives "odt", while ("document", "doc") gives "doc:MS Word 97".
const std::map<std::pair<std::string, std::string>, std::string> LO_FILTERS = {
    {{"document", "doc"}, "doc:MS Word 97"},
    {{"document", "docx"}, "docx:MS Word 2007 XML"},
    {{"document", "txt"}, "txt:Text (encoded):UTF8"},
    {{"pdf", "doc"}, "doc:MS Word 97"},
    {{"pdf", "docx"}, "docx:MS Word 2007 XML"},
    {{"pdf", "txt"}, "txt:Text (encoded):UTF8"},
    {{"spreadsheet", "xls"}, "xls:MS Excel 97"},
    {{"spreadsheet", "xlsx"}, "xlsx:Calc MS Excel 2007 XML"},
    // Comma as separator, double quote as text delimiter, UTF-8.
    {{"spreadsheet", "csv"}, "csv:Text - txt - csv (StarCalc):44,34,76"},
    {{"presentation", "ppt"}, "ppt:MS PowerPoint 97"},
    {{"presentation", "pptx"}, "pptx:Impress MS PowerPoint 2007 XML"},
};

std::string lo_convert_to(std::string_view category, std::string_view target) {
    auto it = LO_FILTERS.find({std::string(category), std::string(target)});
    return it != LO_FILTERS.end() ? it->second : std::string(target);
}

EncoderSet parse_encoders(std::string_view listing) {
    EncoderSet names;
    // The cast matters: `std::isspace` is undefined for negative values, which a plain `char` can
    // hold for bytes above 127.
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!listing.empty()) {
        std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        // A last line without a newline must empty the listing here: `npos + 1` wraps to 0, so
        // `substr` would return the same text and the loop would never end.
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        // Titles at the left margin are skipped. A legend line such as " V..... = Video" passes
        // and adds the name "=", which is no encoder's name and so does no harm.
        if (line.empty() || line.front() != ' ') continue;

        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && is_space(line[i])) ++i;
            std::size_t start = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            // Trailing spaces leave `i` equal to `start`, so no empty word is counted.
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() > 1) names.emplace(words[1]);
    }
    return names;
}

namespace {

/// The listing's encoders; nullopt when ffmpeg gave no whole answer.
std::optional<EncoderSet> run_probe(const std::filesystem::path& ffmpeg,
                                    std::chrono::milliseconds bound,
                                    std::shared_ptr<ChildSet> children) {
    try {
        SpawnOptions options;
        options.argv = {ffmpeg.string(), "-hide_banner", "-encoders"};
        options.children = std::move(children);
        RunResult r = run_process(options, bound);
        // The exit status says nothing useful here; only a run cut short (by the bound
        // or by a signal, which leaves half a listing) is no answer.
        if (r.timed_out || r.exit_code < 0) return std::nullopt;
        // A whole run that lists nothing gives an empty set, not nullopt, so `from_config` treats
        // it as an answer worth remembering.
        return parse_encoders(r.out);
    } catch (...) {
        return std::nullopt;
    }
}

/// What makes an ffmpeg binary the same as the last run's: its resolved path, file
/// number, size and change time. An update or another build in its place differs.
std::optional<std::string> binary_identity(const std::filesystem::path& program) {
    std::error_code ec;
    // Links are followed first, so a link turned to another build changes the identity. A path
    // that does not resolve gives none, and the remembered set is then neither read nor written.
    std::filesystem::path real = std::filesystem::canonical(program, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0) return std::nullopt;
    // The nanoseconds are not padded: 5 s and 7 ns read "5.7". That is enough, as the text is only
    // compared for equality.
    return real.string() + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

std::optional<EncoderSet> read_remembered(const std::filesystem::path& file,
                                          const std::string& identity) {
    std::optional<std::string> text = read_file(file);
    if (!text) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which the object check below
    // turns away like any other unusable file.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto binary = j.find("ffmpeg");
    auto list = j.find("encoders");
    if (binary == j.end() || *binary != identity || list == j.end() || !list->is_array())
        return std::nullopt;
    EncoderSet encoders;
    for (const auto& e : *list) {
        if (e.is_string()) encoders.insert(e.get<std::string>());
    }
    return encoders;
}

void remember(const std::filesystem::path& file, const std::string& identity,
              const EncoderSet& encoders) {
    // Runs inside the probe's task, where an exception would replace a good encoder set in the
    // future and be thrown at everyone who asks for it.
    try {
        std::filesystem::create_directories(file.parent_path());
        nlohmann::ordered_json j;
        j["ffmpeg"] = identity;
        j["encoders"] = encoders;
        write_file_atomic(file, write_json_line(j));
    } catch (...) {
        // Only the next start's first answer is the poorer for it.
    }
}

}  // namespace

EncoderSet probe_encoders(const std::optional<std::filesystem::path>& ffmpeg,
                          std::chrono::milliseconds bound, std::shared_ptr<ChildSet> children) {
    if (!ffmpeg) return {};
    return run_probe(*ffmpeg, bound, std::move(children)).value_or(EncoderSet{});
}

// "a/Song.MP3" becomes "mp3" and so "audio"; "x.tar.gz" is judged by "gz" alone and has no
// category.
std::optional<std::string> category(std::string_view name) {
    std::size_t slash = name.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    std::size_t dot = last.rfind('.');
    // A dot that opens or closes the name marks no extension (".mp3", "name.").
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
    std::string ext = to_lower_ascii(last.substr(dot + 1));
    for (const auto& [name_of_category, extensions] : INPUTS) {
        if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
            return name_of_category;
        }
    }
    return std::nullopt;
}

namespace {

// A future that is ready from the start lets `known_encoders` use a given set at once.
std::shared_future<EncoderSet> ready(EncoderSet encoders) {
    std::promise<EncoderSet> promise;
    promise.set_value(std::move(encoders));
    return promise.get_future().share();
}

}  // namespace

Catalogue::Catalogue(EncoderSet encoders, OfficeLookup has_soffice)
    : Catalogue(ready(std::move(encoders)), std::move(has_soffice)) {}

// Leaves `remembered_` and `probe_children_` null; only `from_config` fills them in afterwards.
Catalogue::Catalogue(std::shared_future<EncoderSet> encoders, OfficeLookup has_soffice)
    : encoders_(std::move(encoders)), has_soffice_(std::move(has_soffice)) {}

Catalogue Catalogue::from_config(const Config& c) {
    // The probe takes a good part of the start-up budget; it runs beside the rest of
    // the set-up and only the first question about targets waits for it.
    // Its own set, so a stop ends the probe without touching anyone else's children.
    // A killed server's probe needs no ending at the next start: it ends by itself
    // within its bound, and writes nothing.
    auto children = std::make_shared<ChildSet>("catalogue");
    // Taken before the probe starts. If the binary is replaced meanwhile, the answer is stored
    // under the old identity, which the next start will not match.
    std::optional<std::string> identity = c.ffmpeg ? binary_identity(*c.ffmpeg) : std::nullopt;
    std::filesystem::path file = c.data_dir / "cache" / "encoders.json";
    std::shared_ptr<const EncoderSet> remembered;
    if (identity) {
        if (auto known = read_remembered(file, *identity))
            remembered = std::make_shared<const EncoderSet>(std::move(*known));
    }
    // The launch policy is needed: a deferred task would never report ready to `known_encoders`.
    // The last copy of a future from `std::async` blocks on destruction until the task ends, so
    // `shutdown` beforehand spares that wait.
    std::shared_future<EncoderSet> probe =
        std::async(std::launch::async, [ffmpeg = c.ffmpeg, children, identity, file, remembered] {
            if (!ffmpeg) return EncoderSet{};
            std::optional<EncoderSet> found =
                run_probe(*ffmpeg, std::chrono::seconds(15), children);
            // A probe cut short leaves the remembered file as it was.
            if (!found) return EncoderSet{};
            if (identity && (!remembered || *remembered != *found))
                remember(file, *identity, *found);
            return std::move(*found);
        }).share();
    Catalogue catalogue(std::move(probe), [c] { return c.soffice().has_value(); });
    catalogue.probe_children_ = std::move(children);
    catalogue.remembered_ = std::move(remembered);
    return catalogue;
}

void Catalogue::shutdown() noexcept {
    // The killed run counts as no answer, so the future becomes ready with an empty set, which
    // from then on also takes precedence over the remembered one.
    if (probe_children_) probe_children_->end_all();
}

std::vector<std::string> Catalogue::targets_for(const std::optional<std::string>& category) const {
    return targets_for(category, has_soffice_ && has_soffice_());
}

std::vector<std::string> Catalogue::targets_for(const std::optional<std::string>& category,
                                                bool has_soffice) const {
    // Waits for the probe whatever the category, even nullopt, because the set is fetched before
    // `targets` looks at it.
    return targets(category, has_soffice, encoders_.get());
}

const EncoderSet& Catalogue::known_encoders() const {
    // Static because the function returns a reference that must outlive the call.
    static const EncoderSet none;
    if (encoders_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return encoders_.get();
    return remembered_ ? *remembered_ : none;
}

std::vector<std::string> Catalogue::targets(const std::optional<std::string>& category,
                                            bool has_soffice, const EncoderSet& encoders) const {
    std::vector<std::string> out;
    if (!category) return out;
    auto add = [&out](const std::vector<std::string>& list) {
        out.insert(out.end(), list.begin(), list.end());
    };
    const std::string& c = *category;
    if (c == "audio") {
        add(AUDIO_OUT);
    } else if (c == "video") {
        add(VIDEO_OUT);
        add(AUDIO_OUT);
    } else if (c == "image") {
        add(IMAGE_OUT);
        if (has_soffice) out.push_back("pdf");
    } else if (has_soffice) {
        // Without LibreOffice these categories get an empty list, as does an unknown name.
        if (c == "pdf")
            add(PDF_OUT);
        else if (c == "document")
            add(DOC_OUT);
        else if (c == "spreadsheet")
            add(SHEET_OUT);
        else if (c == "presentation")
            add(SLIDE_OUT);
    }
    // Either encoder is enough to keep "webp". An image with LibreOffice but neither encoder gets
    // jpg, png, bmp, tiff, gif, ico and pdf.
    if (!encoders.contains("libwebp") && !encoders.contains("libwebp_anim")) {
        std::erase(out, "webp");
    }
    return out;
}

nlohmann::ordered_json Catalogue::format_table() const {
    // One look for LibreOffice per table, so every category sees the same answer.
    bool has_soffice = has_soffice_ && has_soffice_();
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    // Fetched once, so a probe that finishes midway cannot make two categories disagree.
    const EncoderSet& encoders = known_encoders();
    for (const auto& [name, extensions] : INPUTS)
        table[name] = targets(name, has_soffice, encoders);
    nlohmann::ordered_json inputs = nlohmann::ordered_json::object();
    for (const auto& [name, extensions] : INPUTS) inputs[name] = extensions;
    table["_inputs"] = std::move(inputs);
    return table;
}

}  // namespace velunor::converter
