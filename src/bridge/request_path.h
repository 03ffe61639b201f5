// How a request path maps into the served folder; pure, no file access.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmo::bridge {

// The path of the raw (still percent-encoded) request path relative to the
// served folder, e.g. "/static/app.js" → "static/app.js", "/" → "".
// Refused with an HTTP status: 400 for broken encoding, 404 for a NUL, a
// backslash or a ".." segment, before or after decoding.
std::expected<std::string, int> DecodeRequestPath(std::string_view raw);

// Content type by file extension (case-insensitive); unknown ones are
// "application/octet-stream", which no browser runs.
std::string_view ContentType(std::string_view fileName);

}  // namespace velmo::bridge
