// OpenSSL's error queue as text, for the messages of every TLS, DTLS and
// certificate call that fails.
#pragma once

#include <string>
#include <string_view>

namespace velmo::utils {

// Takes every error waiting on this thread's OpenSSL queue and returns their
// texts, oldest first, joined by "; "; none when the queue holds nothing.
// The queue is empty afterwards.
std::string OpenSslErrors(std::string_view none = "");

// "what: <the queue's errors>", or what alone when the queue holds nothing.
std::string OpenSslFailure(std::string_view what);

}  // namespace velmo::utils
