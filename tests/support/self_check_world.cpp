/*
 * Makes small media files with ffmpeg and publishes them, with canned answers, through local
 * fakes, so that one song can be followed from its track page through a catalogue match to its
 * cover. The page, the catalogue entry and the title in the settings describe the same song and
 * must change together. The constructor fills the fakes; settings_json and env afterwards only
 * hand out their addresses and the CA file.
 */
#include "support/self_check_world.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/media.h"

namespace velunor::testing {

using nlohmann::json;

// media_ and ca_ are declared before platform_ and pictures_, so they exist when those are built
// from them; keep that order in the class.
SelfCheckWorld::SelfCheckWorld() : platform_(media_.path()), pictures_(ca_) {
    make_tone(media_ / "song.mp3", 3, {"-b:a", "128k"});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
            "sine=frequency=330", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
            "aac", (media_ / "clip.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=600x600:rate=1", "-frames:v", "1",
            (media_ / "art.jpg").string()});
    // The catalogue entry below links 100x100bb.jpg, but the picture is registered under
    // 1200x1200bb.jpg, so the cover arrives only when the larger size is asked for.
    pictures_.serve("/art/1200x1200bb.jpg", "image/jpeg",
                    read_file(media_ / "art.jpg").value_or(""));

    json page = {{"@context", "https://schema.org"},
                 {"@type", "VideoObject"},
                 {"name", "Artist - Song"},
                 {"contentUrl", platform_.media_url("song.mp3")},
                 {"author", {{"@type", "Person"}, {"name", "Artist"}}}};
    platform_.video_page("/track/song", page.dump());

    itunes_.answer("/search",
                   json{{"resultCount", 1},
                        {"results",
                         {{{"artistName", "Artist"},
                           {"trackName", "Song"},
                           {"collectionName", "The Album"},
                           {"artworkUrl100", pictures_.url("localhost", "/art/100x100bb.jpg")},
                           {"releaseDate", "2011-05-03T07:00:00Z"},
                           {"primaryGenreName", "Pop"}}}}}
                       .dump());
    // An empty list is a well-formed answer without a match, which leaves the iTunes entry as the
    // source of the song's details.
    deezer_.answer("/search", R"({"data": []})");
    index_.answer("/pypi/yt-dlp/json",
                  R"({"info": {"version": "2099.1.1", "requires_dist": []}, "urls": []})");
}

std::string SelfCheckWorld::settings_json(const std::string& audio_path) const {
    // The host in cover_hosts has to match the one in the artwork link made by the constructor.
    return json{{"itunes_api", itunes_.base_url()},
                {"deezer_api", deezer_.base_url()},
                {"cover_hosts", {"localhost"}},
                {"package_index", index_.base_url() + "/pypi"},
                {"selfcheck_audio_url", platform_.url(audio_path)},
                {"selfcheck_video_url", platform_.media_url("clip.mp4")},
                {"selfcheck_title", "Song"},
                // The fakes live on loopback addresses, which a hardened build may refuse.
                {"allow_private_addresses", true}}
        .dump();
}

std::map<std::string, std::string> SelfCheckWorld::env() const {
    return {{"SSL_CERT_FILE", ca_.ca_file().string()}};
}

}  // namespace velunor::testing
