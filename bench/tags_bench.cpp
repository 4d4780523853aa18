// Times the tag module on prepared files: writing eleven fields and a cover into
// an untagged file and into a tagged one, and reading everything back. Prints
// one line per format and operation: "<format> <operation> <median ms>".
//
//   tags_bench <folder with song.mp3, song.flac, song.m4a and cover.jpg> [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "tags/tags.h"

namespace fs = std::filesystem;
using namespace velunor;

namespace {

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

tags::TagValues song(int round) {
    std::string n = std::to_string(round);
    return {{"title", "Titel " + n},
            {"artist", "Künstlerin"},
            {"album", "Album"},
            {"albumartist", "Verschiedene"},
            {"year", "2024"},
            {"genre", "Pop"},
            {"track", "3/12"},
            {"disc", "1/2"},
            {"composer", "Komponist"},
            {"comment", "Kommentar " + n},
            {"lyrics", "Erste Zeile\nZweite Zeile " + n}};
}

template <typename Step>
double median_ms(int rounds, Step step) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(step(i));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <typename Work>
double timed(Work work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [ROUNDS]\n", argv[0]);
        return 2;
    }
    keep_freed_memory();  // as both programs do at start
    fs::path folder = argv[1];
    int rounds = argc > 2 ? std::stoi(argv[2]) : 20;
    const std::string cover = bytes_of(folder / "cover.jpg");
    // The cover differs a little from round to round, as a new one would.
    auto cover_for = [&](int round) { return cover + std::string(round % 7, '\0'); };

    for (const char* format : {"mp3", "flac", "m4a"}) {
        fs::path pristine = folder / (std::string("song.") + format);
        fs::path work = folder / (std::string("work.") + format);

        double fresh = median_ms(rounds, [&](int i) {
            fs::copy_file(pristine, work, fs::copy_options::overwrite_existing);
            return timed([&] { tags::write(work, song(i), cover_for(i)); });
        });
        double again = median_ms(rounds, [&](int i) {
            return timed([&] { tags::write(work, song(i + 1), cover_for(i + 1)); });
        });
        std::size_t seen = 0;
        double reading = median_ms(rounds, [&](int) {
            return timed([&] {
                tags::ReadResult r = tags::read(work);
                seen += r.cover ? r.cover->size() : 0;
            });
        });
        if (seen == 0) {
            std::fprintf(stderr, "%s: no cover read back\n", format);
            return 1;
        }
        std::printf("%s write-new %.3f\n%s write-again %.3f\n%s read %.3f\n", format, fresh, format,
                    again, format, reading);
    }
    return 0;
}
