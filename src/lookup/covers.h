#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"

namespace velunor {
class ChildSet;
}

// Cover pictures: fetching them, making them fit for tags, and deciding which
// picture servers the program may fetch from on a client's behalf. ffmpeg runs as a
// child of the caller's set when one is given: the caller's owner ends it on its stop,
// and the caller then gets the picture unchanged, as after any failure of ffmpeg.
namespace velunor::lookup {

/// The largest picture the program fetches for a cover.
inline constexpr std::size_t MAX_PICTURE_BYTES = 20 * 1048576;

/// The picture at `address`, or nullopt on any failure (bad address, no
/// connection, time-out, error status, a redirect `allow_redirect` refuses), for an
/// address that is not public, for more than MAX_PICTURE_BYTES and for bytes that
/// `picture_type` does not recognise: visitors steer these addresses, so nothing
/// but a picture from the internet ever comes back. Nothing is logged.
std::optional<std::string> fetch_bytes(HttpClient& client, const std::string& address,
                                       std::chrono::seconds timeout = std::chrono::seconds(15),
                                       std::function<bool(const std::string&)> allow_redirect = {});

/// The media type of a raster picture recognised by its first bytes: JPEG, PNG,
/// GIF, WebP or BMP; empty for anything else, so that bytes of another kind (a page,
/// a script, an SVG) are never taken for a picture.
std::string_view picture_type(std::string_view bytes);

/// JPEG bytes of a picture that tag formats cannot carry (WebP and the like).
/// JPEG and PNG pass through unchanged, and so does everything when there is no
/// ffmpeg or it fails. Like `square_cover`, it never hands ffmpeg a picture whose
/// header states no size or one over the picture bounds: that comes back unchanged.
std::string to_jpeg(const std::string& data, const std::optional<std::filesystem::path>& ffmpeg,
                    std::shared_ptr<ChildSet> children = nullptr);

/// The largest centred square of a picture, at most 1200 pixels wide, as JPEG:
/// a video thumbnail made into an album cover. The input unchanged when there is
/// no ffmpeg, no data or ffmpeg fails.
std::string square_cover(const std::string& data,
                         const std::optional<std::filesystem::path>& ffmpeg,
                         std::shared_ptr<ChildSet> children = nullptr);

/// The longest side of a cover written into a file: the size the catalogues'
/// large artwork comes in, and the width a squared thumbnail is cut to.
inline constexpr int MAX_COVER_SIDE = 1200;

/// A catalogue's cover made ready to embed. nullopt when its header states no size
/// or a size over the picture bounds (`check_picture`): such a picture never reaches
/// ffmpeg or a tag. One within MAX_COVER_SIDE on both sides is taken as delivered;
/// a larger one is scaled down to fit (as JPEG), or taken as delivered when ffmpeg
/// is missing or fails.
std::optional<std::string> catalogue_cover(const std::string& data,
                                           const std::optional<std::filesystem::path>& ffmpeg,
                                           std::shared_ptr<ChildSet> children = nullptr);

/// A video thumbnail made into a cover: `to_jpeg`, then `square_cover`. nullopt,
/// before ffmpeg sees it, when its header states no size or one over the bounds.
std::optional<std::string> thumbnail_cover(const std::string& data,
                                           const std::optional<std::filesystem::path>& ffmpeg,
                                           std::shared_ptr<ChildSet> children = nullptr);

/// Refuses a cover a user sent or named before anything decodes it: UserError 400
/// "Das Cover ist zu groß (höchstens 8000 × 8000 Pixel und 40 Megapixel)" for a size
/// over the picture bounds, and "Das Cover ist kein Bild (JPEG, PNG, WebP, GIF oder
/// BMP)" when its header states no size.
void require_cover_fits(std::string_view bytes);

/// Whether the server may fetch a picture from `address`: an https:// address
/// whose host is one of `hosts` or lies below one of them.
bool cover_host_ok(std::string_view address, const std::vector<std::string>& hosts);

}  // namespace velunor::lookup
