#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"

namespace velunor {
class ChildSet;
}

namespace velunor::converter {

/// Category name and its lower-case extensions, in the order the table is published.
using InputCategories = std::vector<std::pair<std::string, std::vector<std::string>>>;

extern const InputCategories INPUTS;

// Targets of each kind of input, in the order the user interface offers them.
extern const std::vector<std::string> AUDIO_OUT;
extern const std::vector<std::string> VIDEO_OUT;
extern const std::vector<std::string> IMAGE_OUT;
extern const std::vector<std::string> DOC_OUT;
extern const std::vector<std::string> SHEET_OUT;
extern const std::vector<std::string> SLIDE_OUT;
extern const std::vector<std::string> PDF_OUT;

/// LibreOffice `--convert-to` arguments for the (category, target) pairs that need a
/// named export filter.
extern const std::map<std::pair<std::string, std::string>, std::string> LO_FILTERS;

/// The `--convert-to` argument for a pair: its filter entry, else the bare target.
std::string lo_convert_to(std::string_view category, std::string_view target);

using EncoderSet = std::set<std::string, std::less<>>;

/// The encoder names `ffmpeg -hide_banner -encoders` lists. Empty without ffmpeg, when
/// it cannot start, when it has not finished within `bound`, and when it was killed
/// (ffmpeg runs as a child of `children` when given, which may end it).
EncoderSet probe_encoders(const std::optional<std::filesystem::path>& ffmpeg,
                          std::chrono::milliseconds bound = std::chrono::seconds(15),
                          std::shared_ptr<ChildSet> children = nullptr);

/// The encoder names in an `-encoders` listing: the second word of every line that
/// begins with a space and has more than one word.
EncoderSet parse_encoders(std::string_view listing);

/// The category of a file name by the extension of its last path component; nullopt
/// when it has none or the extension is in no category.
std::optional<std::string> category(std::string_view name);

/// Which files the converter takes and what each may become on this machine. The
/// encoder set is fixed when the catalogue is made; LibreOffice is looked for anew on
/// every question, so an installation made while the program runs counts at once.
/// Copies share the encoder set and the probe's set of children, which `shutdown` ends.
/// The published table never waits for the probe: until it is done, it answers from
/// the set the last run's probe of the same ffmpeg binary found (kept in the data
/// folder), and without one as if no optional encoder were there, so it offers no
/// target that a conversion could then be refused.
class Catalogue {
  public:
    using OfficeLookup = std::function<bool()>;

    Catalogue(EncoderSet encoders, OfficeLookup has_soffice);
    /// Encoders that arrive later: the first question that needs them waits.
    Catalogue(std::shared_future<EncoderSet> encoders, OfficeLookup has_soffice);

    /// Starts the probe of the configured ffmpeg in the background, so the start does
    /// not wait for it, and looks LibreOffice up through a copy of `c`. The last run's
    /// answer for the same binary comes from `c.data_dir`/cache/encoders.json, which a
    /// finished probe writes anew when its answer differs.
    static Catalogue from_config(const Config& c);

    /// Ends a probe that still runs, so no one waits for it any longer: the encoder set
    /// is then empty. Safe to call more than once, on any copy.
    void shutdown() noexcept;

    /// The encoder set; waits for the probe while it still runs.
    const EncoderSet& encoders() const { return encoders_.get(); }

    /// Targets offered for a category right now; empty for nullopt or an unknown name.
    std::vector<std::string> targets_for(const std::optional<std::string>& category) const;
    /// The same with LibreOffice's presence already known.
    std::vector<std::string> targets_for(const std::optional<std::string>& category,
                                         bool has_soffice) const;

    /// One key per category with its targets, in category order, then `_inputs` with
    /// the whole category table. Does not wait for the probe (see the type).
    nlohmann::ordered_json format_table() const;

  private:
    /// The probe's answer when it is done, else the remembered one, else an empty set.
    const EncoderSet& known_encoders() const;
    std::vector<std::string> targets(const std::optional<std::string>& category, bool has_soffice,
                                     const EncoderSet& encoders) const;

    std::shared_future<EncoderSet> encoders_;
    /// The last run's answer for the same ffmpeg binary; null when there is none.
    std::shared_ptr<const EncoderSet> remembered_;
    OfficeLookup has_soffice_;
    std::shared_ptr<ChildSet> probe_children_;
};

}  // namespace velunor::converter
