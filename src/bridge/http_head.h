// An HTTP/1.x request head as the local servers read it, and the status
// lines they answer with; pure, so the rules are testable alone.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::bridge {

struct RequestHead {
  std::string method;
  std::string target;                                        // as sent, still percent-encoded
  int minorVersion = 1;                                      // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values without surrounding blanks

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
  std::string_view Path() const;   // target up to '?'
  std::string_view Query() const;  // after '?', empty when none
  // The connection stays open for another request after the answer.
  bool KeepAlive() const;
  // A body follows the head (a Content-Length above 0 or any Transfer-Encoding).
  bool HasBody() const;
};

// The length of the head at the front of data, through its empty line;
// nothing while the empty line has not arrived. from: a point before which
// an earlier call over the same bytes found no end.
std::optional<size_t> RequestHeadLength(std::string_view data, size_t from = 0);

// Parses a whole head (RequestHeadLength bytes). Refused with the status to
// answer: 400 when it is not HTTP/1.x as RFC 9112 writes it, 505 for
// another version.
std::expected<RequestHead, int> ParseRequestHead(std::string_view head);

// "Not Found" for 404; a generic text for a status it does not list.
std::string_view StatusText(int status);

bool ContainsNoCase(std::string_view text, std::string_view word);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace velmo::bridge
