// The public IP information: the answer of the service named by
// VELMO_IPINFO_URL, here a file server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env_settings.h"
#include "control/hostinfo.h"
#include "unit/auth/scripted_gateway.h"

namespace {

// The "/html" row answers 200 with a body that is not JSON, so its failure comes from the content
// and not from the status.
TEST(HostInfo, PublicIPInfo) {
  velmo::testing::HttpFileServer service;
  service.Serve("/json", "200 OK", R"({"ip":"198.51.100.7","city":"Hangzhou","region":"Zhejiang"})");
  service.Serve("/html", "200 OK", "<html></html>");
  struct Row {
    std::string url;
    bool wantInfo;
  } rows[] = {
      {service.Url("/json"), true},
      {service.Url("/html"), false},
      {"http://127.0.0.1:9/json", false},  // nothing listens
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    setenv("VELMO_IPINFO_URL", row.url.c_str(), 1);
    // Loaded again for each row, since changing the variable alone does not renew settings already
    // read.
    velmo::base::LoadEnv();
    auto info = velmo::control::getPublicIPInfo();
    ASSERT_EQ(info.has_value(), row.wantInfo);
    if (info) {
      EXPECT_EQ(info->City, "Hangzhou");
      EXPECT_EQ(info->Region, "Zhejiang");
    } else {
      EXPECT_EQ(info.error().text(), "错误");
    }
  }
  // The file server ends with this test, so its address must not stay behind in the process-wide
  // settings.
  setenv("VELMO_IPINFO_URL", "http://127.0.0.1:9/json", 1);
  velmo::base::LoadEnv();
}

}  // namespace
