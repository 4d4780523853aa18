/*
 * Puts one interface over TagLib's file classes: a container value picks the class to open, and
 * the same value later picks the tag format to read, change and save. The constructor parses the
 * stream and throws unless the file is valid and has its tag object, so later calls need no second
 * check. Changes gather in TagLib's objects in memory until save writes them through the stream.
 * Since every downcast rests on the container value, it must stay the one the file was opened
 * with.
 */
#include "tags/tag_file.h"

#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/user_error.h"
#include "tags/edit_stream.h"
#include "tags/formats.h"

namespace velunor::tags {

namespace {

using namespace TagLib;

// The TagLib file only borrows the stream and does not delete it, so the stream has to outlive the
// returned object.
std::unique_ptr<File> open_file(IOStream& stream, Container container) {
    // Some of TagLib's parsers start reading wherever the stream stands.
    stream.seek(0);
    // The factory is a singleton that belongs to TagLib and must not be deleted. MP3 and FLAC
    // files need it because both can carry ID3v2 frames.
    auto* frames = ID3v2::FrameFactory::instance();
    switch (container) {
        case Container::Mp3:
            return std::make_unique<MPEG::File>(&stream, frames);
        case Container::Wav:
            return std::make_unique<RIFF::WAV::File>(&stream);
        case Container::Aiff:
            return std::make_unique<RIFF::AIFF::File>(&stream);
        case Container::Mp4:
            return std::make_unique<MP4::File>(&stream);
        case Container::Flac:
            return std::make_unique<FLAC::File>(&stream, frames);
        case Container::OggVorbis:
            return std::make_unique<Ogg::Vorbis::File>(&stream);
        case Container::OggOpus:
            return std::make_unique<Ogg::Opus::File>(&stream);
        case Container::Asf:
            return std::make_unique<ASF::File>(&stream);
        case Container::Unknown:
            break;
    }
    // Standing behind the switch, the throw also catches a value that matches no case, so the
    // function cannot end without a result.
    throw UserError(ErrorKind::NotSupported, UNSUPPORTED);
}

// Anything but OggVorbis is cast to the Opus class, so callers may pass only the two Ogg
// containers.
Ogg::XiphComment* ogg_comment(File& file, Container container) {
    if (container == Container::OggVorbis) return static_cast<Ogg::Vorbis::File&>(file).tag();
    return static_cast<Ogg::Opus::File&>(file).tag();
}

// For MP3 the argument true makes TagLib create an empty tag when the file has none. A pointer
// from here therefore does not prove that the file carried a tag; has_id3_tag answers that.
ID3v2::Tag* id3_tag(File& file, Container container) {
    switch (container) {
        case Container::Mp3:
            return static_cast<MPEG::File&>(file).ID3v2Tag(true);
        case Container::Wav:
            return static_cast<RIFF::WAV::File&>(file).ID3v2Tag();
        case Container::Aiff:
            return static_cast<RIFF::AIFF::File&>(file).tag();
        default:
            return nullptr;
    }
}

bool has_id3_tag(File& file, Container container) {
    switch (container) {
        case Container::Mp3:
            return static_cast<MPEG::File&>(file).hasID3v2Tag();
        case Container::Wav:
            return static_cast<RIFF::WAV::File&>(file).hasID3v2Tag();
        case Container::Aiff:
            return static_cast<RIFF::AIFF::File&>(file).hasID3v2Tag();
        default:
            return false;
    }
}

[[noreturn]] void fail_broken(Container container) {
    throw UserError(ErrorKind::FileProblem,
                    UserMessage::format("Die {}-Datei ist beschädigt oder unvollständig",
                                        container_name(container)));
}

}  // namespace

// An unrecognised stream is not caught here: Unknown goes on to open_file, which throws
// UNSUPPORTED.
TagFile::TagFile(IOStream& stream) : TagFile(stream, sniff_container(stream)) {}

TagFile::TagFile(IOStream& stream, Container container)
    : stream_(stream), container_(container), file_(open_file(stream, container)) {
    // TagLib reports a failed parse through isValid rather than by an exception, so it has to be
    // asked before the tag is touched.
    if (!file_->isValid()) fail_broken(container_);
    // The pointers tested here are the ones that read and apply dereference. FLAC is the
    // exception: its Xiph comment may be absent, and both methods deal with that themselves.
    bool has_tag = true;
    switch (container_) {
        case Container::Wav:
        case Container::Aiff:
        case Container::Mp3:
            has_tag = id3_tag(*file_, container_) != nullptr;
            break;
        case Container::OggVorbis:
        case Container::OggOpus:
            has_tag = ogg_comment(*file_, container_) != nullptr;
            break;
        default:
            has_tag = file_->tag() != nullptr;
            break;
    }
    if (!has_tag) fail_broken(container_);
    // A RIFF or IFF header without its format chunk holds no audio; TagLib would
    // still save a tag into it.
    if (container_ == Container::Wav || container_ == Container::Aiff) {
        const AudioProperties* properties = file_->audioProperties();
        if (!properties || properties->sampleRate() <= 0) fail_broken(container_);
    }
}

// Defined here because the header only declares TagLib::File, and unique_ptr needs the complete
// type to delete it.
TagFile::~TagFile() = default;

ReadResult TagFile::read() const {
    ReadResult out;
    switch (container_) {
        case Container::Mp3:
        case Container::Wav:
        case Container::Aiff:
            // Without a stored ID3 tag the fields stay empty and the cover absent.
            if (has_id3_tag(*file_, container_)) read_id3(*id3_tag(*file_, container_), out);
            break;
        case Container::Mp4:
            read_mp4(*static_cast<MP4::File&>(*file_).tag(), out);
            break;
        case Container::Flac: {
            auto& flac = static_cast<FLAC::File&>(*file_);
            // No create flag is passed, unlike in apply, so a FLAC file without a Xiph comment
            // simply yields empty fields.
            if (Ogg::XiphComment* comment = flac.xiphComment()) read_vorbis_fields(*comment, out);
            List<FLAC::Picture*> pictures = flac.pictureList();
            // The first stored picture counts as the cover, whatever picture type it declares.
            // TagLib keeps ownership of the list's pointers, so the bytes are copied out.
            if (!pictures.isEmpty()) out.cover = from_bytes(pictures.front()->data());
            break;
        }
        case Container::OggVorbis:
        case Container::OggOpus: {
            Ogg::XiphComment* comment = ogg_comment(*file_, container_);
            read_vorbis_fields(*comment, out);
            // TagLib has decoded the metadata_block_picture values already, in
            // stored order, leaving out those that are no Base64 or no picture block.
            List<FLAC::Picture*> pictures = comment->pictureList();
            if (!pictures.isEmpty()) out.cover = from_bytes(pictures.front()->data());
            break;
        }
        case Container::Asf:
            read_asf(*static_cast<ASF::File&>(*file_).tag(), out);
            break;
        case Container::Unknown:
            break;
    }
    // Without audio properties both values stay 0. Dividing by 100 gives tenths of a second to
    // round: 1350 ms becomes 13.5, then 14, then 1.4 s.
    if (const AudioProperties* properties = file_->audioProperties()) {
        // An exact half goes to the even neighbour (1.25 s reads 1.2), as rounding
        // binary floating point to decimals usually does.
        out.tags.duration = std::nearbyint(properties->lengthInMilliseconds() / 100.0) / 10.0;
        out.tags.bitrate = std::max(0, properties->bitrate());
    }
    return out;
}

void TagFile::apply(const TagChanges& changes) {
    switch (container_) {
        case Container::Mp3:
        case Container::Wav:
        case Container::Aiff:
            apply_id3(*id3_tag(*file_, container_), changes);
            break;
        case Container::Mp4:
            // The atom check comes before the tag is touched, so a refused MP4 file keeps its tags
            // unchanged in memory.
            if (!mp4_atoms_fit(stream_)) fail_broken(container_);
            apply_mp4(*static_cast<MP4::File&>(*file_).tag(), changes);
            break;
        case Container::Flac: {
            auto& flac = static_cast<FLAC::File&>(*file_);
            // The argument true creates the Xiph comment when the file has none, which makes the
            // dereference valid.
            apply_vorbis_fields(*flac.xiphComment(true), changes);
            // Removing comes before adding, or the new cover would be deleted again with the old
            // ones. An empty cover passes only the first test and so just removes. The FLAC file
            // takes ownership of the picture it is given.
            if (changes.drops_pictures()) flac.removePictures();
            if (changes.has_new_picture()) flac.addPicture(new_flac_picture(*changes.cover));
            break;
        }
        case Container::OggVorbis:
        case Container::OggOpus: {
            Ogg::XiphComment* comment = ogg_comment(*file_, container_);
            apply_vorbis_fields(*comment, changes);
            if (changes.drops_pictures()) comment->removeAllPictures();
            if (changes.has_new_picture()) comment->addPicture(new_flac_picture(*changes.cover));
            break;
        }
        // WMA files take neither a cover nor a disc number (see asf_format.cpp).
        case Container::Asf:
            apply_asf(*static_cast<ASF::File&>(*file_).tag(), changes);
            break;
        // The constructor throws for Unknown, so no finished object gets here.
        case Container::Unknown:
            break;
    }
}

// Only WritePastEnd becomes false; other exceptions pass through. After a false result the stream
// may hold half a save, so its content must not be used.
bool TagFile::save() {
    try {
        return save_as_container();
    } catch (const EditStream::WritePastEnd&) {
        return false;
    }
}

bool TagFile::save_as_container() {
    switch (container_) {
        case Container::Mp3: {
            auto& mpeg = static_cast<MPEG::File&>(*file_);
            // An ID3v1 tag already in the file is kept in step; none is added.
            int kinds = MPEG::File::ID3v2;
            if (mpeg.hasID3v1Tag()) {
                // The overwrite flag copies empty values too, so a title deleted from the ID3v2
                // tag also disappears from the ID3v1 tag.
                Tag::duplicate(mpeg.ID3v2Tag(), mpeg.ID3v1Tag(), true);
                kinds |= MPEG::File::ID3v1;
            }
            // StripNone leaves tags of other kinds, such as APE, in the file. DoNotDuplicate keeps
            // TagLib from copying between the ID3 tags itself, as that would bring an ID3v1 value
            // back into a deleted ID3v2 field.
            return mpeg.save(kinds, File::StripNone, ID3v2::v3, File::DoNotDuplicate);
        }
        case Container::Wav:
            // StripNone keeps an INFO chunk that is already in the file; only the ID3v2 tag is
            // written.
            return static_cast<RIFF::WAV::File&>(*file_).save(RIFF::WAV::File::ID3v2,
                                                              File::StripNone, ID3v2::v4);
        case Container::Aiff:
            return static_cast<RIFF::AIFF::File&>(*file_).save(ID3v2::v4);
        default:
            return file_->save();
    }
}

// The TagFile ends with this statement; the result owns its strings and refers to nothing in it.
ReadResult read_stream(IOStream& stream) {
    return TagFile(stream).read();
}

}  // namespace velunor::tags
