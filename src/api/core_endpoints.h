#pragma once

#include <functional>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "http/message.h"

namespace velunor {
class Opener;
}
namespace velunor::converter {
class Catalogue;
}
namespace velunor::downloader {
class Manager;
}
namespace velunor::updater {
class UpdateStatus;
}

namespace velunor::api {

/// The advertising settings as the interface may see them: the `ads` object of the
/// settings unchanged when it is switched on, else {"enabled": false}.
nlohmann::ordered_json ads_settings(const Config& config);

/// What the configuration and health endpoints read.
struct StateSources {
    const Config& config;
    downloader::Manager& dl;
    std::function<const converter::Catalogue&()> catalogue;
    const updater::UpdateStatus& update;
};

http::Response ads_for_app(const Config& config);
http::Response get_config(const StateSources& sources);
http::Response healthz(const StateSources& sources);

/// Shows a file or folder of the output folder in the file manager (local mode only).
http::Response open_folder(const http::Request& request, const Config& config, Opener& opener,
                           const std::vector<fs::path>& roots = {});
/// Shows `path` (a stored result) in the file manager; the output folder when empty.
/// `roots` are the folders that may be shown besides the configured output folder
/// (the ones downloads went to in this run); an empty path shows the last of them.
http::Response reveal(const std::string& path, const Config& config, Opener& opener,
                      const std::vector<fs::path>& roots = {});
/// Opens a page of the program's public website in the browser (local mode only).
http::Response open_url(const http::Request& request, const Config& config, Opener& opener);

}  // namespace velunor::api
