/*
 * Keeps routes in a list and finds the one that answers a request. The adding methods append to
 * the list, and match walks it from the front, so of two routes that take the same path the
 * earlier one wins. Pattern and path are consumed together, literal text and parameters in turn.
 */
#include "http/router.h"

namespace velunor::http {

void Router::get(std::string pattern, Handler handler) {
    routes_.push_back({"GET", std::move(pattern), std::move(handler), {}});
}

void Router::post(std::string pattern, Handler handler) {
    routes_.push_back({"POST", std::move(pattern), std::move(handler), {}});
}

void Router::post_upload(std::string pattern, UploadHandler handler) {
    routes_.push_back({"POST", std::move(pattern), {}, std::move(handler)});
}

void Router::put(std::string pattern, Handler handler) {
    routes_.push_back({"PUT", std::move(pattern), std::move(handler), {}});
}

void Router::patch(std::string pattern, Handler handler) {
    routes_.push_back({"PATCH", std::move(pattern), std::move(handler), {}});
}

void Router::del(std::string pattern, Handler handler) {
    routes_.push_back({"DELETE", std::move(pattern), std::move(handler), {}});
}

const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::vector<std::string>& params) const {
    std::string_view wanted = method == "HEAD" ? "GET" : method;
    for (const Route& route : routes_) {
        if (route.method != wanted) continue;
        // A route that failed halfway may have left its segments here.
        params.clear();
        std::string_view pattern = route.pattern, rest = path;
        bool ok = true;
        while (ok && !pattern.empty()) {
            std::size_t brace = pattern.find('{');
            if (brace == std::string_view::npos) {
                ok = rest == pattern;
                // Both are emptied so that the check after the loop sees the path used up.
                pattern = rest = {};
                break;
            }
            // The literal before the parameter, then exactly one non-empty segment.
            if (rest.substr(0, brace) != pattern.substr(0, brace)) {
                ok = false;
                break;
            }
            rest.remove_prefix(brace);
            std::size_t close = pattern.find('}', brace);
            pattern.remove_prefix(close + 1);
            std::size_t slash = rest.find('/');
            std::string_view segment = rest.substr(0, slash);
            if (segment.empty()) {
                ok = false;
                break;
            }
            // With /api/downloads/{job_id}/{action}, the path /api/downloads/7/zip gives 7, then
            // the literal / is taken and zip follows.
            params.emplace_back(segment);
            rest.remove_prefix(segment.size());
        }
        // A path with text left over is no match. The pointer leads into routes_, so adding a
        // route later can invalidate it.
        if (ok && rest.empty()) return &route;
    }
    params.clear();
    return nullptr;
}

}  // namespace velunor::http
