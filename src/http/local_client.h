#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace velunor::http {

/// One answer of the program's own server.
struct LocalAnswer {
    int status = 0;
    std::string body;
};

/// Calls the program's own server on 127.0.0.1:`port`, as a browser would: a GET
/// when `body` is empty, else a POST of `body` as `application/json`. Throws
/// std::runtime_error (German) when no answer came within `timeout`.
LocalAnswer call_local(int port, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, std::chrono::seconds timeout);

}  // namespace velunor::http
