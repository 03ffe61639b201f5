// Secrets of the management server: random codes and tokens, and salted
// PBKDF2 password hashes, all from OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::mgmt {

// PBKDF2 rounds of a new hash: a sign-in costs a few tens of milliseconds.
inline constexpr int kDefaultIterations = 60000;

// A random decimal code of n digits, leading zeros kept ("042917").
std::string RandomDigits(int n);
// n random bytes as lower-case hex.
std::string RandomHex(int bytes);

// The stored form "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>"
// of a password, with a fresh 16-byte salt.
std::string HashPassword(std::string_view password, int iterations = kDefaultIterations);
// True when password matches a stored form; a malformed form never matches.
bool VerifyPassword(std::string_view password, std::string_view stored);
// Checks the shape of a stored form, so a bad accounts file fails at start.
base::Status CheckPasswordHash(std::string_view stored);

// Compares secrets in time independent of where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace velmo::mgmt
