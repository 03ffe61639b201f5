/*
 * Loads the accounts and gateways files into one Directory and stops at the first problem it
 * reports, with a message naming the file. Accounts are read before the WeChat identities because
 * those are checked against the account names collected on the way. Gateway records are kept as
 * JSON after a check of their fields.
 */
#include "directory.h"

#include <fstream>
#include <set>

#include "crypto.h"

namespace velmo::mgmt {

namespace {

using nlohmann::json;

// With exceptions turned off, a syntax error gives a discarded value, which is reported like a
// document that isn't an object.
base::Result<json> readJson(const std::string& file) {
  std::ifstream in(file);
  if (!in) return base::Fail("cannot read " + file);
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(file + ": not a JSON object");
  return j;
}

// Missing required keys and values of the wrong type make the JSON library throw; the catch turns
// that into an error naming the entry, such as accounts[2]. The caller puts the file name in
// front.
base::Result<Account> account(const json& a, size_t i) {
  std::string where = "accounts[" + std::to_string(i) + "]";
  try {
    Account out;
    out.account = a.at("account").get<std::string>();
    out.passwordHash = a.at("password").get<std::string>();
    // Without a real name the account name is shown instead, so out.account must be set first.
    out.realName = a.value("real_name", out.account);
    out.mail = a.value("mail", "");
    out.phone = a.value("phone", "");
    out.gateways = a.value("gateways", std::vector<int>{});
    for (const auto& d : a.value("devices", json::array())) {
      if (!d.is_object() || !d.contains("phone_model")) return base::Fail(where + ": a device needs phone_model");
      out.devices.push_back(d);
    }
    if (out.account.empty()) return base::Fail(where + ": empty account");
    // Checked at load, so a malformed hash stops the start instead of failing at that user's
    // sign-in.
    if (auto st = CheckPasswordHash(out.passwordHash); !st) return base::Fail(where + ": " + st.error().text());
    return out;
  } catch (const std::exception& e) {
    return base::Fail(where + ": " + e.what());
  }
}

}  // namespace

base::Result<Directory> LoadDirectory(const std::string& accountsFile, const std::string& gatewaysFile) {
  auto aj = readJson(accountsFile);
  if (!aj) return base::Fail(aj.error());
  auto gj = readJson(gatewaysFile);
  if (!gj) return base::Fail(gj.error());

  Directory d;
  std::set<std::string> names;
  // A missing key becomes null here, so the array check below reports it too.
  const json& accounts = (*aj)["accounts"];
  if (!accounts.is_array()) return base::Fail(accountsFile + ": \"accounts\" must be an array");
  for (size_t i = 0; i < accounts.size(); ++i) {
    auto a = account(accounts[i], i);
    if (!a) return base::Fail(accountsFile + ": " + a.error().text());
    if (!names.insert(a->account).second) return base::Fail(accountsFile + ": account twice: " + a->account);
    d.accounts.push_back(std::move(*a));
  }
  for (const auto& w : aj->value("wechat", json::array())) {
    WechatIdentity id{w.value("openid", ""), w.value("account", "")};
    if (id.openid.empty()) return base::Fail(accountsFile + ": a WeChat identity needs an openid");
    // An identity without an account is accepted as unbound; a named one must match an account
    // exactly.
    if (!id.account.empty() && !names.count(id.account))
      return base::Fail(accountsFile + ": WeChat identity bound to an unknown account: " + id.account);
    d.wechat.push_back(std::move(id));
  }

  static const std::vector<std::string> fields{"id",      "device_name", "address", "ip",    "ip_port",
                                               "ca_path", "status",      "is_user", "use_ca"};
  const json& gateways = (*gj)["gateways"];
  if (!gateways.is_array()) return base::Fail(gatewaysFile + ": \"gateways\" must be an array");
  for (const auto& g : gateways) {
    for (const auto& f : fields)
      if (!g.contains(f)) return base::Fail(gatewaysFile + ": a gateway record lacks " + f);
    if (!g["id"].is_number_integer()) return base::Fail(gatewaysFile + ": a gateway id must be an integer");
    // The whole record is copied, so fields beyond the required ones are kept.
    d.gateways.push_back(g);
  }
  return d;
}

}  // namespace velmo::mgmt
