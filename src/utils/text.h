// Small text helpers of the login and tunnel code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::utils {

// input with every stretch from start to the nearest following end removed,
// markers included. Markers match literally; a stretch may span lines. A start
// with no end after it is left in place.
std::string RemoveBetween(std::string_view input, std::string_view start, std::string_view end);

// s with its first letter in upper case (ASCII; other bytes are kept).
std::string FirstUpper(std::string_view s);

// True when list holds an element equal to s (exact, case-sensitive).
bool InArray(std::string_view s, const std::vector<std::string>& list);

}  // namespace velmo::utils
