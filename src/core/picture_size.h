#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velunor {

/// The raster formats whose size the program reads from their header.
enum class PictureFormat { Jpeg, Png, Gif, WebP, Bmp, Tiff, Ico, Heif };

/// A picture's format and its size in pixels as its header states it.
struct PictureSize {
    PictureFormat format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// The largest side and the most pixels a picture from outside may have before it
/// reaches ffmpeg, TagLib or a visitor's browser: decoders allocate by the header, so
/// a few kilobytes can stand for gigabytes once decoded.
inline constexpr std::uint32_t MAX_PICTURE_SIDE = 8000;
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = 40'000'000;

/// Reads the size from the header only, never decoding: PNG's IHDR, JPEG's first
/// SOFn, WebP's VP8/VP8L/VP8X, GIF's logical screen, BMP's info header, TIFF's first
/// directory, the largest entry of an ICO and the largest `ispe` of HEIF/AVIF.
/// nullopt for bytes of another kind, a header cut short, and a header that lies
/// (a zero side, a broken PNG header checksum, lengths pointing past the end).
std::optional<PictureSize> picture_size(std::string_view bytes);

/// The same for a file, reading only the parts of it that the header needs.
std::optional<PictureSize> picture_size_of_file(const std::filesystem::path& file);

/// Whether a picture of that size may be handled.
bool picture_fits(const PictureSize& size);

/// How a picture from outside is judged before anything decodes it.
enum class PictureCheck { Fits, TooLarge, Unreadable };

PictureCheck check_picture(std::string_view bytes);
PictureCheck check_picture_file(const std::filesystem::path& file);

}  // namespace velunor
