// What the management server knows from its files: the accounts with their
// hashed passwords, the WeChat identities, and the gateways it grants.
//
//   accounts.json  {"accounts": [{account, password (hash), real_name, mail,
//                   phone, gateways: [id…], devices: [{id?, phone_model,
//                   android_version}]}], "wechat": [{openid, account}]}
//   gateways.json  {"gateways": [gateway record, …]}
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmo::mgmt {

struct Account {
  std::string account;
  std::string passwordHash;
  std::string realName;
  std::string mail;
  std::string phone;
  std::vector<int> gateways;            // ids of the gateway records granted
  std::vector<nlohmann::json> devices;  // authorised-device records; the main one has no id
};

struct WechatIdentity {
  std::string openid;
  std::string account;  // empty: not bound yet
};

struct Directory {
  std::vector<Account> accounts;
  std::vector<WechatIdentity> wechat;
  std::vector<nlohmann::json> gateways;  // every field of the gateway record
};

base::Result<Directory> LoadDirectory(const std::string& accountsFile, const std::string& gatewaysFile);

}  // namespace velmo::mgmt
