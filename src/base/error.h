// Errors as values: the system's own text, an optional wrapped cause and
// whether trying again can help.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace velmo::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, bool retryable = false) : text_(std::move(text)), retryable_(retryable) {}

  // "prefix" + cause's text, keeping the cause inspectable (the "%w" of the
  // system's error formats).
  static Error Wrap(std::string prefix, Error cause) {
    Error e(prefix + cause.text_, cause.retryable_);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  bool retryable() const { return retryable_; }

 private:
  std::string text_;
  bool retryable_ = false;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, bool retryable = false) {
  return std::unexpected<Error>(Error(std::move(text), retryable));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace velmo::base
