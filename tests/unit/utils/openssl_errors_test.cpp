// OpenSSL's error queue as text: every queued error in order, the queue
// drained, and the caller's words when nothing is queued.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "utils/openssl_errors.h"

namespace velmo::utils {
namespace {

// Two entries on the queue, as a failing call leaves them.
void failTwice() {
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_raise(ERR_LIB_PEM, 0);
}

TEST(OpenSslErrors, EmptyQueue) {
  ERR_clear_error();
  EXPECT_EQ(OpenSslErrors(), "");
  EXPECT_EQ(OpenSslErrors("unknown error"), "unknown error");
  EXPECT_EQ(OpenSslFailure("pkcs12"), "pkcs12");
}

TEST(OpenSslErrors, TakesEveryErrorInOrderAndDrainsTheQueue) {
  ERR_clear_error();
  failTwice();
  const std::string text = OpenSslErrors("unknown error");
  const auto sep = text.find("; ");
  ASSERT_NE(sep, std::string::npos) << text;
  EXPECT_NE(text.find("unsupported", 0), std::string::npos) << text;
  EXPECT_LT(text.find("unsupported"), sep) << text;
  EXPECT_EQ(ERR_peek_error(), 0UL);
  EXPECT_EQ(OpenSslErrors(), "");

  failTwice();
  const std::string failure = OpenSslFailure("random source");
  EXPECT_EQ(failure.rfind("random source: error:", 0), 0U) << failure;
  EXPECT_EQ(failure.substr(std::string("random source: ").size()), text);
}

}  // namespace
}  // namespace velmo::utils
