#pragma once

#include "api/limit_check.h"
#include "core/config.h"
#include "http/router.h"

namespace velunor {
class Opener;
}
namespace velunor::downloader {
class Manager;
}

namespace velunor::api {

/// The eight download routes, registered in their table order (7 to 14). They are a
/// thin layer over the queue: client id, limits, body shapes, the owner check.
/// `opener` shows a finished file in the file manager.
void add_download_routes(http::Router& router, downloader::Manager& dl, const Config& config,
                         LimitCheck check, Opener& opener);

}  // namespace velunor::api
