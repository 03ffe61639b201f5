/*
 * Renders the two login documents as text, with each profile value passed through XmlEscape. head
 * writes the part both share and leaves the root element open, so each Render function must append
 * the closing tag. XmlEscape walks the input once and at each position emits a reference, a
 * replacement or a whole valid sequence.
 */
#include "auth/templates.h"

#include <fmt/core.h>

namespace velmo::auth {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i] that XML allows, or 0.
size_t validSequence(std::string_view s, size_t i) {
  // Valid only for i + k inside s; the length check below must stay ahead of the reads with k > 0.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The lead byte's top bits give the length; a stray continuation byte such as 0x80 fits no
  // pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Smallest code point for each length, indexed by n. It refuses overlong forms: C0 AF decodes to
  // 0x2F, below the 0x80 that two bytes must reach.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return 0;
  return n;
}

// The reference for a character that inserted text must not carry raw.
const char* reference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    case '\r':
      return "&#xD;";
    default:
      return nullptr;
  }
}

}  // namespace

// A bad byte is replaced alone and scanning resumes at the next one, so valid text behind it
// survives: E2 82 41 gives two replacements and then "A".
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const char* ref = reference(s[i])) {
      out += ref;
      ++i;
    } else if (size_t n = validSequence(s, i); n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// type goes in unescaped, so callers must pass plain constants, as both do.
std::string head(const Profile& p, std::string_view type) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<config-auth client=\"vpn\" type=\"{}\" aggregate-auth-version=\"2\">\n"
      "    <version who=\"vpn\">{}</version>\n"
      "    <device-id computer-name=\"{}\" device-type=\"{}\" platform-version=\"{}\" unique-id=\"{}\"></device-id>\n",
      type, XmlEscape(p.AppVersion), XmlEscape(p.ComputerName), XmlEscape(p.DeviceType), XmlEscape(p.PlatformVersion),
      XmlEscape(p.UniqueId));
}

}  // namespace

std::string RenderInit(const Profile& p) { return head(p, "init") + "</config-auth>"; }

// The opaque fields return what the init answer supplied, escaped again because they are held as
// plain text. Values are format arguments, so braces in a password stay literal.
std::string RenderAuthReply(const Profile& p) {
  return head(p, "auth-reply") + fmt::format(
                                     "    <opaque is-for=\"sg\">\n"
                                     "        <tunnel-group>{}</tunnel-group>\n"
                                     "        <group-alias>{}</group-alias>\n"
                                     "        <config-hash>{}</config-hash>\n"
                                     "    </opaque>\n"
                                     "    <mac-address-list>\n"
                                     "        <mac-address public-interface=\"true\">{}</mac-address>\n"
                                     "    </mac-address-list>\n"
                                     "    <auth>\n"
                                     "        <username>{}</username>\n"
                                     "        <password>{}</password>\n"
                                     "    </auth>\n"
                                     "    <group-select>{}</group-select>\n"
                                     "</config-auth>",
                                     XmlEscape(p.TunnelGroup), XmlEscape(p.GroupAlias), XmlEscape(p.ConfigHash),
                                     XmlEscape(p.MacAddress), XmlEscape(p.Username), XmlEscape(p.Password),
                                     XmlEscape(p.Group));
}

}  // namespace velmo::auth
