#pragma once

#include "core/config.h"
#include "http/router.h"
#include "settings/settings_store.h"

namespace velunor::api {

/// GET and PUT /api/settings, POST and DELETE /api/settings/cookies: the settings a
/// person changes in the interface, on their own machine only (403 on the website).
void add_settings_routes(http::Router& r, settings::SettingsStore& store, const Config& config);

}  // namespace velunor::api
