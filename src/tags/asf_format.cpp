#include <taglib/asfattribute.h>
#include <taglib/asftag.h>

#include <string>
#include <utility>
#include <vector>

#include "tags/formats.h"

namespace velunor::tags {

namespace {

using namespace TagLib;

// Title, author and description live in the content description object, the
// rest in extended attributes. There is no disc row, and no cover.
constexpr std::pair<FieldIndex, const char*> ASF_ATTRIBUTES[] = {
    {ALBUM, "WM/AlbumTitle"}, {ALBUMARTIST, "WM/AlbumArtist"}, {YEAR, "WM/Year"},
    {GENRE, "WM/Genre"},      {TRACK, "WM/TrackNumber"},       {COMPOSER, "WM/Composer"},
    {LYRICS, "WM/Lyrics"},
};

std::string attribute_text(const ASF::Attribute& attribute) {
    switch (attribute.type()) {
        case ASF::Attribute::UnicodeType:
            return from_taglib(attribute.toString());
        case ASF::Attribute::DWordType:
            return std::to_string(attribute.toUInt());
        case ASF::Attribute::QWordType:
            return std::to_string(attribute.toULongLong());
        case ASF::Attribute::WordType:
            return std::to_string(attribute.toUShort());
        default:
            return {};  // bytes, flags and GUIDs are no text
    }
}

/// Removes extended attributes that carry a content-description field under its
/// own name ("Title", "Author", "Description", in any letter case). Some writers
/// store them there, and players that read them would go on showing the old value
/// beside the one just written.
void remove_shadows(ASF::Tag& tag, const char* shadow) {
    std::vector<String> names;
    for (const auto& [name, list] : tag.attributeListMap()) {
        if (String(name).upper() == String(shadow).upper()) names.push_back(name);
    }
    for (const String& name : names) tag.removeItem(name);
}

}  // namespace

void read_asf(const ASF::Tag& tag, ReadResult& out) {
    out.tags.values[TITLE] = from_taglib(tag.title());
    out.tags.values[ARTIST] = from_taglib(tag.artist());
    out.tags.values[COMMENT] = from_taglib(tag.comment());
    const ASF::AttributeListMap& attributes = tag.attributeListMap();
    for (const auto& [field, name] : ASF_ATTRIBUTES) {
        auto it = attributes.find(name);
        if (it != attributes.end() && !it->second.isEmpty()) {
            out.tags.values[field] = attribute_text(it->second.front());
        }
    }
}

void apply_asf(ASF::Tag& tag, const TagChanges& changes) {
    // An empty text removes the content-description entry.
    if (const auto& value = changes.fields[TITLE]) {
        tag.setTitle(to_taglib(*value));
        remove_shadows(tag, "title");
    }
    if (const auto& value = changes.fields[ARTIST]) {
        tag.setArtist(to_taglib(*value));
        remove_shadows(tag, "author");
    }
    if (const auto& value = changes.fields[COMMENT]) {
        tag.setComment(to_taglib(*value));
        remove_shadows(tag, "description");
    }
    for (const auto& [field, name] : ASF_ATTRIBUTES) {
        const auto& value = changes.fields[field];
        if (!value) continue;
        if (value->empty()) {
            tag.removeItem(name);
        } else {
            tag.setAttribute(name, ASF::Attribute(to_taglib(*value)));
        }
    }
}

}  // namespace velunor::tags
