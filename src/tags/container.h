#pragma once

#include <string_view>

namespace TagLib {
class IOStream;
}

namespace velunor::tags {

/// The containers this module handles. Each one belongs to a tag family: ID3
/// (MP3, WAV, AIFF), MP4, FLAC, Ogg (Vorbis, Opus) or ASF.
enum class Container { Unknown, Mp3, Wav, Aiff, Mp4, Flac, OggVorbis, OggOpus, Asf };

/// Recognises the container from the first bytes of the stream, the way a player
/// would: magic numbers at fixed places, and for MP3 two MPEG frame headers in a
/// row after any ID3v2 tags. A name never counts, and containers outside the five
/// families (Ogg FLAC, Speex, RF64, ...) are Unknown. Leaves the stream position
/// anywhere.
Container sniff_container(TagLib::IOStream& stream);

/// Whether every atom inside the movie atom of an MP4 stream lies within its
/// parent, and the movie atom within the file. TagLib trusts these sizes; a save
/// of a file with an oversized atom beside the tag list makes it allocate the
/// claimed size as padding (gigabytes from a file of a few kilobytes).
bool mp4_atoms_fit(TagLib::IOStream& stream);

/// The container's name as users know it ("MP3", "Ogg-Opus", ...), fit to join "-Datei".
std::string_view container_name(Container container);

}  // namespace velunor::tags
