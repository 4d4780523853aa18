#pragma once

#include "core/config.h"
#include "http/message.h"
#include "http/router.h"

namespace velunor::addons {
class LibreOfficeAddon;
}

namespace velunor::api {

/// The installer's state (`info`); every mode may read it.
http::Response addon_info(const addons::LibreOfficeAddon& addon);
/// `install` or `cancel` (local mode only), then the state; any other action is 400
/// "Unbekannte Aktion".
http::Response addon_action(const http::Request& request, addons::LibreOfficeAddon& addon,
                            const Config& config);

/// The two add-on routes, in their table order (4 and 5).
void add_addon_routes(http::Router& router, addons::LibreOfficeAddon& addon, const Config& config);

}  // namespace velunor::api
