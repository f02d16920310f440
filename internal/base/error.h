// Errors as values, returned beside results; the program uses no exceptions
// for expected failures. An Error is either empty (no error) or carries a
// message that may be shown to the customer unchanged. Copies share one
// representation, so a fixed error value (such as the agent's
// "not connected") can be recognised by identity with Is(). Text() gives an
// error code's text as the program shows it: always UTF-8.
//
// Thread rules: an Error is immutable and may be copied across threads.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <string>
#include <system_error>
#include <utility>

namespace base {

// An error code's text for people and the log, in UTF-8 on every system.
std::string Text(const std::error_code& ec);

// An exception's text; a system error's own part in UTF-8 as by Text.
inline std::string Text(const std::exception& x) {
  std::string what = x.what();
  auto* se = dynamic_cast<const std::system_error*>(&x);
  if (!se) return what;
  std::string raw = se->code().message();
  if (what.size() < raw.size() || what.compare(what.size() - raw.size(), raw.size(), raw) != 0) return what;
  what.resize(what.size() - raw.size());
  return what + Text(se->code());
}

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : rep_(std::make_shared<const std::string>(std::move(message))) {}

  // An error from the operating system or Asio, or none when ec is clear.
  static Error From(const std::error_code& ec) { return ec ? Error(Text(ec)) : Error(); }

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

// A value or an error, the way Go returns (T, error). The value exists only
// when there is no error, so types without a default (sockets) fit too.
template <class T>
struct Result {
  union {
    T value;
  };
  Error err;

  Result() requires std::is_default_constructible_v<T> : value() {}
  Result(T v) : value(std::move(v)) {}      // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}    // NOLINT
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : err(o.err) {
    if (!err) std::construct_at(&value, std::move(o.value));
  }
  Result(const Result& o) requires std::is_copy_constructible_v<T> : err(o.err) {
    if (!err) std::construct_at(&value, o.value);
  }
  Result& operator=(Result o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      this->~Result();
      std::construct_at(this, std::move(o));
    }
    return *this;
  }
  ~Result() {
    if (!err) std::destroy_at(&value);
  }
  explicit operator bool() const { return !err; }
};

}  // namespace base
