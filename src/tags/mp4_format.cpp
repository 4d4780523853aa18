/*
 * Copies fields between an MP4 tag's item map and the module's own values. Text atoms go through
 * MP4_MAP, while track and disc numbers are integer pairs and go through MP4_PAIRS. Writing runs
 * in two phases: the numbers are split and range-checked first, then items are set or removed,
 * using the pairs kept from the first phase. The tag is changed in memory only; saving is the
 * caller's task.
 */
#include <taglib/mp4coverart.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/user_error.h"
#include "tags/formats.h"

namespace velunor::tags {

namespace {

using namespace TagLib;

// "\251" is the byte 0xA9 (the sign ©) that starts the classic iTunes atom names;
// TagLib keys them by their Latin-1 text.
constexpr std::pair<FieldIndex, const char*> MP4_MAP[] = {
    {TITLE, "\251nam"},    {ARTIST, "\251ART"},  {ALBUM, "\251alb"},
    {ALBUMARTIST, "aART"}, {YEAR, "\251day"},    {GENRE, "\251gen"},
    {COMPOSER, "\251wrt"}, {COMMENT, "\251cmt"}, {LYRICS, "\251lyr"},
};
constexpr std::pair<FieldIndex, const char*> MP4_PAIRS[] = {{TRACK, "trkn"}, {DISC, "disk"}};

// Both numbers of a pair are stored in 16 bits.
constexpr std::uint64_t MP4_NUMBER_MAX = 0xFFFF;

// A total of 0 is left out: 3 and 12 give 3/12, 3 and 0 give 3, 0 and 0 give empty text. A stored
// 40000 arrives as -25536, and the cast brings back 40000.
std::string pair_text(const MP4::Item::IntPair& pair) {
    // TagLib hands the 16-bit fields over as signed values.
    unsigned number = static_cast<std::uint16_t>(pair.first);
    unsigned total = static_cast<std::uint16_t>(pair.second);
    if (total != 0) return std::to_string(number) + "/" + std::to_string(total);
    if (number != 0) return std::to_string(number);
    return {};
}

}  // namespace

void read_mp4(const MP4::Tag& tag, ReadResult& out) {
    const MP4::ItemMap& items = tag.itemMap();
    for (const auto& [field, atom] : MP4_MAP) {
        auto it = items.find(atom);
        if (it == items.end()) continue;
        StringList values = it->second.toStringList();
        if (!values.isEmpty()) out.tags.values[field] = from_taglib(values.front());
    }
    for (const auto& [field, atom] : MP4_PAIRS) {
        auto it = items.find(atom);
        if (it != items.end()) out.tags.values[field] = pair_text(it->second.toIntPair());
    }
    auto covers = items.find("covr");
    if (covers != items.end()) {
        MP4::CoverArtList list = covers->second.toCoverArtList();
        // Only the first picture is read; further ones in the atom are ignored.
        if (!list.isEmpty()) out.cover = from_bytes(list.front().data());
    }
}

void apply_mp4(MP4::Tag& tag, const TagChanges& changes) {
    // Checked before anything changes, so a refused number leaves the tag alone.
    std::pair<std::uint64_t, std::uint64_t> pairs[std::size(MP4_PAIRS)];
    for (std::size_t i = 0; i < std::size(MP4_PAIRS); ++i) {
        const auto& value = changes.fields[MP4_PAIRS[i].first];
        // The second loop skips the same fields, so the pair left unfilled here is never used.
        if (!value) continue;
        pairs[i] = split_num(*value);
        if (pairs[i].first > MP4_NUMBER_MAX || pairs[i].second > MP4_NUMBER_MAX) {
            throw UserError(ErrorKind::BadInput,
                            UserMessage::format(
                                "Track- und Discnummern dürfen in MP4-Dateien höchstens {} sein",
                                MP4_NUMBER_MAX));
        }
    }

    for (const auto& [field, atom] : MP4_MAP) {
        const auto& value = changes.fields[field];
        if (!value) continue;
        if (value->empty()) {
            tag.removeItem(atom);
        } else {
            // The one-element list replaces the whole item, so further values stored under the
            // atom go too.
            tag.setItem(atom, StringList(to_taglib(*value)));
        }
    }
    for (std::size_t i = 0; i < std::size(MP4_PAIRS); ++i) {
        if (!changes.fields[MP4_PAIRS[i].first]) continue;
        const char* atom = MP4_PAIRS[i].second;
        auto [number, total] = pairs[i];
        // A number of 0 removes the atom whatever the total, so 0 with a total of 12 is dropped as
        // well.
        if (number == 0) {
            tag.removeItem(atom);
        } else {
            // The range check above makes these casts from 64 bits lossless.
            tag.setItem(atom, MP4::Item(static_cast<int>(number), static_cast<int>(total)));
        }
    }
    // Unlike the other families, an empty cover alone leaves the pictures here.
    if (changes.has_new_picture()) {
        // A type other than PNG is labelled JPEG. The new list replaces all pictures stored under
        // covr, not just the first.
        auto format =
            mime(*changes.cover) == "image/png" ? MP4::CoverArt::PNG : MP4::CoverArt::JPEG;
        MP4::CoverArtList list;
        list.append(MP4::CoverArt(format, to_bytes(*changes.cover)));
        tag.setItem("covr", list);
    } else if (changes.remove_cover) {
        // Reached only without a new picture, so a new cover wins over remove_cover.
        tag.removeItem("covr");
    }
}

}  // namespace velunor::tags
