/*
 * Holds accounts, tokens, codes and tickets in memory and answers the client's calls. Call takes
 * mu_ once, sends open paths straight to their handlers and the rest through the token check to
 * signedIn. A sign-in ends in issue(), which makes the token that later calls carry. Codes are
 * made by send() and used up by takeCode() under the same purpose and address; a WeChat sign-in
 * takes one ticket from thirdLogin through Scan to wxxLogin. The handlers behind Call rely on the
 * lock being held, and Reset brings back the starting state.
 */
#include "service.h"

#include <algorithm>
#include <cctype>

#include "crypto.h"
#include "logger/logger.h"

namespace velmo::mgmt {

namespace {

using nlohmann::json;

// Wrong guesses a code survives: six digits are not to be brute-forced.
constexpr int kCodeMisses = 5;
constexpr size_t kMaxTokens = 10000;

// Errors of a call travel in code with HTTP status 200; the cases that need 401 or 404 build their
// Answer directly.
Answer reply(int code, std::string msg, json data = nullptr) {
  return Answer{200, json{{"code", code}, {"msg", std::move(msg)}, {"data", std::move(data)}}};
}

std::string say(const Request& r, const char* zh, const char* en) { return r.english ? en : zh; }

Answer ok(const Request& r, json data = nullptr) { return reply(kOk, say(r, "成功", "Success"), std::move(data)); }

// A member that must be a non-empty text.
std::optional<std::string> text(const Request& r, const char* key) {
  // An absent member, a wrong type and an empty string all end as nullopt, so callers report the
  // same missing parameter for each. Nothing is trimmed here.
  if (!r.body.is_object() || !r.body.contains(key) || !r.body[key].is_string()) return std::nullopt;
  std::string v = r.body[key].get<std::string>();
  if (v.empty()) return std::nullopt;
  return v;
}

// An id as the page may send it: a number or its decimal text.
std::optional<int> idOf(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return std::nullopt;
  const json& v = body[key];
  if (v.is_number_integer()) return v.get<int>();
  if (!v.is_string()) return std::nullopt;
  const std::string t = v.get<std::string>();
  // Nine digits always fit an int: 999999999 is below 2147483647, so stoi cannot overflow. Signs
  // and spaces are refused in the text form, so "12" gives 12 and "-1" gives nothing.
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return std::stoi(t);
}

Answer missing(const Request& r, const char* key) {
  return reply(kBadRequest, say(r, "缺少参数: ", "Missing parameter: ") + key);
}

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c); };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), sp));
  // base() of the reverse search is the place just after the last non-space character. Text of
  // spaces alone is already empty after the first erase, and this one then does nothing.
  s.erase(std::find_if_not(s.rbegin(), s.rend(), sp).base(), s.end());
  return s;
}

// Characters, not bytes: a password may hold any text.
size_t characters(const std::string& s) {
  // Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx), so a character counts once,
  // through its first byte: 密码 is six bytes long and gives 2.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool passwordFits(const std::string& p) { return characters(p) >= 6 && characters(p) <= 20; }

Answer passwordRule(const Request& r) {
  return reply(kPasswordRule, say(r, "请输入6-20位密码", "Please enter a password of 6-20 characters"));
}

// "http://127.0.0.1[:port]" or "http://localhost[:port]" at the start of s;
// what follows goes to rest.
bool localHttp(const std::string& s, std::string& rest) {
  const std::string scheme = "http://";
  if (s.rfind(scheme, 0) != 0) return false;
  size_t p = scheme.size();
  size_t end = std::min(s.find_first_of(":/", p), s.size());
  std::string host = s.substr(p, end - p);
  if (host != "127.0.0.1" && host != "localhost") return false;
  p = end;
  if (p < s.size() && s[p] == ':') {
    size_t q = p + 1;
    while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
    // A colon needs one to five digits after it. What follows the port is not judged here, so
    // callers must check rest.
    if (q == p + 1 || q - p - 1 > 5) return false;
    p = q;
  }
  rest = s.substr(p);
  return true;
}

// Where the WeChat page may send the window: the local file server's pages.
bool isLocalRedirect(const std::string& url) {
  std::string rest;
  if (!localHttp(url, rest) || rest.empty() || rest[0] != '/') return false;
  // The allowed characters leave out ?, # and %, so the ?code= that Scan appends is sure to start
  // the query.
  return std::all_of(rest.begin(), rest.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '~' || c == '-';
  });
}

}  // namespace

// An Origin header holds no path, not even a slash, so anything left in rest means refusal.
bool IsLocalOrigin(const std::string& origin) {
  std::string rest;
  return localHttp(origin, rest) && rest.empty();
}

// dummyHash_ is the hash of a random password, which signIn checks against when the account is
// unknown. Reset fills in the working state.
Service::Service(Directory d, std::string publicUrl, Settings s)
    : dir_(std::move(d)), publicUrl_(std::move(publicUrl)), dummyHash_(HashPassword(RandomHex(16))), startSettings_(s) {
  Reset();
}

// Works on copies of dir_, which stays as loaded, so changed passwords, new bindings and deleted
// devices return to their first state. Tokens, codes and tickets go too, as they refer to the
// state that is thrown away.
void Service::Reset() {
  std::lock_guard lock(mu_);
  accounts_ = dir_.accounts;
  wechat_ = dir_.wechat;
  scanOpenid_.clear();
  // The scanning identity is the first one bound to an account, or the first in the list if none
  // is bound. With no identities at all it stays empty and Scan refuses.
  for (const auto& w : wechat_)
    if (!w.account.empty()) {
      scanOpenid_ = w.openid;
      break;
    }
  if (scanOpenid_.empty() && !wechat_.empty()) scanOpenid_ = wechat_.front().openid;
  tokens_.clear();
  codes_.clear();
  lastSent_.clear();
  tickets_.clear();
  feedbackTickets_.clear();
  feedback_ = json::array();
  deviceInfo_.clear();
  settings_ = startSettings_;
}

Settings Service::GetSettings() {
  std::lock_guard lock(mu_);
  return settings_;
}

void Service::SetSettings(const Settings& s) {
  std::lock_guard lock(mu_);
  settings_ = s;
}

// Shows the last code sent to each address even if it is used or expired by now, because takeCode
// does not touch lastSent_.
std::vector<SentCode> Service::Codes() {
  std::lock_guard lock(mu_);
  std::vector<SentCode> out;
  for (const auto& [to, c] : lastSent_) out.push_back(c);
  return out;
}

// The pointer leads into accounts_, so it is good only while mu_ is held: Reset replaces the list.
Account* Service::byAccount(const std::string& name) {
  for (auto& a : accounts_)
    if (a.account == name) return &a;
  return nullptr;
}
Account* Service::byMail(const std::string& mail) {
  for (auto& a : accounts_)
    if (!a.mail.empty() && a.mail == mail) return &a;
  return nullptr;
}
Account* Service::byPhone(const std::string& phone) {
  for (auto& a : accounts_)
    if (!a.phone.empty() && a.phone == phone) return &a;
  return nullptr;
}

// resetCheck and resetPassword must both use this choice; if they differed, the code would be
// looked up under another address. The WeChat binding prefers the phone instead.
std::string Service::mailOrPhone(const Account& a) const { return a.mail.empty() ? a.phone : a.mail; }

// The key joins purpose and address, so a code sent for "reset" does not work for "binding". A
// second send under the same key replaces the code and starts its misses at 0 again.
void Service::send(const std::string& purpose, const std::string& to, Clock::time_point now) {
  std::string code = RandomDigits(6);
  codes_[purpose + ":" + to] = PendingCode{code, now + std::chrono::seconds(settings_.codeLifetime), 0};
  lastSent_[to] = SentCode{to, purpose, code};
  // The lab's stand-in for the mail and SMS gateway.
  logger::Infof("code sent to {} for {}: {}", to, purpose, code);
}

// Gives true at most once per code: a match erases it, and so do expiry and the fifth miss. After
// that even the right digits fail until a new code is sent.
bool Service::takeCode(const std::string& purpose, const std::string& to, const std::string& code,
                       Clock::time_point now) {
  auto it = codes_.find(purpose + ":" + to);
  if (it == codes_.end()) return false;
  if (now >= it->second.expiry) {
    codes_.erase(it);
    return false;
  }
  if (!SameSecret(it->second.code, code)) {
    if (++it->second.misses >= kCodeMisses) codes_.erase(it);
    return false;
  }
  codes_.erase(it);
  return true;
}

Answer Service::issue(const Account& a, const Request& r) {
  // Expired tokens stay in the map for a while, which lets Call tell a timeout from an unknown
  // token. They are swept here once the map has grown to kMaxTokens.
  if (tokens_.size() >= kMaxTokens) std::erase_if(tokens_, [&](const auto& t) { return r.now >= t.second.expiry; });
  std::string token = RandomHex(32);
  tokens_[token] = Token{a.account, r.now + std::chrono::seconds(settings_.tokenLifetime)};
  logger::Infof("signed in: {}", a.account);
  return ok(r, json{{"token", token}, {"real_name", a.realName}, {"account", a.account}});
}

// One lock covers the whole call, so the checks and changes of a handler cannot mix with another
// call. Handlers must not use the public methods that lock mu_ themselves.
Answer Service::Call(const Request& r) {
  std::lock_guard lock(mu_);
  const std::string& p = r.path;
  if (p == "/api/velmo/login/") return signIn(r);
  if (p == "/api/velmo/mail_code/") return sendCode(r, "mail", "mail_login");
  if (p == "/api/velmo/phone_code/") return sendCode(r, "phone", "phone_login");
  if (p == "/api/velmo/mail_login/") return codeSignIn(r, "mail", "mail_login");
  if (p == "/api/velmo/phone_login/") return codeSignIn(r, "phone", "phone_login");
  if (p == "/api/velmo/third_login/") return thirdLogin(r);
  if (p == "/api/velmo/wxx_login/") return wxxLogin(r);
  if (p == "/api/velmo/binding_check/") return bindingCheck(r);
  if (p == "/api/velmo/wx_binding/") return wxBinding(r);
  if (p == "/api/velmo/reset_password_check/") return resetCheck(r);
  if (p == "/api/velmo/reset_password/") return resetPassword(r);
  if (p == "/api/velmo/privacy_policy/") return ok(r, json{{"url", url("/pages/privacy")}});
  if (p == "/api/velmo/user_agreement/") return ok(r, json{{"url", url("/pages/agreement")}});

  // This list and the branches of signedIn belong together: signedIn treats a path without a
  // branch of its own as feedback. An unknown path gets 404 before the token is looked at.
  static const std::vector<std::string> signedInCalls{
      "/api/velmo/device_info/", "/api/velmo/set_password/",    "/api/velmo/device/",        "/api/velmo/link_VPN/",
      "/api/velmo/phone_list/",  "/api/velmo/delete_mounting/", "/api/velmo/set_auth_code/", "/api/velmo/feedback/"};
  if (std::find(signedInCalls.begin(), signedInCalls.end(), p) == signedInCalls.end())
    return Answer{404, json{{"code", 404}, {"msg", say(r, "接口不存在", "No such call")}, {"data", nullptr}}};

  auto t = tokens_.find(r.bearer);
  if (r.bearer.empty() || t == tokens_.end())
    return Answer{401, json{{"code", 401}, {"msg", say(r, "未登录", "Not signed in")}, {"data", nullptr}}};
  if (r.now >= t->second.expiry) return reply(kExpired, say(r, "登录认证超时", "Login authentication timeout"));
  Account* a = byAccount(t->second.account);
  if (!a) return Answer{401, json{{"code", 401}, {"msg", say(r, "未登录", "Not signed in")}, {"data", nullptr}}};
  return signedIn(r, *a);
}

Answer Service::signIn(const Request& r) {
  auto user = text(r, "username");
  if (!user) return missing(r, "username");
  auto pass = text(r, "password");
  if (!pass) return missing(r, "password");
  Account* a = byAccount(trim(*user));
  // A hash is checked even when the account does not exist, so an unknown name costs the same kind
  // of work as a wrong password, and both get the same answer.
  bool good = VerifyPassword(*pass, a ? a->passwordHash : dummyHash_);
  if (!a || !good) return reply(kWrongCredentials, say(r, "账号或密码错误", "Wrong account or password"));
  return issue(*a, r);
}

// field names the body member and also picks the lookup. purpose must be the one that codeSignIn
// gets for the same field, as it is part of the code's key.
Answer Service::sendCode(const Request& r, const char* field, const char* purpose) {
  auto to = text(r, field);
  if (!to) return missing(r, field);
  bool mail = std::string(field) == "mail";
  if (!(mail ? byMail(*to) : byPhone(*to)))
    return reply(kNotRegistered, mail ? say(r, "该邮箱未注册", "This e-mail address is not registered")
                                      : say(r, "该手机号未注册", "This phone number is not registered"));
  send(purpose, *to, r.now);
  return ok(r);
}

Answer Service::codeSignIn(const Request& r, const char* field, const char* purpose) {
  auto to = text(r, field);
  if (!to) return missing(r, field);
  auto code = text(r, "code");
  if (!code) return missing(r, "code");
  Account* a = std::string(field) == "mail" ? byMail(*to) : byPhone(*to);
  if (!a || !takeCode(purpose, *to, *code, r.now))
    return reply(kWrongCode, say(r, "验证码错误或已过期", "Wrong or expired code"));
  return issue(*a, r);
}

Answer Service::thirdLogin(const Request& r) {
  auto redirect = text(r, "redirect");
  if (!redirect) return missing(r, "redirect");
  if (!isLocalRedirect(*redirect))
    return reply(kBadRequest, say(r, "回调地址必须是本机地址", "The redirect must be a local address"));
  std::erase_if(tickets_, [&](const auto& t) { return r.now >= t.second.expiry; });
  std::string ticket = RandomHex(16);
  // The ticket goes into the page's address; the second random value is the code that wxx_login
  // expects later. The empty openid marks the ticket as not yet scanned.
  tickets_[ticket] = WechatTicket{*redirect, RandomHex(16), "", r.now + std::chrono::seconds(settings_.codeLifetime)};
  return ok(r, json{{"url", url("/wechat/qr?ticket=" + ticket)}});
}

std::optional<std::string> Service::TicketCode(const std::string& ticket, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || now >= it->second.expiry) return std::nullopt;
  return it->second.code;
}

// Writes the chosen identity into the ticket, which is what makes its code acceptable to wxxLogin.
// The result is the redirect with the code added: a redirect ending in /a ends in /a?code= and the
// code.
std::optional<std::string> Service::Scan(const std::string& ticket, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || now >= it->second.expiry || scanOpenid_.empty()) return std::nullopt;
  it->second.openid = scanOpenid_;
  return it->second.redirect + "?code=" + it->second.code;
}

Answer Service::wxxLogin(const Request& r) {
  auto code = text(r, "code");
  if (!code) return missing(r, "code");
  auto it =
      std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& t) { return SameSecret(t.second.code, *code); });
  if (it == tickets_.end() || r.now >= it->second.expiry || it->second.openid.empty())
    return reply(kWrongCode, say(r, "微信授权码无效或已过期", "Invalid or expired WeChat code"));
  // Copied first, because the erase below destroys the entry. The code is spent even when the
  // identity is not bound yet; the openid in that answer is what wx_binding then asks for.
  std::string openid = it->second.openid;
  tickets_.erase(it);  // one use
  for (const auto& w : wechat_) {
    if (w.openid != openid) continue;
    if (Account* a = w.account.empty() ? nullptr : byAccount(w.account)) return issue(*a, r);
    return reply(kNotBound, say(r, "该微信尚未绑定账号", "This WeChat user is not bound yet"),
                 json{{"openid", openid}});
  }
  return reply(kWrongCode, say(r, "微信授权码无效或已过期", "Invalid or expired WeChat code"));
}

Answer Service::bindingCheck(const Request& r) {
  auto name = text(r, "account");
  if (!name) return missing(r, "account");
  Account* a = byAccount(trim(*name));
  if (!a) return reply(kNotRegistered, say(r, "账号未注册", "This account is not registered"));
  // wxBinding must choose the address in the same way, phone before mail, to find this code.
  std::string to = a->phone.empty() ? a->mail : a->phone;
  send("binding", to, r.now);
  return ok(r);
}

Answer Service::wxBinding(const Request& r) {
  auto openid = text(r, "openid");
  if (!openid) return missing(r, "openid");
  auto name = text(r, "account");
  if (!name) return missing(r, "account");
  auto code = text(r, "code");
  if (!code) return missing(r, "code");
  Account* a = byAccount(trim(*name));
  if (!a) return reply(kNotRegistered, say(r, "账号未注册", "This account is not registered"));
  auto w = std::find_if(wechat_.begin(), wechat_.end(), [&](const auto& x) { return x.openid == *openid; });
  if (w == wechat_.end()) return reply(kBindingRefused, say(r, "未知的微信用户", "Unknown WeChat user"));
  if (!w->account.empty() && w->account != a->account)
    return reply(kBindingRefused, say(r, "该微信已绑定其他账号", "This WeChat user is bound to another account"));
  // Together with the check above, this keeps one identity to one account and the other way round.
  // Repeating an existing pair is allowed.
  bool taken = std::any_of(wechat_.begin(), wechat_.end(),
                           [&](const auto& x) { return x.account == a->account && x.openid != *openid; });
  if (taken)
    return reply(kBindingRefused, say(r, "该账号已绑定其他微信", "This account is bound to another WeChat user"));
  std::string to = a->phone.empty() ? a->mail : a->phone;
  // The last of the checks, because a right code is used up here: a refusal for another reason
  // leaves it usable.
  if (!takeCode("binding", to, *code, r.now))
    return reply(kBindingRefused, say(r, "验证码错误或已过期", "Wrong or expired code"));
  w->account = a->account;
  logger::Infof("WeChat identity bound to {}", a->account);
  return ok(r);
}

Answer Service::resetCheck(const Request& r) {
  auto name = text(r, "account");
  if (!name) return missing(r, "account");
  Account* a = byAccount(trim(*name));
  if (!a) return reply(kNotRegistered, say(r, "账号未注册", "This account is not registered"));
  send("reset", mailOrPhone(*a), r.now);
  return ok(r);
}

Answer Service::resetPassword(const Request& r) {
  auto name = text(r, "account");
  if (!name) return missing(r, "account");
  auto code = text(r, "code");
  if (!code) return missing(r, "code");
  auto pass = text(r, "password");
  if (!pass) return missing(r, "password");
  // Tested before takeCode, so a password of the wrong length leaves the code usable for another
  // try.
  if (!passwordFits(*pass)) return passwordRule(r);
  Account* a = byAccount(trim(*name));
  if (!a || !takeCode("reset", mailOrPhone(*a), *code, r.now))
    return reply(kWrongCode, say(r, "验证码错误或已过期", "Wrong or expired code"));
  a->passwordHash = HashPassword(*pass);
  logger::Infof("password reset: {}", a->account);
  return ok(r);
}

Answer Service::signedIn(const Request& r, Account& a) {
  const std::string& p = r.path;
  if (p == "/api/velmo/device_info/") {
    if (!r.body.is_object())
      return reply(kBadRequest, say(r, "设备信息格式错误", "The device description must be an object"));
    deviceInfo_[a.account] = r.body;
    return ok(r);
  }
  if (p == "/api/velmo/set_password/") {
    auto old = text(r, "old_password");
    if (!old) return missing(r, "old_password");
    auto pass = text(r, "password");
    if (!pass) return missing(r, "password");
    if (!VerifyPassword(*old, a.passwordHash))
      return reply(kWrongCredentials, say(r, "原密码错误", "Wrong old password"));
    if (!passwordFits(*pass)) return passwordRule(r);
    a.passwordHash = HashPassword(*pass);
    logger::Infof("password changed: {}", a.account);
    return ok(r);
  }
  if (p == "/api/velmo/device/") {
    json list = json::array();
    // The order is that of the directory, not of the account's list, and an id without a gateway
    // entry is left out.
    for (const auto& g : dir_.gateways)
      if (std::find(a.gateways.begin(), a.gateways.end(), g["id"].get<int>()) != a.gateways.end()) list.push_back(g);
    return ok(r, list);
  }
  if (p == "/api/velmo/link_VPN/") {
    auto id = idOf(r.body, "dev_id");
    // The gateway has to be in the account's own list and in the directory as well.
    bool known = id && std::find(a.gateways.begin(), a.gateways.end(), *id) != a.gateways.end() &&
                 std::any_of(dir_.gateways.begin(), dir_.gateways.end(), [&](const json& g) { return g["id"] == *id; });
    if (!known) return reply(kNotAllowed, say(r, "无权连接该设备", "You may not connect to this device"));
    if (!text(r, "sn")) return reply(kNotAllowed, say(r, "本机未授权", "This machine is not authorised"));
    logger::Infof("link approved: {} to gateway {}", a.account, *id);
    return ok(r);
  }
  if (p == "/api/velmo/phone_list/") return ok(r, json(a.devices));
  if (p == "/api/velmo/delete_mounting/") {
    // Starting at the end makes a missing or malformed id fall into the same answer as an unknown
    // one.
    auto it = a.devices.end();
    if (auto id = idOf(r.body, "id"))
      it = std::find_if(a.devices.begin(), a.devices.end(),
                        [&](const json& d) { return d.contains("id") && d["id"] == *id; });
    if (it == a.devices.end()) return reply(kNotRegistered, say(r, "设备不存在", "No such device"));
    a.devices.erase(it);
    return ok(r);
  }
  if (p == "/api/velmo/set_auth_code/") return ok(r, json{{"code", RandomDigits(6)}});
  // feedback: the page is reached without the token, so it carries a ticket of its own.
  std::string ticket = RandomHex(16);
  // The language is kept with the ticket, so the page can follow the call that asked for it. The
  // ticket stays until Reset, so the form can be sent more than once.
  feedbackTickets_[ticket] = FeedbackTicket{a.account, r.english};
  return ok(r, json{{"url", url("/pages/feedback?ticket=" + ticket)}});
}

// The account is compared before the expiry, so a token of another account is reported as such
// even when it has run out. The lab endpoint turns only "ok" into valid.
std::string Service::CheckGatewayToken(const std::string& account, const std::string& token, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto t = tokens_.find(token);
  if (token.empty() || t == tokens_.end()) return "unknown";
  if (t->second.account != account) return "other account";
  if (now >= t->second.expiry) return "expired";
  return "ok";
}

// Affects later scans only; a ticket that is already scanned keeps its openid.
base::Status Service::ChooseWechatIdentity(const std::string& openid) {
  std::lock_guard lock(mu_);
  if (std::none_of(wechat_.begin(), wechat_.end(), [&](const auto& w) { return w.openid == openid; }))
    return base::Fail("unknown openid: " + openid);
  scanOpenid_ = openid;
  return {};
}

nlohmann::json Service::WechatState() {
  std::lock_guard lock(mu_);
  json ids = json::array();
  for (const auto& w : wechat_) ids.push_back({{"openid", w.openid}, {"account", w.account}});
  return {{"scan_as", scanOpenid_}, {"identities", ids}};
}

std::optional<FeedbackTicket> Service::Feedback(const std::string& ticket) {
  std::lock_guard lock(mu_);
  auto it = feedbackTickets_.find(ticket);
  if (it == feedbackTickets_.end()) return std::nullopt;
  return it->second;
}

// The account is taken from the ticket and replaces one already in entry, so the form's sender
// does not choose it.
base::Status Service::StoreFeedback(const std::string& ticket, nlohmann::json entry) {
  std::lock_guard lock(mu_);
  auto it = feedbackTickets_.find(ticket);
  if (it == feedbackTickets_.end()) return base::Fail("unknown feedback ticket");
  entry["account"] = it->second.account;
  feedback_.push_back(std::move(entry));
  return {};
}

nlohmann::json Service::FeedbackEntries() {
  std::lock_guard lock(mu_);
  return feedback_;
}

// Gives JSON null when the account has sent no description since the last Reset.
nlohmann::json Service::DeviceInfo(const std::string& account) {
  std::lock_guard lock(mu_);
  auto it = deviceInfo_.find(account);
  return it == deviceInfo_.end() ? json(nullptr) : it->second;
}

}  // namespace velmo::mgmt
