// Errors as values, returned beside results; the program uses no exceptions
// for expected failures. An Error is either empty (no error) or carries a
// message that may be shown to the customer unchanged. Copies share one
// representation, so a fixed error value (such as the agent's
// "not connected") can be recognised by identity with Is().
//
// Thread rules: an Error is immutable and may be copied across threads.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : rep_(std::make_shared<const std::string>(std::move(message))) {}

  // An error from the operating system or Asio, or none when ec is clear.
  static Error From(const std::error_code& ec) { return ec ? Error(ec.message()) : Error(); }

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& message() const {
    static const std::string none;
    return rep_ ? *rep_ : none;
  }
  // True when both are the same error value (not merely the same text).
  bool Is(const Error& other) const { return rep_ && rep_ == other.rep_; }

 private:
  std::shared_ptr<const std::string> rep_;
};

// A value or an error, the way Go returns (T, error).
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  explicit operator bool() const { return !err; }
};

}  // namespace base
