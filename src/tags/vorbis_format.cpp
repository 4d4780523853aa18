#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>

#include <utility>

#include "tags/formats.h"

namespace velunor::tags {

namespace {

using namespace TagLib;

// TagLib keeps comment field names in upper case, which matches any spelling in
// the file: the format compares names without regard to case.
constexpr std::pair<FieldIndex, const char*> VORBIS_MAP[] = {
    {TITLE, "TITLE"},       {ARTIST, "ARTIST"},
    {ALBUM, "ALBUM"},       {ALBUMARTIST, "ALBUMARTIST"},
    {YEAR, "DATE"},         {GENRE, "GENRE"},
    {TRACK, "TRACKNUMBER"}, {DISC, "DISCNUMBER"},
    {COMPOSER, "COMPOSER"}, {COMMENT, "COMMENT"},
    {LYRICS, "LYRICS"},
};

}  // namespace

void read_vorbis_fields(const Ogg::XiphComment& comment, ReadResult& out) {
    const Ogg::FieldListMap& fields = comment.fieldListMap();
    for (const auto& [field, key] : VORBIS_MAP) {
        auto it = fields.find(key);
        if (it != fields.end() && !it->second.isEmpty()) {
            out.tags.values[field] = from_taglib(it->second.front());
        }
    }
}

void apply_vorbis_fields(Ogg::XiphComment& comment, const TagChanges& changes) {
    for (const auto& [field, key] : VORBIS_MAP) {
        const auto& value = changes.fields[field];
        if (!value) continue;
        if (value->empty()) {
            comment.removeFields(key);
        } else {
            comment.addField(key, to_taglib(*value), true);
        }
    }
}

FLAC::Picture* new_flac_picture(std::string_view data) {
    // Width, height, colour depth and colour count stay 0: unknown.
    auto* picture = new FLAC::Picture;
    picture->setType(FLAC::Picture::FrontCover);
    picture->setMimeType(String(std::string(mime(data))));
    picture->setDescription("Cover");
    picture->setData(to_bytes(data));
    return picture;
}

}  // namespace velunor::tags
