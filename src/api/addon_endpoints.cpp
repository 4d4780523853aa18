/*
 * Lets the web interface read and steer the LibreOffice installer. An action changes the add-on
 * first and then answers with the same info that the reading route gives, so one reply shows the
 * state after the request.
 */
#include "api/addon_endpoints.h"

#include "addons/libreoffice_addon.h"
#include "core/user_error.h"
#include "http/shared.h"

namespace velunor::api {

http::Response addon_info(const addons::LibreOfficeAddon& addon) {
    return http::Response::json(addon.info());
}

http::Response addon_action(const http::Request& request, addons::LibreOfficeAddon& addon,
                            const Config& config) {
    // Installing acts on the user's own machine: refused outside local mode,
    // whatever the action.
    http::local_only(config.mode);
    const std::string& action = request.params.at(0);
    if (action == "install") {
        addon.start();
    } else if (action == "cancel") {
        addon.cancel();
    } else {
        throw UserError(ErrorKind::BadInput, "Unbekannte Aktion");
    }
    return http::Response::json(addon.info());
}

// The handlers hold `addon` and `config` by reference, so both must outlive the router.
void add_addon_routes(http::Router& router, addons::LibreOfficeAddon& addon, const Config& config) {
    router.get("/api/addons/libreoffice",
               [&addon](const http::Request&) { return addon_info(addon); });
    router.post("/api/addons/libreoffice/{action}", [&addon, &config](const http::Request& q) {
        return addon_action(q, addon, config);
    });
}

}  // namespace velunor::api
