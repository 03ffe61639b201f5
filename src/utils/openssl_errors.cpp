/*
 * Drains the calling thread's OpenSSL error queue into message text, so old errors do not show up
 * in a later failure's message.
 */
#include "utils/openssl_errors.h"

#include <openssl/err.h>

namespace velmo::utils {

std::string OpenSslErrors(std::string_view none) {
  std::string text;
  // ERR_get_error removes the entry it returns; 0 means empty.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(none) : text;
}

std::string OpenSslFailure(std::string_view what) {
  std::string errors = OpenSslErrors();
  if (errors.empty()) return std::string(what);
  std::string text(what);
  text += ": ";
  text += errors;
  return text;
}

}  // namespace velmo::utils
