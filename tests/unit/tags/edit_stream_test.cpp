// The stream under every save keeps TagLib's edits as pieces and lays them out at
// the end; checked against a plain string through a sequence of edits whose
// seams fall inside, between and across earlier pieces.

#include "tags/edit_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/file_descriptor.h"
#include "support/temp_dir.h"
#include "unit/tags/tag_fixtures.h"

namespace velunor::tags {
namespace {

// Any byte value can occur, zero included, so text handling that stops at a NUL would show up.
std::string random_text(std::mt19937& random, std::size_t size) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// May return fewer bytes than asked for when the end comes first. The explicit size keeps zero
// bytes in the string.
std::string read_range(EditStream& stream, long start, unsigned long size) {
    stream.seek(start);
    TagLib::ByteVector data = stream.readBlock(size);
    return std::string(data.data(), data.size());
}

TEST(EditStream, EditsMatchAStringModelAndLeaveTheFileAlone) {
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    const std::string original = random_text(random, 3 << 20);
    velunor::testing::TempDir dir;
    auto path = dir / "original.bin";
    tags::testing::write_bytes(path, original);
    // Opened for reading only: edits can't reach the original through this descriptor.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EditStream stream(fd.get(), path.string());
    std::string model = original;

    struct Step {
        const char* what;
        enum { Insert, Remove, Write, Truncate } kind;
        long start;
        unsigned long length;   // replaced or removed bytes; new length for Truncate
        std::size_t new_bytes;  // Insert and Write
    };
    // The steps build on each other, so their order matters. The first insert puts a seam at
    // 614400. The third starts 10 bytes before it and removes 5000, so 10 new and 4990 original
    // bytes go and 7 come in. The write after that covers 90 bytes of the first insert, those 7
    // and 203 original ones. The last step cuts 2706557 bytes down to 2097152.
    const Step steps[] = {
        {"grow at the start", Step::Insert, 0, 0, 600 * 1024},
        {"same size inside the new bytes", Step::Insert, 1000, 3, 3},
        {"shrink across the seam", Step::Insert, 600 * 1024 - 10, 5000, 7},
        {"overwrite across two pieces", Step::Write, 600 * 1024 - 100, 0, 300},
        {"overwrite up to the very end", Step::Write, -128, 0, 128},
        {"insert past the end goes to the end", Step::Insert, 1L << 40, 4, 8},
        {"remove the middle", Step::Remove, 1 << 20, 1 << 20, 0},
        {"remove past the end", Step::Remove, -10, 100, 0},
        {"remove nothing", Step::Remove, 40, 0, 0},
        {"cut the end off", Step::Truncate, 0, 2 << 20, 0},
    };
    for (const Step& step : steps) {
        std::string data = random_text(random, step.new_bytes);
        TagLib::ByteVector bytes(data.data(), static_cast<unsigned int>(data.size()));
        long size = static_cast<long>(model.size());
        // A negative start counts from the current end, as in -128 for the last 128 bytes.
        long start = step.start < 0 ? size + step.start : step.start;
        // The model needs clamped values, since std::string throws for a position past its end,
        // while the stream gets the raw ones and must clamp by itself. Removing 100 bytes at -10
        // thus takes 10.
        long at = std::min(start, size);
        long span = static_cast<long>(std::min<unsigned long>(step.length, size - at));
        switch (step.kind) {
            case Step::Insert:
                stream.insert(bytes, static_cast<unsigned long>(start), step.length);
                model.replace(at, span, data);
                break;
            case Step::Remove:
                stream.removeBlock(static_cast<unsigned long>(start), step.length);
                model.erase(at, span);
                break;
            case Step::Write:
                stream.seek(start);
                stream.writeBlock(bytes);
                // Overwrites in place, so the length stays the same as long as the data ends
                // within the text.
                model.replace(at, std::min<long>(data.size(), size - at), data);
                break;
            case Step::Truncate:
                stream.truncate(static_cast<long>(step.length));
                model.resize(step.length);
                break;
        }
        ASSERT_EQ(stream.length(), static_cast<long>(model.size())) << step.what;
        // Asks for 10 bytes too many to see that reading stops at the end. Comparing inside
        // ASSERT_TRUE keeps megabytes of random bytes out of a failure message.
        ASSERT_TRUE(read_range(stream, 0, model.size() + 10) == model) << step.what;
        long middle = static_cast<long>(model.size()) / 3;
        // Starts inside the text, so the seek has to find the right piece and offset.
        ASSERT_TRUE(read_range(stream, middle, 5000) == model.substr(middle, 5000)) << step.what;
    }
    EXPECT_EQ(stream.error(), 0);
    // The write that ended exactly at the end didn't count as going past it.
    EXPECT_FALSE(stream.wrote_past_end());

    auto out = dir / "edited.bin";
    FileDescriptor target(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(stream.write_to(target.get()), 0);
    EXPECT_TRUE(tags::testing::file_bytes(out) == model);
    // The edits exist in the output file alone.
    EXPECT_TRUE(tags::testing::file_bytes(path) == original);

    // TagLib lengthens files by inserting; a write across the end comes from
    // offsets or counts in a damaged file and stops the save.
    for (long from_end : {-1L, 0L, 10L}) {
        // Two bytes from -1 fit by half, from 0 they start at the end, and from 10 they would
        // leave a gap; each is refused whole.
        stream.seek(from_end, TagLib::IOStream::End);
        EXPECT_THROW(stream.writeBlock(TagLib::ByteVector("xy", 2)), EditStream::WritePastEnd);
    }
    // The flag stays set after the exception is caught, while length and content are as before the
    // refused writes.
    EXPECT_TRUE(stream.wrote_past_end());
    EXPECT_EQ(stream.length(), static_cast<long>(model.size()));
    EXPECT_TRUE(read_range(stream, 0, model.size()) == model);
}

}  // namespace
}  // namespace velunor::tags
