/*
 * Judges pictures by their bytes and turns them into covers by running ffmpeg as a child process.
 * Input comes from `fetch_bytes` or straight from a caller; the converting functions share one
 * helper, which checks the size in the header, writes the bytes to a scratch folder, runs ffmpeg
 * there and reads the result back. That helper reports failure as nullopt, and its callers answer
 * with the bytes they were given, so a failed conversion costs quality but not the cover. Calls
 * share no state here except the child set the caller passes in.
 */
#include "lookup/covers.h"

#include <fstream>

#include "core/files.h"
#include "core/ids.h"
#include "core/picture_size.h"
#include "core/process.h"
#include "core/text.h"
#include "core/user_error.h"

namespace velunor::lookup {

namespace fs = std::filesystem;

namespace {

// Holds for one run of ffmpeg; a WebP thumbnail takes two runs in `thumbnail_cover`, so it can
// wait for twice this long.
constexpr auto FFMPEG_LIMIT = std::chrono::seconds(30);

/// A fresh folder of its own under the system's temporary folder, removed with
/// everything in it on every path out.
class ScratchFolder {
  public:
    // The new id in the name keeps calls running at the same time from sharing `in` and `out.jpg`.
    // A folder that cannot be created throws, which `ffmpeg_picture` turns into nullopt.
    ScratchFolder() : path_(fs::temp_directory_path() / ("velunor-cover-" + new_id(32))) {
        fs::create_directory(path_);
    }
    ~ScratchFolder() { remove_quietly(path_); }
    // A copy would delete the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

/// Runs ffmpeg on the picture with `filters` between input and output options and
/// returns the single JPEG frame it writes, or nullopt when anything fails.
std::optional<std::string> ffmpeg_picture(const std::string& data, const fs::path& ffmpeg,
                                          const std::vector<std::string>& filters,
                                          std::shared_ptr<ChildSet> children) {
    // ffmpeg allocates what the header asks for before it reads a pixel.
    if (check_picture(data) != PictureCheck::Fits) return std::nullopt;
    // Covers the folder, the file and the child process alike, so callers need to handle nullopt
    // only.
    try {
        ScratchFolder folder;
        fs::path in = folder.path() / "in";
        fs::path out = folder.path() / "out.jpg";
        {
            // The inner block closes the stream before ffmpeg starts; otherwise the last bytes
            // could still sit in its buffer.
            std::ofstream file(in, std::ios::binary);
            file.write(data.data(), static_cast<std::streamsize>(data.size()));
            if (!file) return std::nullopt;
        }
        SpawnOptions options;
        // The order matters to ffmpeg: what stands before `-i` applies to the input, what stands
        // between it and the last argument to the output. `-y` keeps it from asking about an
        // existing file.
        options.argv = {ffmpeg.string(), "-y", "-loglevel", "error", "-i", in.string()};
        options.argv.insert(options.argv.end(), filters.begin(), filters.end());
        // One frame is enough for a cover, so an animated GIF yields a still picture. The `.jpg`
        // ending of the output name selects the format.
        for (const char* arg : {"-q:v", "2", "-frames:v", "1"}) options.argv.emplace_back(arg);
        options.argv.push_back(out.string());
        options.children = std::move(children);
        RunResult run = run_process(options, FFMPEG_LIMIT);
        if (run.timed_out || run.exit_code != 0) return std::nullopt;
        return read_file(out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> fetch_bytes(HttpClient& client, const std::string& address,
                                       std::chrono::seconds timeout,
                                       std::function<bool(const std::string&)> allow_redirect) {
    HttpRequest request;
    request.url = address;
    request.timeout = timeout;
    request.allow_redirect = std::move(allow_redirect);
    request.public_only = true;
    // One byte past the cap tells a picture that is too large from one that fits.
    request.max_body = MAX_PICTURE_BYTES + 1;
    try {
        HttpResponse response = client.get(request);
        // A body of exactly 20,971,520 bytes passes; one byte more is refused.
        if (!response.ok() || response.truncated || response.body.size() > MAX_PICTURE_BYTES) {
            return std::nullopt;
        }
        // The bytes decide, not the media type the server states. Width and height are not judged
        // here; `catalogue_cover` and `thumbnail_cover` do that before they use ffmpeg.
        if (picture_type(response.body).empty()) return std::nullopt;
        // Without the move the body would be copied, since a member of a local object is not moved
        // on return by itself.
        return std::move(response.body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string_view picture_type(std::string_view bytes) {
    if (starts_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with(bytes, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
    // RIFF also begins WAV and AVI files, so the form name at offset 8 has to match too. The
    // length test comes first because `substr` throws when the offset lies past the end.
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    // Two letters are a weak mark that ordinary text can carry as well, hence the minimum length.
    if (bytes.size() >= 26 && starts_with(bytes, "BM")) return "image/bmp";
    return {};
}

std::string to_jpeg(const std::string& data, const std::optional<fs::path>& ffmpeg,
                    std::shared_ptr<ChildSet> children) {
    // Tag formats carry JPEG and PNG; ID3 and MP4 pictures are always one of them.
    if (starts_with(data, "\xFF\xD8\xFF") ||
        starts_with(data, std::string_view("\x89PNG\r\n\x1A\n", 8)) || !ffmpeg) {
        return data;
    }
    // No filters: the picture is only re-encoded at its own size. After a failure the original
    // bytes come back, so callers cannot count on JPEG.
    return ffmpeg_picture(data, *ffmpeg, {}, std::move(children)).value_or(data);
}

std::string square_cover(const std::string& data, const std::optional<fs::path>& ffmpeg,
                         std::shared_ptr<ChildSet> children) {
    if (!ffmpeg || data.empty()) return data;
    // `crop` cuts to the shorter side and centres by default; `iw` in `scale` is then the cropped
    // width, so nothing is enlarged. 1280 × 720 becomes 720 × 720, and 3000 × 2000 becomes 2000 ×
    // 2000, then 1200 × 1200. The single quotes keep the commas inside `min` from ending the
    // filter.
    return ffmpeg_picture(data, *ffmpeg,
                          {"-vf", "crop='min(iw,ih)':'min(iw,ih)',scale='min(1200,iw)':-2"},
                          std::move(children))
        .value_or(data);
}

std::optional<std::string> catalogue_cover(const std::string& data,
                                           const std::optional<fs::path>& ffmpeg,
                                           std::shared_ptr<ChildSet> children) {
    std::optional<PictureSize> size = picture_size(data);
    if (!size || !picture_fits(*size)) return std::nullopt;
    // Both sides must be within the limit: 1200 × 1200 is returned byte for byte, 1400 × 1000 is
    // scaled.
    if (size->width <= MAX_COVER_SIDE && size->height <= MAX_COVER_SIDE) return data;
    if (!ffmpeg) return data;
    // Nothing is cropped, unlike in `square_cover`: the two limits form a box and `decrease`
    // shrinks the picture into it with its proportions kept. 3000 × 2000 becomes 1200 × 800.
    return ffmpeg_picture(data, *ffmpeg,
                          {"-vf",
                           "scale=w='min(1200,iw)':h='min(1200,ih)':force_original_aspect_"
                           "ratio=decrease"},
                          std::move(children))
        .value_or(data);
}

std::optional<std::string> thumbnail_cover(const std::string& data,
                                           const std::optional<fs::path>& ffmpeg,
                                           std::shared_ptr<ChildSet> children) {
    if (check_picture(data) != PictureCheck::Fits) return std::nullopt;
    // `children` is copied into both calls, because each may start its own ffmpeg. If the first
    // conversion fails, the second still tries the original bytes.
    return square_cover(to_jpeg(data, ffmpeg, children), ffmpeg, children);
}

void require_cover_fits(std::string_view bytes) {
    switch (check_picture(bytes)) {
        case PictureCheck::Fits:
            return;
        case PictureCheck::TooLarge:
            throw UserError(ErrorKind::BadInput,
                            "Das Cover ist zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)");
        case PictureCheck::Unreadable:
            throw UserError(ErrorKind::NotSupported,
                            "Das Cover ist kein Bild (JPEG, PNG, WebP, GIF oder BMP)");
    }
}

bool cover_host_ok(std::string_view address, const std::vector<std::string>& hosts) {
    if (!starts_with(address, "https://")) return false;
    std::string host = url_host(std::string(address));
    if (host.empty()) return false;
    for (const std::string& entry : hosts) {
        std::string allowed = to_lower_ascii(entry);
        // An empty entry would leave just "." as the suffix, which fits any host name written with
        // a final dot.
        if (allowed.empty()) continue;
        // The added dot ties the match to a whole label: the entry "a.b" admits "x.a.b" but not
        // "xa.b".
        if (host == allowed || ends_with(host, "." + allowed)) return true;
    }
    return false;
}

}  // namespace velunor::lookup
