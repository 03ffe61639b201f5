#include "server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <set>

#include "logger/logger.h"
#include "pages.h"

namespace velmo::mgmt {

namespace {

using nlohmann::json;

constexpr size_t kJournalSize = 5000;
constexpr size_t kRecordedBody = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
// A browser sends a cross-origin call with such headers only if the preflight answer names them,
// so a new request header of the client must be added here too.
constexpr const char* kAllowedHeaders =
    "Content-Type, VELMO-Authorization, X-VELMO-Version, X-VELMO-UserIP, X-VELMO-SN, Accept-Language";

// Outside text may be any bytes; a record or an answer is never refused for it.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// RFC 9112: a request with neither Content-Length nor Transfer-Encoding has
// no body. The library would read one to the end of the connection, which a
// keep-alive client never closes, and then answer an empty 400.
void post(httplib::Server& s, const std::string& pattern, httplib::Server::Handler handler) {
  s.Post(pattern, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& read) {
    // The library's own request object, filled as it would fill it; the
    // handlers and the access record see the whole request.
    auto& whole = const_cast<httplib::Request&>(req);
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      const bool complete = read([&](const char* data, size_t n) {
        whole.body.append(data, n);
        return true;
      });
      if (!complete) return;  // the library has set 400 or 413
    }
    handler(req, res);
  });
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}

// The feedback and QR pages carry a ticket in their address: no-referrer keeps it out of requests
// that leave the page, and no-store keeps the page out of caches.
void sendPage(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_header("Content-Security-Policy", kPagePolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(html, "text/html; charset=utf-8");
}

// Looks only at the start of the text: "en-US,en;q=0.9" is English, while "zh-CN,en;q=0.8" and an
// empty value are not and get Chinese.
bool wantsEnglish(const std::string& lang) { return lang.rfind("en", 0) == 0; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

json headersOf(const httplib::Headers& h) {
  json out = json::object();
  for (const auto& [k, v] : h) out[lower(k)] = v;
  return out;
}

// Passwords never reach the record; every other member stays for the tests.
json maskedBody(const std::string& body) {
  if (body.empty()) return nullptr;
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return body.substr(0, kRecordedBody);
  if (j.is_object())
    for (const char* k : {"password", "old_password"})
      if (j.contains(k)) j[k] = "********";
  return j;
}

json answerBody(const httplib::Response& res) {
  // Pages go out compressed when the browser allows it; the record says so.
  if (std::string enc = res.get_header_value("Content-Encoding"); !enc.empty())
    return "(" + enc + ", " + std::to_string(res.body.size()) + " bytes)";
  if (res.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
    json j = json::parse(res.body, nullptr, false);
    if (!j.is_discarded()) return j;
  }
  return res.body.substr(0, kRecordedBody);
}

std::string nowText() {
  std::string out;
  logger::TimeEncoder(std::chrono::system_clock::now(), out);
  return out;
}

}  // namespace

base::Result<Fault> ParseFault(const json& j) {
  static const std::set<std::string> modes{"delay", "code201", "http201", "http403", "http401", "code40101"};
  if (!j.is_object()) return base::Fail("a fault is a JSON object");
  Fault f;
  try {
    f.mode = j.at("mode").get<std::string>();
    f.seconds = j.value("seconds", 0.0);
    f.count = j.value("count", 1);
    f.path = j.value("path", "");
  } catch (const std::exception& e) {
    return base::Fail(std::string("fault: ") + e.what());
  }
  if (!modes.count(f.mode)) return base::Fail("unknown fault mode: " + f.mode);
  if (f.seconds < 0 || f.seconds > 120) return base::Fail("fault seconds must be 0..120");
  if (f.count < 0) return base::Fail("fault count must be 0 (until cleared) or more");
  if (IsFramedPage(f.path)) {
    // A framed page can only be slow (or never come, within the limit).
    if (f.mode != "delay") return base::Fail("a framed page takes the delay fault only");
  } else if (!f.path.empty() && f.path.rfind("/api/velmo/", 0) != 0) {
    return base::Fail("fault path must be under /api/velmo/ or a framed page (" + std::string(kFramedPages) + ")");
  }
  return f;
}

MgmtServer::MgmtServer(Service& svc, ServerOptions o) : svc_(svc), o_(std::move(o)) {}

MgmtServer::~MgmtServer() { Stop(); }

bool IsFramedPage(std::string_view path) {
  for (std::string_view pages = kFramedPages; !pages.empty();) {
    auto sp = pages.find(' ');
    if (pages.substr(0, sp) == path) return true;
    pages = sp == std::string_view::npos ? std::string_view() : pages.substr(sp + 1);
  }
  return false;
}

std::optional<Fault> MgmtServer::takeFault(const std::string& path) {
  std::lock_guard lock(mu_);
  // A fault for any call stays with the /api/velmo/ calls; a page is named.
  if (!fault_ || (fault_->path.empty() ? path.rfind("/api/velmo/", 0) != 0 : fault_->path != path)) return std::nullopt;
  Fault f = *fault_;
  if (f.count > 0 && --faultLeft_ <= 0) fault_.reset();
  return f;
}

// Returns true when the whole time has passed and false when Stop came first. The wait gives up
// mu_ meanwhile, so other calls can go on and Stop can set the flag.
bool MgmtServer::sleepUnlessStopped(double seconds) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_; });
}

// Numbering and appending happen under one lock, so the journal stays in rising order of seq.
void MgmtServer::record(json entry) {
  std::lock_guard lock(mu_);
  entry["seq"] = ++seq_;
  journal_.push_back(std::move(entry));
  while (journal_.size() > kJournalSize) journal_.pop_front();
}

base::Status MgmtServer::Start() {
  std::string cert = o_.certFile, key = o_.keyFile;
  // The setup runs inside the constructor; returning false leaves the server invalid, which
  // is_valid() reports below. The last check makes sure that the key belongs to the certificate.
  api_ = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  });
  if (!api_->is_valid()) return base::Fail("cannot load the server certificate " + cert + " and key " + key);
  lab_ = std::make_unique<httplib::Server>();
  // Delayed answers hold a worker each; a browser opens several connections.
  api_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  lab_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  for (auto* s : {api_.get(), lab_.get()}) {
    s->set_payload_max_length(kMaxBody);
    // Short, so that a stop does not wait long for idle keep-alive connections.
    s->set_keep_alive_timeout(2);
  }
  routes();
  labRoutes();
  // Binding is done here and not in the threads, so that a port already in use comes back as an
  // error of Start.
  if (!api_->bind_to_port(o_.host, o_.port))
    return base::Fail("cannot listen on " + o_.host + ":" + std::to_string(o_.port));
  if (!lab_->bind_to_port(o_.labHost, o_.labPort))
    return base::Fail("cannot listen on " + o_.labHost + ":" + std::to_string(o_.labPort));
  apiThread_ = std::thread([this] { api_->listen_after_bind(); });
  labThread_ = std::thread([this] { lab_->listen_after_bind(); });
  return {};
}

// Can be called more than once, and also before Start: the null and joinable checks skip what is
// not there. stopping_ is not set back, so one object serves one run.
void MgmtServer::Stop() {
  {
    // Setting the flag under the lock keeps a handler that is just about to wait from missing the
    // wake-up. Without the wake-up the joins below could last as long as a delay, up to 120
    // seconds.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (api_) api_->stop();
  if (lab_) lab_->stop();
  if (apiThread_.joinable()) apiThread_.join();
  if (labThread_.joinable()) labThread_.join();
}

void MgmtServer::routes() {
  httplib::Server& s = *api_;

  // Calls from a page of another site are refused before they do anything:
  // only the client's own local pages may drive an account.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/velmo/", 0) != 0 || !req.has_header("Origin"))
      return httplib::Server::HandlerResponse::Unhandled;
    if (IsLocalOrigin(req.get_header_value("Origin"))) return httplib::Server::HandlerResponse::Unhandled;
    sendJson(res, 403, {{"code", 403}, {"msg", "origin not allowed"}, {"data", nullptr}});
    return httplib::Server::HandlerResponse::Handled;
  });

  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (req.path.rfind("/api/velmo/", 0) == 0) {
      res.set_header("Vary", "Origin");
      if (IsLocalOrigin(origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", kAllowedHeaders);
        res.set_header("Access-Control-Max-Age", "600");
      }
    }
    json answer = answerBody(res);
    json entry{
        {"time", nowText()},
        {"method", req.method},
        {"path", req.path},
        {"target", req.target},
        {"headers", headersOf(req.headers)},
        {"body", req.method == "POST" && req.path.rfind("/pages/", 0) != 0 ? maskedBody(req.body)
                                                                           : json(req.body.substr(0, kRecordedBody))},
        {"status", res.status},
        {"answer_headers", headersOf(res.headers)},
        {"answer", answer}};
    if (!res.get_header_value("X-Lab-Fault").empty()) entry["fault"] = res.get_header_value("X-Lab-Fault");
    int code =
        answer.is_object() && answer.contains("code") && answer["code"].is_number() ? answer["code"].get<int>() : 0;
    logger::Infof("{} {} {} {}", req.method, req.path, res.status, code);
    record(std::move(entry));
  });

  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    sendJson(res, 500, {{"code", 500}, {"msg", "internal error"}, {"data", nullptr}});
  });

  s.Options(R"(/api/velmo/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  post(s, R"(/api/velmo/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault = takeFault(req.path);
    if (fault) {
      res.set_header("X-Lab-Fault", fault->mode);
      const std::string& m = fault->mode;
      if (m == "delay" && !sleepUnlessStopped(fault->seconds)) {
        sendJson(res, 503, {{"code", 503}, {"msg", "stopping"}, {"data", nullptr}});
        return;
      }
      if (m == "code201") return sendJson(res, 200, {{"code", 201}, {"msg", "unknown error"}, {"data", nullptr}});
      if (m == "code40101") return sendJson(res, 200, {{"code", 40101}, {"msg", "登录认证超时"}, {"data", nullptr}});
      if (m == "http403") return sendJson(res, 403, {{"code", 403}, {"msg", "Forbidden"}, {"data", nullptr}});
      if (m == "http401") return sendJson(res, 401, {{"code", 401}, {"msg", "Unauthorized"}, {"data", nullptr}});
    }
    Request r;
    r.path = req.path;
    r.now = Clock::now();
    r.english = wantsEnglish(req.get_header_value("Accept-Language"));
    std::string auth = req.get_header_value("VELMO-Authorization");
    if (auth.rfind("Bearer ", 0) == 0) r.bearer = auth.substr(7);
    if (!req.body.empty()) {
      r.body = json::parse(req.body, nullptr, false);
      if (r.body.is_discarded())
        return sendJson(
            res, 200,
            {{"code", kBadRequest}, {"msg", r.english ? "The body is not JSON" : "请求格式错误"}, {"data", nullptr}});
    }
    Answer a = svc_.Call(r);
    // The call's own answer, with the status the fault asks for.
    sendJson(res, fault && fault->mode == "http201" ? 201 : a.http, a.body);
  });

  // A framed page with a delay fault is answered late: true when it is
  // answered here instead (the server is stopping).
  auto late = [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault = takeFault(req.path);
    if (!fault) return false;
    res.set_header("X-Lab-Fault", fault->mode);
    if (sleepUnlessStopped(fault->seconds)) return false;
    sendPage(res, 503, NoticePage("服务停止", "The server is stopping."));
    return true;
  };
  s.Get("/pages/privacy", [late](const httplib::Request& req, httplib::Response& res) {
    if (late(req, res)) return;
    sendPage(res, 200, PrivacyPage(wantsEnglish(req.get_param_value("language"))));
  });
  s.Get("/pages/agreement", [late](const httplib::Request& req, httplib::Response& res) {
    if (late(req, res)) return;
    sendPage(res, 200, AgreementPage(wantsEnglish(req.get_param_value("language"))));
  });
  s.Get("/pages/feedback", [this, late](const httplib::Request& req, httplib::Response& res) {
    if (late(req, res)) return;
    auto t = svc_.Feedback(req.get_param_value("ticket"));
    if (!t) return sendPage(res, 404, NoticePage("链接已失效", "Please open the feedback page again."));
    sendPage(res, 200, FeedbackPage(req.get_param_value("ticket"), t->english));
  });
  // A browser's form always has its length; the library also parses its fields.
  s.Post("/pages/feedback", [this](const httplib::Request& req, httplib::Response& res) {
    std::string ticket = req.get_param_value("ticket");
    auto t = svc_.Feedback(ticket);
    if (!t) return sendPage(res, 404, NoticePage("链接已失效", "Please open the feedback page again."));
    std::string type = req.get_param_value("type"), content = req.get_param_value("content");
    std::string contact = req.get_param_value("contact");
    if ((type != "1" && type != "2" && type != "3") || content.empty() || content.size() > 8000 || contact.size() > 400)
      return sendPage(res, 400, NoticePage("提交失败", "Type 1-3 and some content, please."));
    json entry{{"type", std::stoi(type)}, {"content", content}, {"contact", contact}, {"time", nowText()}};
    if (auto st = svc_.StoreFeedback(ticket, entry); !st)
      return sendPage(res, 404, NoticePage("链接已失效", st.error().text()));
    if (!o_.stateDir.empty()) {
      entry["account"] = t->account;
      std::ofstream(o_.stateDir + "/feedback.jsonl", std::ios::app) << dump(entry) << "\n";
    }
    sendPage(res, 200, FeedbackThanksPage(t->english));
  });

  s.Get("/wechat/qr", [this, late](const httplib::Request& req, httplib::Response& res) {
    if (late(req, res)) return;
    std::string ticket = req.get_param_value("ticket");
    auto code = svc_.TicketCode(ticket, Clock::now());
    if (!code) return sendPage(res, 404, NoticePage("二维码已失效", "The QR code has expired; ask for a new one."));
    sendPage(res, 200, WechatPage(ticket, *code));
  });
  post(s, "/wechat/scan", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string ticket = body.is_object() ? body.value("ticket", "") : "";
    auto url = svc_.Scan(ticket, Clock::now());
    if (!url) return sendJson(res, 404, {{"error", "the QR code has expired"}});
    sendJson(res, 200, {{"url", *url}});
  });
}

void MgmtServer::labRoutes() {
  httplib::Server& s = *lab_;
  auto body = [](const httplib::Request& req, httplib::Response& res) -> std::optional<json> {
    json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      sendJson(res, 400, {{"error", "the body must be a JSON object"}});
      return std::nullopt;
    }
    return j;
  };

  s.Get("/lab/health", [](const httplib::Request&, httplib::Response& res) { sendJson(res, 200, {{"ok", true}}); });

  s.Get("/lab/codes", [this](const httplib::Request& req, httplib::Response& res) {
    std::string to = req.get_param_value("to");
    json list = json::array();
    for (const auto& c : svc_.Codes())
      if (to.empty() || c.to == to) list.push_back({{"to", c.to}, {"purpose", c.purpose}, {"code", c.code}});
    if (!to.empty()) {
      if (list.empty()) return sendJson(res, 404, {{"error", "no code was sent to " + to}});
      return sendJson(res, 200, list[0]);
    }
    sendJson(res, 200, {{"codes", list}});
  });

  s.Get("/lab/fault", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!fault_) return sendJson(res, 200, {{"mode", "none"}});
    sendJson(res, 200,
             {{"mode", fault_->mode},
              {"seconds", fault_->seconds},
              {"count", fault_->count},
              {"left", fault_->count ? faultLeft_ : 0},
              {"path", fault_->path}});
  });
  post(s, "/lab/fault", [this, body](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    if (j->value("mode", "") == "none") {
      std::lock_guard lock(mu_);
      fault_.reset();
      return sendJson(res, 200, {{"mode", "none"}});
    }
    auto f = ParseFault(*j);
    if (!f) return sendJson(res, 400, {{"error", f.error().text()}});
    std::lock_guard lock(mu_);
    fault_ = *f;
    faultLeft_ = f->count;
    logger::Infof("fault set: {} for {} call(s)", f->mode, f->count);
    sendJson(res, 200, {{"mode", f->mode}, {"seconds", f->seconds}, {"count", f->count}, {"path", f->path}});
  });
  s.Delete("/lab/fault", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    fault_.reset();
    sendJson(res, 200, {{"mode", "none"}});
  });

  s.Get("/lab/requests", [this](const httplib::Request& req, httplib::Response& res) {
    long since = 0;
    try {
      if (req.has_param("since")) since = std::stol(req.get_param_value("since"));
    } catch (...) {
      return sendJson(res, 400, {{"error", "since must be a number"}});
    }
    json list = json::array();
    std::lock_guard lock(mu_);
    for (const auto& e : journal_)
      if (e["seq"].get<long>() > since) list.push_back(e);
    sendJson(res, 200, {{"requests", list}, {"last", seq_}});
  });
  s.Delete("/lab/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    journal_.clear();
    sendJson(res, 200, {{"last", seq_}});
  });

  s.Get("/lab/settings", [this](const httplib::Request&, httplib::Response& res) {
    Settings st = svc_.GetSettings();
    sendJson(res, 200, {{"token_lifetime", st.tokenLifetime}, {"code_lifetime", st.codeLifetime}});
  });
  post(s, "/lab/settings", [this, body](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    Settings st = svc_.GetSettings();
    try {
      st.tokenLifetime = j->value("token_lifetime", st.tokenLifetime);
      st.codeLifetime = j->value("code_lifetime", st.codeLifetime);
    } catch (const std::exception& e) {
      return sendJson(res, 400, {{"error", e.what()}});
    }
    if (st.tokenLifetime < 0 || st.codeLifetime < 0) return sendJson(res, 400, {{"error", "lifetimes are >= 0"}});
    svc_.SetSettings(st);
    logger::Infof("settings: token lifetime {} s, code lifetime {} s", st.tokenLifetime, st.codeLifetime);
    sendJson(res, 200, {{"token_lifetime", st.tokenLifetime}, {"code_lifetime", st.codeLifetime}});
  });

  s.Get("/lab/wechat",
        [this](const httplib::Request&, httplib::Response& res) { sendJson(res, 200, svc_.WechatState()); });
  post(s, "/lab/wechat", [this, body](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    if (auto st = svc_.ChooseWechatIdentity(j->value("openid", "")); !st)
      return sendJson(res, 400, {{"error", st.error().text()}});
    sendJson(res, 200, svc_.WechatState());
  });

  s.Get("/lab/feedback", [this](const httplib::Request&, httplib::Response& res) {
    sendJson(res, 200, {{"feedback", svc_.FeedbackEntries()}});
  });
  s.Get("/lab/device_info", [this](const httplib::Request& req, httplib::Response& res) {
    std::string account = req.get_param_value("account");
    sendJson(res, 200, {{"account", account}, {"device_info", svc_.DeviceInfo(account)}});
  });

  post(s, "/lab/token_check", [this, body](const httplib::Request& req, httplib::Response& res) {
    auto j = body(req, res);
    if (!j) return;
    std::string account = j->value("account", ""), token = j->value("token", "");
    std::string reason = svc_.CheckGatewayToken(account, token, Clock::now());
    logger::Infof("gateway token check for {}: {}", account, reason);
    sendJson(res, 200, {{"valid", reason == "ok"}, {"reason", reason}});
  });

  post(s, "/lab/reset", [this](const httplib::Request&, httplib::Response& res) {
    svc_.Reset();
    {
      std::lock_guard lock(mu_);
      fault_.reset();
      journal_.clear();
    }
    logger::Info("reset to the files' state");
    sendJson(res, 200, {{"ok", true}});
  });
}

}  // namespace velmo::mgmt
