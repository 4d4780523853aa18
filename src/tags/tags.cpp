/*
 * Reads, writes and copies tags by path and converts the values on their way in and out. Reading
 * runs TagLib over an EditStream on the open file, then asks the stream whether a read failed
 * underneath. Writing normalises the request, lets TagLib save into the EditStream while the file
 * itself is open for reading only, and has the stream write the outcome to a ReplacementFile whose
 * commit puts it in the target's place. Errors up to that commit leave the target as it was.
 * Copying is a read followed by a write.
 */
#include "tags/tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/tbytevector.h>
#include <taglib/tstring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/file_descriptor.h"
#include "core/text.h"
#include "core/user_error.h"
#include "tags/edit_stream.h"
#include "tags/formats.h"
#include "tags/replacement_file.h"
#include "tags/tag_file.h"

namespace velunor::tags {

namespace fs = std::filesystem;

namespace {

// The match is exact, so "Title" is not found. The index fits both SongTags::values and
// TagChanges::fields, which follow the order of FIELDS.
std::optional<std::size_t> field_index(std::string_view name) {
    auto it = std::find(FIELDS.begin(), FIELDS.end(), name);
    if (it == FIELDS.end()) return std::nullopt;
    return static_cast<std::size_t>(it - FIELDS.begin());
}

// The code point that starts at text[i], and its length; invalid bytes count as
// one code point each that is no space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    // Where char is signed, bytes from 0x80 up are negative, and the shifts and comparisons below
    // would go wrong without the cast.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // The high bits of the lead byte give the length: 0xC2 >> 5 is 6, so two bytes. A continuation
    // byte such as 0xA0 matches no row and gets 0.
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
    // within bounds.
    if (length == 0 || i + length > text.size()) return {0xFFFD, 1};
    // The mask removes the length marker. For the no-break space C2 A0 it is 0x1F: 0xC2 leaves 2,
    // and (2 << 6) | 0x20 gives 0xA0.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    return {cp, length};
}

// White space as Unicode defines it, so that the no-break spaces that catalogue
// data and pasted text bring along are trimmed, too.
bool is_space(char32_t cp) {
    // The zero-width space 0x200B lies just outside the range that ends at 0x200A, so it is not
    // trimmed.
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. For nothing but
// white space the first loop reaches the end and the result is empty.
std::string_view strip_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, length] = code_point_at(text, begin);
        if (!is_space(cp)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [cp, length] = code_point_at(text, start);
        // The length test stops at stray continuation bytes. In "a", space, 0x80 the search
        // backwards lands on the space, whose length 1 does not reach the end; without the test
        // the space and the byte after it would both be cut off.
        if (start + length != end || !is_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

// One part of a number pair: decimal digits, white space around them allowed.
std::optional<std::uint64_t> parse_number(std::string_view part) {
    part = strip_space(part);
    // An empty part counts as 0, so "/12" gives (0, 12) and "3/" gives (3, 0).
    if (part.empty()) return 0;
    // from_chars stops at the first other character and would take "3a" for 3, so the digits are
    // checked beforehand. After that, overflow is the only error left.
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // On overflow from_chars leaves value untouched, so without this line a huge number would come
    // out as 0.
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    return value;
}

TagChanges normalise(const TagValues& values, const std::optional<std::string>& cover,
                     RemoveCover remove_cover) {
    TagChanges changes;
    for (const auto& [name, value] : values) {
        // Keys outside FIELDS, such as _duration, drop out here. A value of spaces becomes a
        // present but empty string, which deletes the field, while a field that is not named stays
        // absent and is left alone.
        if (auto index = field_index(name))
            changes.fields[*index] = std::string(strip_space(value));
    }
    changes.cover = cover;
    changes.remove_cover = remove_cover == RemoveCover::Yes;
    return changes;
}

UserMessage open_failure(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return "Datei nicht gefunden";
        case EACCES:
        case EPERM:
            return "Keine Berechtigung, die Datei zu lesen";
        default:
            return UserMessage::format("Datei kann nicht geöffnet werden: {}",
                                       std::strerror(error));
    }
}

// Opens a regular file for reading. Without O_NONBLOCK a named pipe under an
// audio name would block the caller for good.
FileDescriptor open_for_reading(const fs::path& path, struct stat& status) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw UserError(ErrorKind::FileProblem, open_failure(errno));
    // Asking the descriptor rather than the path makes the status describe the very file that was
    // opened, even if the name is given to another one meanwhile.
    if (::fstat(fd.get(), &status) != 0)
        throw UserError(ErrorKind::FileProblem, open_failure(errno));
    // A directory can be opened for reading as well, so a successful open does not settle this.
    if (!S_ISREG(status.st_mode)) throw UserError(ErrorKind::FileProblem, "Keine reguläre Datei");
    return fd;
}

}  // namespace

const std::string& SongTags::operator[](std::string_view field) const {
    auto index = field_index(field);
    if (!index) throw std::out_of_range("no tag field " + std::string(field));
    return values[*index];
}

std::string& SongTags::operator[](std::string_view field) {
    // The cast is valid because this object is not const. Both overloads thus share one lookup and
    // one exception.
    return const_cast<std::string&>(std::as_const(*this)[field]);
}

nlohmann::ordered_json SongTags::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // ordered_json keeps the order of insertion, whereas the plain json type would sort the keys
    // by name.
    for (std::size_t i = 0; i < FIELDS.size(); ++i) out[std::string(FIELDS[i])] = values[i];
    out["_duration"] = duration;
    out["_bitrate"] = bitrate;
    return out;
}

TagValues values_from_json(const nlohmann::json& object) {
    if (!object.is_object()) throw std::invalid_argument("tag values must be a JSON object");
    TagValues values;
    for (const auto& [name, value] : object.items()) {
        if (value.is_null()) {
            values[name] = "";
        } else if (value.is_string()) {
            values[name] = value.get<std::string>();
        } else {
            // dump would put quotes around a string, hence the branch of its own above. The number
            // 2024 becomes the text 2024, and true becomes the word true.
            values[name] = value.dump();
        }
    }
    return values;
}

bool is_taggable(const fs::path& path) {
    std::string name = path.filename().string();
    // Leading dots belong to the name: ".mp3" alone is a hidden file without suffix.
    std::size_t first = name.find_first_not_of('.');
    std::size_t dot = name.rfind('.');
    // In ".mp3" the first other character is at 1 and the last dot at 0, so there is no suffix. In
    // ".a.mp3" they are at 1 and 2, and the suffix is ".mp3".
    if (first == std::string::npos || dot == std::string::npos || dot < first) return false;
    std::string suffix = to_lower_ascii(std::string_view(name).substr(dot));
    return std::find(TAGGABLE.begin(), TAGGABLE.end(), suffix) != TAGGABLE.end();
}

std::string_view mime(std::string_view picture) {
    constexpr std::string_view PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);
    // substr shortens itself to the data there is, so an empty or very short picture needs no
    // length check and comes out as JPEG.
    return picture.substr(0, PNG_SIGNATURE.size()) == PNG_SIGNATURE ? "image/png" : "image/jpeg";
}

// One bad part voids both: "3/x" gives (0, 0), and so does "3/12/1", whose second part is "12/1".
// A lone "3" gives (3, 0).
std::pair<std::uint64_t, std::uint64_t> split_num(std::string_view text) {
    text = strip_space(text);
    if (text.empty()) return {0, 0};
    std::size_t slash = text.find('/');
    auto number = parse_number(text.substr(0, slash));
    auto total = slash == std::string_view::npos ? std::optional<std::uint64_t>(0)
                                                 : parse_number(text.substr(slash + 1));
    if (!number || !total) return {0, 0};
    return {*number, *total};
}

ReadResult read(const fs::path& path) {
    struct stat status {};
    FileDescriptor fd = open_for_reading(path, status);
    // The stream receives only the descriptor's number. Being declared after fd, it is destroyed
    // before fd closes.
    EditStream stream(fd.get(), path.string());
    ReadResult result = read_stream(stream);
    // A read that failed underneath TagLib can look like a file without tags.
    if (stream.error() != 0) throw UserError(ErrorKind::FileProblem, open_failure(stream.error()));
    return result;
}

void write(const fs::path& path, const TagValues& values, const std::optional<std::string>& cover,
           RemoveCover remove_cover) {
    const TagChanges changes = normalise(values, cover, remove_cover);
    // The new file takes the place of the one the link points to, not of the link.
    std::error_code error;
    fs::path target = fs::is_symlink(path, error) ? fs::canonical(path, error) : path;
    // If the link cannot be resolved, the path itself is opened below, so a dangling link is
    // reported as a file not found.
    if (error) target = path;

    struct stat status {};
    FileDescriptor source = open_for_reading(target, status);
    // EPERM: a file marked immutable, which not even root may change.
    if (::access(target.c_str(), W_OK) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM)) {
        // A rename needs rights on the folder, not on the file it replaces, so without this check
        // a read-only file would be replaced all the same.
        throw UserError(ErrorKind::FileProblem, "Die Datei ist schreibgeschützt");
    }
    EditStream stream(source.get(), target.string());
    Container container = sniff_container(stream);
    if (container == Container::Unknown) throw UserError(ErrorKind::NotSupported, UNSUPPORTED);
    {
        // The block ends the TagFile before the stream is written out. The container is passed on
        // to save a second recognition.
        TagFile file(stream, container);
        file.apply(changes);
        bool saved = file.save();
        // Read errors are tested first because they can also be the reason why the save failed,
        // and then they are the better message.
        if (stream.error() != 0)
            throw UserError(ErrorKind::FileProblem, open_failure(stream.error()));
        if (!saved || stream.wrote_past_end()) {
            throw UserError(ErrorKind::FileProblem,
                            UserMessage::format("TagLib kann die {}-Datei nicht speichern",
                                                container_name(container)));
        }
    }
    // Created only after TagLib has succeeded, so earlier failures leave no temporary file behind.
    // If a later step throws, the destructor removes it.
    ReplacementFile replacement(target, status);
    if (int error = stream.write_to(replacement.fd()))
        throw UserError(ErrorKind::FileProblem, save_failure(error));
    replacement.commit();
}

// Since the function is noexcept, an exception that got past the catch-all would end the program.
void copy(const fs::path& source, const fs::path& target) noexcept {
    try {
        if (!is_taggable(source) || !is_taggable(target)) return;
        ReadResult found = read(source);
        TagValues values;
        for (std::size_t i = 0; i < FIELDS.size(); ++i) {
            // An empty value would delete the target's field, so fields the source lacks are left
            // out. Likewise, an absent cover leaves the target's pictures alone.
            if (!found.tags.values[i].empty())
                values[std::string(FIELDS[i])] = found.tags.values[i];
        }
        write(target, values, found.cover, RemoveCover::No);
    } catch (...) {
        // Best effort: the target keeps whatever it had.
    }
}

TagLib::String to_taglib(std::string_view text) {
    // The encoding has to be named, because TagLib takes a std::string as Latin-1 by default and
    // would garble umlauts.
    return TagLib::String(std::string(text), TagLib::String::UTF8);
}

std::string from_taglib(const TagLib::String& text) {
    // The argument true asks for UTF-8; the default is Latin-1, which cannot hold every character.
    return text.to8Bit(true);
}

TagLib::ByteVector to_bytes(std::string_view data) {
    return TagLib::ByteVector(data.data(), static_cast<unsigned int>(data.size()));
}

std::string from_bytes(const TagLib::ByteVector& data) {
    // The size is passed along because picture data may contain zero bytes, at which a plain C
    // string would end.
    return std::string(data.data(), data.size());
}

}  // namespace velunor::tags
