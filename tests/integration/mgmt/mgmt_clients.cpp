/*
 * Sends the tests' HTTP requests to velmo-mgmt and turns each outcome, failures included, into a
 * Reply. Requests for the public side go through Api over verified HTTPS; Call adds the token and
 * a language, and SignIn builds on Call. Requests for the lab side go through LabCall, which works
 * from a thread inside the gateway's namespace, and LastCode builds on that. Each call opens its
 * own client, so no connection or cookie carries over.
 */
#include "mgmt_clients.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <thread>

#include "support/lab.h"

namespace velmo::mgmttest {

namespace {

// Without an answer the status stays 0 and only the error is set. A body that is not JSON, such as
// a page, leaves body null and is still found in text.
Reply fromResult(const httplib::Result& r) {
  Reply out;
  if (!r) {
    out.error = httplib::to_string(r.error());
    return out;
  }
  out.http = r->status;
  out.text = r->body;
  for (const auto& h : r->headers) out.headers.emplace_back(h.first, h.second);
  // The false turns exceptions off; a parse failure gives a discarded value instead.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_discarded()) out.body = std::move(j);
  return out;
}

httplib::Headers toHeaders(const Headers& h) {
  httplib::Headers out;
  for (const auto& [k, v] : h) out.emplace(k, v);
  return out;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

Reply Api(const std::string& method, const std::string& target, const std::string& body, const Headers& headers,
          const ApiOptions& o) {
  httplib::SSLClient c(support::kGatewayAddress, 8443);
  c.set_ca_cert_path(o.caFile.empty() ? support::Lab::Current().CaFile().c_str() : o.caFile.c_str());
  c.enable_server_certificate_verification(true);
  c.set_connection_timeout(5);
  auto ms = o.readTimeout.count();
  // Seconds and microseconds: 300 ms becomes 0 and 300000.
  c.set_read_timeout(ms / 1000, (ms % 1000) * 1000);
  auto h = toHeaders(headers);
  if (method == "GET") return fromResult(c.Get(target.c_str(), h));
  if (method == "OPTIONS") return fromResult(c.Options(target.c_str(), h));
  std::string type = "application/json";
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
  return fromResult(c.Post(target.c_str(), h, body, type.c_str()));
}

Reply Call(const std::string& path, const nlohmann::json& body, const std::string& token, const Headers& extra) {
  Headers h = extra;
  if (!token.empty()) h.emplace_back("VELMO-Authorization", "Bearer " + token);
  // Added only when the caller named no language, in whatever case the name is written.
  if (std::none_of(h.begin(), h.end(),
                   [](const auto& e) { return strcasecmp(e.first.c_str(), "Accept-Language") == 0; }))
    h.emplace_back("Accept-Language", "zh-CN");
  // Null means an empty body, not the text "null".
  return Api("POST", path, body.is_null() ? std::string() : body.dump(), h);
}

Reply LabCall(const std::string& method, const std::string& path, const nlohmann::json& body) {
  Reply out;
  // A thread of its own: setns moves only the calling thread.
  std::thread t([&] {
    std::string ns = "/run/netns/" + support::Lab::Current().Namespace("gw");
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      out.error = "cannot enter " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    // Created after setns, since a socket belongs to the namespace its thread is in at that
    // moment.
    httplib::Client c("127.0.0.1", 8444);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    std::string b = body.is_null() ? std::string() : body.dump();
    if (method == "GET")
      out = fromResult(c.Get(path.c_str()));
    else if (method == "DELETE")
      out = fromResult(c.Delete(path.c_str()));
    else
      out = fromResult(c.Post(path.c_str(), b, "application/json"));
  });
  // The thread writes to out and reads the arguments by reference, so it has to end before this
  // function returns.
  t.join();
  return out;
}

std::string LastCode(const std::string& to) {
  Reply r = LabCall("GET", "/lab/codes?to=" + to);
  return r.http == 200 ? r.body.value("code", "") : "";
}

std::string SignIn(const std::string& account, const std::string& password) {
  Reply r = Call("/api/velmo/login/", {{"username", account}, {"password", password}});
  if (r.code() != 20000) return {};
  return r.data().value("token", "");
}

}  // namespace velmo::mgmttest
