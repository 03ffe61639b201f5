/*
 * Parses the gateway's XML with pugixml and copies the known elements and attributes into a DTD
 * record. Syntax and root name are checked before the first assignment, so a failed parse leaves
 * the caller's record untouched. Lookups of absent nodes yield null handles that read as empty
 * strings, which is why optional parts need no checks of their own.
 */
#include "proto/dtd.h"

#include <fmt/core.h>
#include <pugixml.hpp>

namespace velmo::proto {

namespace {

// Joins the direct text and CDATA children only: for a node holding "a", a nested element with
// "x", then "c", the result is "ac".
std::string text(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

std::string childText(const pugi::xml_node& n, const char* name) { return text(n.child(name)); }

std::string attr(const pugi::xml_node& n, const char* name) { return n.attribute(name).value(); }

}  // namespace

base::Status ParseDTD(std::string_view xml, DTD& dtd) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text made up only of whitespace, which the default flags would drop.
  auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  // Input without any element, such as an empty answer, gets its own error, apart from malformed
  // XML.
  if (res.status == pugi::status_no_document_element) return base::Fail("EOF");
  if (!res) return base::Fail(fmt::format("XML syntax error at offset {}: {}", res.offset, res.description()));
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "config-auth")
    return base::Fail(fmt::format("expected element type <config-auth> but have <{}>", root.name()));

  dtd.XMLName = root.name();
  dtd.Client = attr(root, "client");
  dtd.Type = attr(root, "type");
  dtd.AggregateAuthVersion = attr(root, "aggregate-auth-version");
  dtd.Version = childText(root, "version");
  dtd.GroupAccess = childText(root, "group-access");
  dtd.GroupSelect = childText(root, "group-select");
  dtd.SessionToken = childText(root, "session-token");

  // Without an auth element dtd.Auth stays as passed in, and group names are appended to those
  // already there, so callers should start from a fresh DTD.
  if (pugi::xml_node a = root.child("auth")) {
    auto& au = dtd.Auth;
    au.Username = childText(a, "username");
    au.Password = childText(a, "password");
    au.Message = childText(a, "message");
    au.Banner = childText(a, "banner");
    pugi::xml_node e = a.child("error");
    au.Error.Param1 = attr(e, "param1");
    au.Error.Value = text(e);
    pugi::xml_node f = a.child("form");
    au.Form.Action = attr(f, "action");
    // Walks all select elements directly under the form, so options of several lists end up in one
    // sequence.
    for (pugi::xml_node sel : f.children("select"))
      for (pugi::xml_node opt : sel.children("option")) au.Form.Groups.push_back(text(opt));
  }

  pugi::xml_node d = root.child("device-id");
  // Filled by position: the order here must match the member order of deviceId, and since all are
  // strings the compiler would not notice a swap. The same holds for the other braced assignments
  // below.
  dtd.DeviceId = {attr(d, "computer-name"), attr(d, "device-type"), attr(d, "platform-version"), attr(d, "unique-id"),
                  attr(d, "unique-id-global")};

  pugi::xml_node o = root.child("opaque");
  dtd.Opaque = {childText(o, "tunnel-group"), childText(o, "group-alias"), childText(o, "config-hash")};

  dtd.MacAddressList.MacAddress = childText(root.child("mac-address-list"), "mac-address");

  // Gateways put custom-attr inside config/opaque; a custom-attr directly
  // under config is read as well.
  pugi::xml_node cfg = root.child("config");
  pugi::xml_node ca = cfg.child("opaque").child("custom-attr");
  // The nested place wins; the direct one is tried only when the nested element is absent, not
  // when it is empty.
  if (!ca) ca = cfg.child("custom-attr");
  dtd.Config.Opaque.CustomAttr = {childText(ca, "dynamic-split-exclude-domains"),
                                  childText(ca, "dynamic-split-include-domains")};
  return {};
}

}  // namespace velmo::proto
