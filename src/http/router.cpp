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

std::string Router::to_regex(const std::string& pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '{') {
            std::size_t end = pattern.find('}', i);
            out += "([^/]+)";
            i = end;
        } else if (std::string_view(".^$|()[]*+?\\").find(c) != std::string_view::npos) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace velunor::http
