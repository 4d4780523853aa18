#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "tags/tags.h"

namespace velunor::tags {

/// Positions of the fields in FIELDS.
enum FieldIndex : std::size_t {
    TITLE,
    ARTIST,
    ALBUM,
    ALBUMARTIST,
    YEAR,
    GENRE,
    TRACK,
    DISC,
    COMPOSER,
    COMMENT,
    LYRICS
};
static_assert(FIELDS[LYRICS] == "lyrics" && FIELDS[TRACK] == "track");

/// A write request in normal form: per field nothing (left alone) or the trimmed
/// new value (empty: delete), and what happens to the pictures.
struct TagChanges {
    std::array<std::optional<std::string>, FIELDS.size()> fields;
    /// The given cover, possibly empty; absent when none was given.
    std::optional<std::string> cover;
    bool remove_cover = false;

    /// Existing pictures go (the ID3, FLAC and Ogg rule; MP4 differs).
    bool drops_pictures() const { return cover.has_value() || remove_cover; }
    /// A picture to store.
    bool has_new_picture() const { return cover && !cover->empty(); }
};

}  // namespace velunor::tags
