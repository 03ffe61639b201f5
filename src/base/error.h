// Errors as values: the system's own text, an optional wrapped cause,
// whether trying again can help and, for a failed system call, its errno.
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
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // A system call's failure: callers decide on the code, never on the text.
  static Error System(std::string text, int code) {
    Error e(std::move(text));
    e.code_ = code;
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  bool retryable() const { return retryable_; }
  int code() const { return code_; }  // the errno of System (or its wrapped cause); 0 otherwise

 private:
  std::string text_;
  bool retryable_ = false;
  int code_ = 0;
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
