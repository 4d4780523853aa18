#include "support/fake_index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"

namespace velunor::testing {

namespace fs = std::filesystem;

namespace {

// Writes one wheel and prints its file name and SHA-256.
constexpr const char* MAKE_WHEEL = R"PY(
import hashlib, os, re, sys, zipfile
kind, out_dir = sys.argv[1], sys.argv[2]
if kind == 'engine':
    src, version, code, broken = sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6] == '1'
    dist_name, package = 'yt_dlp', 'yt_dlp'
else:
    version = sys.argv[3]
    dist_name, package = 'yt_dlp_ejs', 'yt_dlp_ejs'
name = f'{dist_name}-{version}-py3-none-any.whl'
path = os.path.join(out_dir, name)
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    if kind == 'engine':
        for root, dirs, files in os.walk(os.path.join(src, package)):
            dirs[:] = sorted(d for d in dirs if d != '__pycache__')
            for f in sorted(files):
                if f.endswith('.pyc'):
                    continue
                full = os.path.join(root, f)
                arc = os.path.relpath(full, src)
                if arc == 'yt_dlp/version.py':
                    text = open(full, encoding='utf-8').read()
                    text = re.sub(r"^__version__ = .*$", f"__version__ = '{version}'", text, flags=re.M)
                    z.writestr(arc, text + '\n' + code + '\n')
                elif broken and arc == 'yt_dlp/__main__.py':
                    z.writestr(arc, "raise SystemExit('kaputt')\n")
                else:
                    z.write(full, arc)
    else:
        # The shape the engine imports at start; the scripts themselves are never
        # asked for by the tests, and a failing call falls back to the engine's own.
        z.writestr('yt_dlp_ejs/__init__.py', f"version = '{version}'\n")
        z.writestr('yt_dlp_ejs/yt/__init__.py', '')
        z.writestr('yt_dlp_ejs/yt/solver/__init__.py',
                   "def core():\n    raise RuntimeError('no scripts in this wheel')\n\nlib = core\n")
    info = f'{dist_name}-{version}.dist-info'
    z.writestr(info + '/METADATA', f'Metadata-Version: 2.1\nName: {dist_name}\nVersion: {version}\n')
    z.writestr(info + '/WHEEL', 'Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n')
    z.writestr(info + '/RECORD', '')
print(name)
print(hashlib.sha256(open(path, 'rb').read()).hexdigest())
)PY";

Wheel run_maker(const std::vector<std::string>& args) {
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-c", MAKE_WHEEL};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    RunResult r = run_process(options, std::chrono::seconds(120));
    if (r.exit_code != 0) throw std::runtime_error("wheel not made: " + r.err);
    std::string out = trim(r.out);
    std::size_t nl = out.find('\n');
    Wheel w;
    w.filename = out.substr(0, nl);
    w.sha256 = trim(out.substr(nl + 1));
    w.path = fs::path(args.at(1)) / w.filename;
    return w;
}

}  // namespace

Wheel make_engine_wheel(const fs::path& engine_dir, const fs::path& out_dir,
                        const std::string& version, const std::string& version_code, bool broken) {
    fs::create_directories(out_dir);
    return run_maker({"engine", out_dir.string(), engine_dir.string(), version, version_code,
                      broken ? "1" : "0"});
}

Wheel make_solver_wheel(const fs::path& out_dir, const std::string& version) {
    fs::create_directories(out_dir);
    return run_maker({"solver", out_dir.string(), version});
}

std::string FakeIndex::document(const std::string& project, const std::string& version,
                                const std::vector<std::string>& requires_dist, const Wheel& wheel,
                                const std::optional<std::string>& digest) {
    std::optional<std::string> bytes = read_file(wheel.path);
    if (!bytes) throw std::runtime_error("wheel unreadable: " + wheel.path.string());
    std::string file_path = "/files/" + wheel.filename;
    server_.answer(file_path, *bytes, 200, "application/octet-stream");
    nlohmann::json doc;
    doc["info"] = {{"name", project}, {"version", version}};
    doc["info"]["requires_dist"] =
        requires_dist.empty() ? nlohmann::json(nullptr) : nlohmann::json(requires_dist);
    doc["urls"] = nlohmann::json::array();
    doc["urls"].push_back({{"packagetype", "sdist"},
                           {"filename", project + "-" + version + ".tar.gz"},
                           {"url", server_.base_url() + "/files/source.tar.gz"},
                           {"digests", {{"sha256", std::string(64, '0')}}}});
    doc["urls"].push_back({{"packagetype", "bdist_wheel"},
                           {"filename", wheel.filename},
                           {"url", server_.base_url() + file_path},
                           {"digests", {{"sha256", digest.value_or(wheel.sha256)}}}});
    return doc.dump();
}

void FakeIndex::engine_release(const std::string& project, const std::string& version,
                               const std::vector<std::string>& requires_dist, const Wheel& wheel,
                               std::optional<std::string> digest) {
    server_.answer("/pypi/" + project + "/json",
                   document(project, version, requires_dist, wheel, digest));
}

void FakeIndex::solver_release(const std::string& project, const std::string& version,
                               const Wheel& wheel, std::optional<std::string> digest) {
    server_.answer("/pypi/" + project + "/" + version + "/json",
                   document(project, version, {}, wheel, digest));
}

int FakeIndex::downloads() const {
    int n = 0;
    for (const auto& seen : server_.requests()) n += seen.path.starts_with("/files/");
    return n;
}

std::vector<std::string> FakeIndex::user_agents() const {
    std::vector<std::string> agents;
    for (const auto& seen : server_.requests()) agents.push_back(seen.user_agent);
    return agents;
}

}  // namespace velunor::testing
