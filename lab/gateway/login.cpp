#include "login.h"

#include <algorithm>
#include <sstream>

#include <pugixml.hpp>

namespace velmo::lab {

namespace {

// Without a '?' find gives npos, and substr then returns the whole target.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

std::string render(pugi::xml_document& doc) {
  std::ostringstream out;
  // The no-empty-tags flag writes an empty element as an opening and a closing tag, not as a
  // single self-closed one.
  doc.save(out, "    ", pugi::format_indent | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
  return out.str();
}

// Appends the declaration before the root element, since nodes are saved in the order they were
// added. The returned node is a handle into doc and must not outlive it.
pugi::xml_node root(pugi::xml_document& doc, const char* type) {
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto r = doc.append_child("config-auth");
  r.append_attribute("client") = "vpn";
  r.append_attribute("type") = type;
  r.append_attribute("aggregate-auth-version") = "2";
  return r;
}

void text(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text().set(value.c_str());
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // Stepping over the inserted text keeps a value that itself contains the marker from being
  // expanded again. The marker must not be empty, or find would match at every position.
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

// Fails only on malformed XML or another root element. pugixml answers a lookup on a missing node
// or attribute with an empty string, so an absent field and an empty one look the same to the
// caller, and the chained lookups need no checks.
base::Result<ConfigAuthRequest> ParseConfigAuth(const std::string& body) {
  pugi::xml_document doc;
  auto res = doc.load_string(body.c_str());
  if (!res) return base::Fail(std::string("request XML: ") + res.description());
  auto r = doc.child("config-auth");
  if (!r) return base::Fail("request XML: root is not config-auth");
  ConfigAuthRequest c;
  c.type = r.attribute("type").value();
  c.version = r.child_value("version");
  c.username = r.child("auth").child_value("username");
  c.password = r.child("auth").child_value("password");
  c.groupSelect = r.child_value("group-select");
  auto opaque = r.child("opaque");
  c.tunnelGroup = opaque.child_value("tunnel-group");
  c.groupAlias = opaque.child_value("group-alias");
  c.configHash = opaque.child_value("config-hash");
  c.macAddress = r.child("mac-address-list").child_value("mac-address");
  auto dev = r.child("device-id");
  c.computerName = dev.attribute("computer-name").value();
  c.deviceType = dev.attribute("device-type").value();
  c.platformVersion = dev.attribute("platform-version").value();
  c.uniqueId = dev.attribute("unique-id").value();
  return c;
}

HttpAnswer LoginDialogue::Handle(const HttpRequest& req, nlohmann::json& note) {
  if (req.method != "POST") {
    note["outcome"] = "not found";
    return HttpAnswer{404, "Not Found", {{"Content-Type", "text/html"}}, "", false};
  }
  auto doc = ParseConfigAuth(req.body);
  if (!doc) {
    note["outcome"] = "bad request";
    note["error"] = doc.error().text();
    return HttpAnswer{400, "Bad Request", {}, "", true};
  }
  note["doc_type"] = doc->type;
  if (doc->type == "init") return init(note);
  if (doc->type == "auth-reply") {
    // An empty formAction leaves the action attribute out of the form, and the reply is then
    // expected at "/". The query is ignored, so "/auth?x=1" matches "/auth". An init document is
    // answered on whatever path it arrives.
    std::string expected = s_.login.formAction.empty() ? "/" : s_.login.formAction;
    if (pathOf(req.target) != expected) {
      note["outcome"] = "not found";
      return HttpAnswer{404, "Not Found", {{"Content-Type", "text/html"}}, "", false};
    }
    return authReply(*doc, note);
  }
  note["outcome"] = "bad request";
  return HttpAnswer{400, "Bad Request", {}, "", true};
}

HttpAnswer LoginDialogue::init(nlohmann::json& note) {
  // A scripted answer comes before the mode. In certificate mode the subject alone decides, and
  // the login completes here without a form.
  if (s_.login.initAnswer) return fromRaw(*s_.login.initAnswer, note);
  if (s_.login.mode == "certificate") {
    if (clientSubject_.empty()) return failure(note);
    return complete(clientSubject_, note);
  }
  note["outcome"] = "auth-request";
  return authRequest(s_.login.message, true, false);
}

HttpAnswer LoginDialogue::authReply(const ConfigAuthRequest& doc, nlohmann::json& note) {
  // Counts every auth-reply, failed ones too. With two scripted authAnswers, replies 0 and 1 get
  // those and the third is the first to reach the mode logic below; scripted replies do not
  // advance the two-step state.
  size_t index = static_cast<size_t>(authReplies_++);
  note["username"] = doc.username;
  // Set before the scripted return, because fromRaw may issue a session for this name.
  lastUsername_ = doc.username;
  if (index < s_.login.authAnswers.size()) return fromRaw(s_.login.authAnswers[index], note);

  auto passes = [&](const std::string& user, const std::string& password) {
    // When check_ is set its verdict alone counts and the users table is not consulted. Without
    // it, an empty table lets every login through.
    if (check_) {
      std::string verdict = check_(user, password);
      note["password_check"] = verdict;
      return verdict == "ok";
    }
    if (s_.login.users.empty()) return true;
    auto it = s_.login.users.find(user);
    return it != s_.login.users.end() && it->second == password;
  };

  if (s_.login.mode == "two-step") {
    if (!awaitingPassword_) {
      // The first reply names the user; its password field is not read.
      pendingUsername_ = doc.username;
      awaitingPassword_ = true;
      note["outcome"] = "password-request";
      return authRequest(s_.login.passwordMessage, false, false);
    }
    // The second reply gives the password; its username field is not read.
    awaitingPassword_ = false;
    // Takes the name from the first step and leaves the field empty, so the next round starts
    // afresh. The note is then corrected, since it holds the username field of this second reply.
    std::string user = std::exchange(pendingUsername_, {});
    note["username"] = user;
    if (!passes(user, doc.password)) return failure(note);
    return complete(user, note);
  }
  if (s_.login.mode == "certificate") return complete(clientSubject_, note);
  if (!passes(doc.username, doc.password)) return failure(note);
  return complete(doc.username, note);
}

// Issues the session first, then puts its token where tokenDelivery says: "body" in the XML,
// "cookie" in a Set-Cookie header, "both" in the two places. The session id is in the XML in each
// case.
HttpAnswer LoginDialogue::complete(const std::string& username, nlohmann::json& note) {
  GatewaySession sess = registry_.Issue(username, clientSubject_, s_.login.token);
  note["outcome"] = "complete";
  note["session"] = sess.id;
  const std::string& delivery = s_.login.tokenDelivery;

  pugi::xml_document doc;
  auto r = root(doc, "complete");
  text(r, "session-id", std::to_string(sess.id));
  if (delivery == "body" || delivery == "both") text(r, "session-token", sess.token);
  auto auth = r.append_child("auth");
  auth.append_attribute("id") = "success";
  text(auth, "banner", s_.login.banner);
  auto msg = auth.append_child("message");
  msg.append_attribute("id") = "0";
  msg.append_attribute("param1") = "";
  msg.append_attribute("param2") = "";
  text(r.append_child("capabilities"), "crypto-supported", "ssl-dhe");
  auto cfg = r.append_child("config");
  cfg.append_attribute("client") = "vpn";
  cfg.append_attribute("type") = "private";
  text(cfg.append_child("vpn-base-config"), "base-package-uri", "/CACHE/stc/1");
  cfg.append_child("opaque").append_attribute("is-for") = "vpn-client";

  HttpAnswer a = xmlAnswer(render(doc));
  if (delivery == "cookie" || delivery == "both") {
    // As real gateways send them: related cookies first, and webvpnc, whose
    // name begins like the one that matters.
    a.headers.emplace_back("Set-Cookie", "webvpncontext=00@" + s_.login.tunnelGroup + "; path=/; Secure; HttpOnly");
    a.headers.emplace_back("Set-Cookie", "webvpnc=bu:/&p:t&iu:1/&sh:2B8A4C1E; path=/; Secure");
    a.headers.emplace_back("Set-Cookie", "webvpn=" + sess.token + "; path=/; Secure; HttpOnly");
  }
  return a;
}

HttpAnswer LoginDialogue::failure(nlohmann::json& note) {
  // Back to the first step: the forms below ask for the username again, so the next reply must be
  // read as naming the user.
  awaitingPassword_ = false;
  pendingUsername_.clear();
  const std::string& f = s_.login.failure;
  note["outcome"] = f;
  // "status" gives a bare HTTP error, "error" the form with an error element, and any other value
  // the form with a plain message. Serialize does not write the close flag, so the Connection
  // header is listed here as well.
  if (f == "status")
    return HttpAnswer{s_.login.failureStatus,
                      s_.login.failureReason,
                      {{"Content-Type", "text/html"}, {"Connection", "close"}},
                      "",
                      true};
  if (f == "error") return authRequest(s_.login.message, true, true);
  return authRequest("Login failed.", true, false);
}

// Builds the login form. The password input is there even in the first step of a two-step login,
// where authReply does not read it; askUsername is false only for the second step.
HttpAnswer LoginDialogue::authRequest(const std::string& message, bool askUsername, bool withError) {
  const LoginScenario& l = s_.login;
  pugi::xml_document doc;
  auto r = root(doc, "auth-request");
  auto opaque = r.append_child("opaque");
  opaque.append_attribute("is-for") = "sg";
  text(opaque, "tunnel-group", l.tunnelGroup);
  text(opaque, "group-alias", l.groupAlias);
  text(opaque, "config-hash", l.configHash);
  auto auth = r.append_child("auth");
  auth.append_attribute("id") = "main";
  text(auth, "title", "Login");
  text(auth, "message", message);
  text(auth, "banner", l.banner);
  if (withError) {
    auto e = auth.append_child("error");
    e.append_attribute("id") = "98";
    e.append_attribute("param1") = l.errorParam1.c_str();
    e.append_attribute("param2") = "";
    e.text().set(l.errorText.c_str());
  }
  auto form = auth.append_child("form");
  form.append_attribute("method") = "post";
  // Handle compares the path of the reply with this same value, so the two must stay in step.
  if (!l.formAction.empty()) form.append_attribute("action") = l.formAction.c_str();
  if (askUsername) {
    auto u = form.append_child("input");
    u.append_attribute("type") = "text";
    u.append_attribute("name") = "username";
    u.append_attribute("label") = "Username:";
  }
  auto p = form.append_child("input");
  p.append_attribute("type") = "password";
  p.append_attribute("name") = "password";
  p.append_attribute("label") = "Password:";
  if (!l.groups.empty()) {
    auto sel = form.append_child("select");
    sel.append_attribute("name") = "group_list";
    sel.append_attribute("label") = "GROUP:";
    for (const auto& g : l.groups) {
      auto o = sel.append_child("option");
      o.append_attribute("value") = g.c_str();
      o.text().set(g.c_str());
    }
  }
  return xmlAnswer(render(doc));
}

HttpAnswer LoginDialogue::xmlAnswer(std::string body) const {
  HttpAnswer a;
  a.headers = {{"Content-Type", s_.contentType}, {"Cache-Control", "no-store"}, {"Pragma", "no-cache"},
               {"Connection", "Keep-Alive"},     {"X-Transcend-Version", "1"},  {"X-Aggregate-Auth", "1"}};
  // Extra headers are appended and replace nothing, so a name already in the list above goes out
  // twice. Cookies added by complete follow them.
  for (const auto& h : s_.extraAnswerHeaders) a.headers.push_back(h);
  a.body = std::move(body);
  return a;
}

HttpAnswer LoginDialogue::fromRaw(const RawAnswer& raw, nlohmann::json& note) {
  HttpAnswer a = RawHttpAnswer(raw);
  bool wantsToken = raw.body.find("{token}") != std::string::npos ||
                    std::any_of(raw.headers.begin(), raw.headers.end(),
                                [](const auto& h) { return h.second.find("{token}") != std::string::npos; });
  note["outcome"] = "raw";
  if (wantsToken) {
    GatewaySession sess = registry_.Issue(lastUsername_, clientSubject_, s_.login.token);
    note["session"] = sess.id;
    a.body = replaceAll(a.body, "{token}", sess.token);
    for (auto& h : a.headers) h.second = replaceAll(h.second, "{token}", sess.token);
  }
  return a;
}

}  // namespace velmo::lab
