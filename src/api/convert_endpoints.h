#pragma once

#include <memory>

#include "api/limit_check.h"
#include "core/config.h"
#include "http/message.h"
#include "http/router.h"

namespace velunor {
class Opener;
}
namespace velunor::converter {
class Converter;
}

namespace velunor::api {

/// What the conversion endpoints work with; all of it lives as long as the server.
struct ConvertContext {
    const Config& config;
    converter::Converter& conv;
    LimitCheck check;
    Opener& opener;  ///< shows a result in the file manager
};

/// Uploads files for conversion: `files` (one or more), `target`, optional `quality`
/// and `targets` (a JSON array with one target per file). Each file is stored in an
/// upload folder of its own and queued as soon as it is stored, while later files
/// still arrive. Answers {"tasks": [...], "errors": [...]}; a refused file is one
/// "{name}: {sentence}" in `errors`. A file over the upload limit ends the request
/// with 413; tasks of earlier files stay.
std::unique_ptr<http::UploadSink> convert(const http::Request& request,
                                          const ConvertContext& context);
/// The caller's tasks, oldest first.
http::Response list_convert(const http::Request& request, const ConvertContext& context);
/// `cancel`, `remove` or `reveal` one of the caller's tasks.
http::Response convert_action(const http::Request& request, const ConvertContext& context);
/// A finished result as a download; the client id comes as the query value `c`.
http::Response convert_file(const http::Request& request, const ConvertContext& context);
/// The caller's finished results (or those of `ids=a,b`) as one ZIP archive, made
/// while it is sent; the client id comes as the query value `c`.
http::Response convert_zip(const http::Request& request, const ConvertContext& context);

/// The four conversion routes, registered in their table order (15 to 18), and the
/// archive of results before the routes of one task.
void add_convert_routes(http::Router& router, converter::Converter& conv, const Config& config,
                        LimitCheck check, Opener& opener);

}  // namespace velunor::api
