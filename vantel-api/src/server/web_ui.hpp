#pragma once
// The static files of the web user interface, served under "/config/web-ui" from the folder
// "<resource dir>/web-ui": GET and HEAD, content type by extension, Last-Modified with
// If-Modified-Since (304) and If-Unmodified-Since (412), one byte range (206, 416), a folder's
// index.html. Nothing outside the folder is ever opened: the path is decoded first and any ".."
// segment, invalid UTF-8 or NUL byte is a 404. Small files asked for again are answered from
// memory while a stat shows them unchanged (file_cache.hpp).

#include <memory>
#include <string>
#include <string_view>

#include "vantel-api/src/server/file_cache.hpp"
#include "vantel-api/src/server/router/router.hpp"
#include "vantel-api/src/server/router/session.hpp"

namespace vantel_api::server {

// The content type of a file name ("application/octet-stream" when the extension is unknown).
std::string_view content_type_for(std::string_view file_name) noexcept;

// The handler of the nested route; `folder` is the web-ui folder. Files are opened and read on
// `blocking`.
router::Handler web_ui_handler(std::string folder, router::BlockingExecutor blocking);
// The same with the cache of small files given (the one above keeps 256 KiB of files up to one
// chunk, unchanged for a second).
router::Handler web_ui_handler(std::string folder, router::BlockingExecutor blocking,
                               std::shared_ptr<FileCache> cache);

// "Unhandled internal error: " + text, 500, text/plain; charset=utf-8.
router::Response handle_static_error(std::string_view error_text);

}  // namespace vantel_api::server
