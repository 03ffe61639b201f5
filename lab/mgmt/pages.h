// The small HTML pages the management server serves itself: privacy policy,
// user agreement, feedback form and the WeChat QR page standing in for the
// phone. Every outside value is escaped for where it lands.
#pragma once

#include <string>

namespace velmo::mgmt {

std::string HtmlEscape(const std::string& s);
// An SVG picture of text as a QR code; empty when it does not fit.
std::string QrSvg(const std::string& text);

std::string PrivacyPage(bool english);
std::string AgreementPage(bool english);
std::string FeedbackPage(const std::string& ticket, bool english);
std::string FeedbackThanksPage(bool english);
// The QR picture of the one-time code and the "scan" button; scanning posts
// the ticket to /wechat/scan and loads the answer's url in window.top.
std::string WechatPage(const std::string& ticket, const std::string& code);
// A page that only says why it cannot be shown.
std::string NoticePage(const std::string& title, const std::string& text);

// Frames from the client's own pages only; scripts inline and nothing else.
inline constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'self' http://127.0.0.1:* http://localhost:*";

}  // namespace velmo::mgmt
