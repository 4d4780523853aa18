#pragma once

#include "api/limit_check.h"
#include "core/config.h"
#include "http/router.h"

namespace velunor {
class Opener;
}
namespace velunor::editor {
class TagEditor;
}
namespace velunor::lookup {
class SongLookup;
}

namespace velunor::api {

/// What the tag-editor endpoints work with; all of it lives as long as the server.
struct MetaContext {
    const Config& config;
    editor::TagEditor& editor;
    const lookup::SongLookup& songs;
    LimitCheck check;
    Opener& opener;  ///< shows a saved file in the file manager
};

/// Opening a file: an upload, a finished download, and the catalogue search. They
/// come before the image proxy in the route table.
void add_meta_open_routes(http::Router& router, const MetaContext& context);

/// The routes of one open session: cover, save, file and reveal. They come after
/// the health probe, so `from-download` is never taken for a session id.
void add_meta_session_routes(http::Router& router, const MetaContext& context);

}  // namespace velunor::api
