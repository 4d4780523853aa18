/*
 * Gives tests a shared certificate authority, a real HTTP client, and pictures written and
 * measured by external tools through temporary files. The authority must exist and be named in the
 * environment before a client needs it, so it is set up during static initialization.
 */
#include "lookup_fixture.h"

#include <cstdlib>
#include <fstream>

#include "core/files.h"
#include "core/process.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace velunor::lookup::fixture {

namespace {

// Made before main, while the process has one thread, so that setting the
// environment races with nothing.
const velunor::testing::TestCa& ca_at_start = []() -> const velunor::testing::TestCa& {
    static velunor::testing::TestCa ca;
    ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
    return ca;
}();

}  // namespace

const velunor::testing::TestCa& test_ca() {
    return ca_at_start;
}

std::shared_ptr<HttpClient> real_client() {
    // The fakes run on 127.0.0.1, which a real client refuses for visitor-steered fetches.
    return std::make_shared<CurlHttpClient>(PrivateAddresses::Allowed);
}

std::string picture(int width, int height, const std::string& format) {
    velunor::testing::TempDir dir;
    std::filesystem::path out = dir / ("picture." + format);
    velunor::testing::ffmpeg(
        {"-f", "lavfi", "-i",
         "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1",
         "-frames:v", "1", out.string()});
    // A file that cannot be read gives an empty string, so a failure surfaces in the calling test.
    return read_file(out).value_or("");
}

std::pair<int, int> picture_size(const std::string& bytes) {
    velunor::testing::TempDir dir;
    std::filesystem::path in = dir / "in";
    {
        // The inner scope closes the stream, so the bytes are flushed before ffprobe opens the
        // file.
        std::ofstream f(in, std::ios::binary);
        f << bytes;
    }
    RunResult probe =
        run_process({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0:s=x", in.string()}},
                    std::chrono::seconds(30));
    // The separator makes ffprobe print text such as 32x16; if nothing parses, the result stays 0
    // by 0.
    int w = 0, h = 0;
    std::sscanf(probe.out.c_str(), "%dx%d", &w, &h);
    return {w, h};
}

}  // namespace velunor::lookup::fixture
