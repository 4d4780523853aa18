#pragma once

#include <memory>

#include "tags/container.h"
#include "tags/tag_changes.h"
#include "tags/tags.h"

namespace TagLib {
class File;
class IOStream;
}  // namespace TagLib

namespace velunor::tags {

/// One audio file of a supported container, parsed by TagLib from a stream that
/// the caller keeps alive for the object's lifetime. Owns the TagLib file.
class TagFile {
  public:
    /// Recognises the container and parses the file. Throws UserError: UNSUPPORTED
    /// when the content is no supported container, another sentence when TagLib
    /// cannot parse it.
    explicit TagFile(TagLib::IOStream& stream);
    /// Parses the stream as a container recognised before.
    TagFile(TagLib::IOStream& stream, Container container);
    ~TagFile();
    TagFile(const TagFile&) = delete;
    TagFile& operator=(const TagFile&) = delete;

    Container container() const { return container_; }

    ReadResult read() const;
    /// Changes the tags in memory. Throws UserError for values the container cannot
    /// hold, and for an MP4 file whose atom sizes TagLib would trust to its harm;
    /// the file object is then unchanged.
    void apply(const TagChanges& changes);
    /// Writes the changes through the stream: the ID3 tag of an MP3 file as
    /// version 2.3, that of WAV and AIFF files as version 2.4. False when TagLib
    /// refuses, or when a damaged file leads it to write beyond the end of an
    /// EditStream; read errors of the stream are the stream's to report.
    bool save();

  private:
    bool save_as_container();

    TagLib::IOStream& stream_;
    Container container_;
    std::unique_ptr<TagLib::File> file_;
};

/// `read` on an open stream: what the fuzzer and `read` share.
ReadResult read_stream(TagLib::IOStream& stream);

}  // namespace velunor::tags
