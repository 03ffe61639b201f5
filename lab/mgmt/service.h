// The management server's calls, without any I/O: a decoded request and the
// current time in, the HTTP status and the {code, msg, data} answer out.
//
//   sign-in ─► token (random, expires) ─► every call that needs one
//   mail_code / phone_code / reset / binding ─► 6-digit code (one use, expires)
//   third_login ─► ticket page ─► scan ─► redirect?code= ─► wxx_login
//
// One mutex guards all state; every public method may be called from any
// thread. Changes (passwords, bindings, deletions) live in memory until
// Reset, which goes back to the directory the server was started with.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "directory.h"

namespace velmo::mgmt {

using Clock = std::chrono::steady_clock;

// Answer codes besides the ones the client reacts to (20000, 20001, 20002,
// 201, 40101); the client shows their msg.
enum Code : int {
  kOk = 20000,
  kBindingRefused = 20001,
  kNotBound = 20002,
  kUnknownError = 201,
  kExpired = 40101,
  kBadRequest = 40001,
  kWrongCredentials = 40002,
  kWrongCode = 40003,
  kNotRegistered = 40004,
  kNotAllowed = 40005,
  kPasswordRule = 40006,
};

struct Request {
  std::string path;      // "/api/velmo/login/"
  nlohmann::json body;   // the JSON body; null when there was none
  std::string bearer;    // the token of "VELMO-Authorization: Bearer …"; empty: none
  bool english = false;  // Accept-Language asks for en-*
  Clock::time_point now;
};

struct Answer {
  int http = 200;
  nlohmann::json body;
};

struct Settings {
  int tokenLifetime = 3600;  // seconds; 0: a token is expired when issued
  int codeLifetime = 300;    // seconds, for codes and WeChat tickets
};

// A code as it was "sent": what the lab endpoint reads back.
struct SentCode {
  std::string to;       // e-mail address or phone number
  std::string purpose;  // "mail_login", "phone_login", "reset", "binding"
  std::string code;
};

struct FeedbackTicket {
  std::string account;
  bool english = false;
};

class Service {
 public:
  Service(Directory d, std::string publicUrl, Settings s);

  Answer Call(const Request& r);

  // ---- for the lab endpoint and the pages ----
  void Reset();
  Settings GetSettings();
  void SetSettings(const Settings& s);
  std::vector<SentCode> Codes();  // the last code sent to each address

  // The gateway's question: did this server issue token to account, and is it
  // still valid? reason: "ok", "expired", "unknown", "other account".
  std::string CheckGatewayToken(const std::string& account, const std::string& token, Clock::time_point now);

  // The QR page's one-time code, while the ticket is valid.
  std::optional<std::string> TicketCode(const std::string& ticket, Clock::time_point now);
  // The phone's scan: binds the code to the chosen identity and gives the
  // address the page loads in the whole window.
  std::optional<std::string> Scan(const std::string& ticket, Clock::time_point now);
  base::Status ChooseWechatIdentity(const std::string& openid);
  nlohmann::json WechatState();

  std::optional<FeedbackTicket> Feedback(const std::string& ticket);
  base::Status StoreFeedback(const std::string& ticket, nlohmann::json entry);
  nlohmann::json FeedbackEntries();
  nlohmann::json DeviceInfo(const std::string& account);

 private:
  struct Token {
    std::string account;
    Clock::time_point expiry;
  };
  struct PendingCode {
    std::string code;
    Clock::time_point expiry;
    int misses = 0;
  };
  struct WechatTicket {
    std::string redirect;
    std::string code;
    std::string openid;  // set by the scan
    Clock::time_point expiry;
  };

  Answer signIn(const Request& r);
  Answer sendCode(const Request& r, const char* field, const char* purpose);
  Answer codeSignIn(const Request& r, const char* field, const char* purpose);
  Answer thirdLogin(const Request& r);
  Answer wxxLogin(const Request& r);
  Answer bindingCheck(const Request& r);
  Answer wxBinding(const Request& r);
  Answer resetCheck(const Request& r);
  Answer resetPassword(const Request& r);
  Answer signedIn(const Request& r, Account& a);

  Answer issue(const Account& a, const Request& r);
  std::string mailOrPhone(const Account& a) const;
  void send(const std::string& purpose, const std::string& to, Clock::time_point now);
  bool takeCode(const std::string& purpose, const std::string& to, const std::string& code, Clock::time_point now);
  Account* byAccount(const std::string& name);
  Account* byMail(const std::string& mail);
  Account* byPhone(const std::string& phone);
  std::string url(const std::string& path) const { return publicUrl_ + path; }

  const Directory dir_;
  const std::string publicUrl_;
  const std::string dummyHash_;  // verified for unknown accounts, so both take as long
  const Settings startSettings_;

  std::mutex mu_;
  Settings settings_;
  std::vector<Account> accounts_;
  std::vector<WechatIdentity> wechat_;
  std::string scanOpenid_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, PendingCode> codes_;  // "<purpose>:<to>"
  std::map<std::string, SentCode> lastSent_;  // by address
  std::map<std::string, WechatTicket> tickets_;
  std::map<std::string, FeedbackTicket> feedbackTickets_;
  nlohmann::json feedback_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> deviceInfo_;
};

// "http://127.0.0.1:<port>" or "http://localhost:<port>": the page's origins.
bool IsLocalOrigin(const std::string& origin);

}  // namespace velmo::mgmt
