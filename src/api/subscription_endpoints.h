#pragma once

#include "core/config.h"
#include "http/router.h"

namespace velunor::subscriptions {
class Subscriptions;
}

namespace velunor::api {

/// The subscription routes: list, create, change, remove and check now. Local
/// program only (403 elsewhere, before anything else is looked at); `subs` is null
/// where there are no subscriptions. Client id from the header, as for downloads.
void add_subscription_routes(http::Router& router, subscriptions::Subscriptions* subs,
                             const Config& config);

}  // namespace velunor::api
