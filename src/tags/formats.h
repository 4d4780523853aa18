#pragma once

#include <string_view>

#include "tags/tag_changes.h"
#include "tags/tags.h"

namespace TagLib {
class ByteVector;
class String;
namespace ID3v2 {
class Tag;
}
namespace MP4 {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace FLAC {
class Picture;
}
namespace ASF {
class Tag;
}
}  // namespace TagLib

// The mapping of the eleven fields onto each tag family, both ways. Pictures of
// FLAC files live outside their tag and are handled by the caller.
namespace velunor::tags {

void read_id3(const TagLib::ID3v2::Tag& tag, ReadResult& out);
void apply_id3(TagLib::ID3v2::Tag& tag, const TagChanges& changes);

void read_mp4(const TagLib::MP4::Tag& tag, ReadResult& out);
/// Throws UserError when a track or disc number does not fit the MP4 atom;
/// nothing is changed then.
void apply_mp4(TagLib::MP4::Tag& tag, const TagChanges& changes);

/// The comment fields of FLAC and Ogg files (not the pictures).
void read_vorbis_fields(const TagLib::Ogg::XiphComment& comment, ReadResult& out);
void apply_vorbis_fields(TagLib::Ogg::XiphComment& comment, const TagChanges& changes);
/// The front-cover picture block that FLAC and Ogg files get for a new cover.
TagLib::FLAC::Picture* new_flac_picture(std::string_view data);

void read_asf(const TagLib::ASF::Tag& tag, ReadResult& out);
void apply_asf(TagLib::ASF::Tag& tag, const TagChanges& changes);

/// Conversions between our UTF-8 and TagLib's strings and byte vectors.
TagLib::String to_taglib(std::string_view text);
std::string from_taglib(const TagLib::String& text);
TagLib::ByteVector to_bytes(std::string_view data);
std::string from_bytes(const TagLib::ByteVector& data);

}  // namespace velunor::tags
