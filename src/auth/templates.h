// The two documents the client posts: "init" and "auth-reply". Both start
// with the XML declaration, indent by four spaces, end lines with LF and end
// with the closing root tag and no final line break.
#pragma once

#include <string>
#include <string_view>

#include "auth/profile.h"

namespace velmo::auth {

// s as XML character data or attribute value: markup characters and quotes
// as references, tab/LF/CR as character references so attributes keep them,
// and bytes XML cannot carry (other control bytes, broken UTF-8) as U+FFFD.
std::string XmlEscape(std::string_view s);

std::string RenderInit(const Profile& p);
std::string RenderAuthReply(const Profile& p);

}  // namespace velmo::auth
