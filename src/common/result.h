// Errors as values: every operation that can fail gives an Error next to its result.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace wl {

// An error is its message text (the text the console log shows), plus an optional
// errno-style code for callers that map platform errors (0 when none applies).
struct Error {
  std::string msg;
  int code = 0;

  Error() = default;
  explicit Error(std::string m, int c = 0) : msg(std::move(m)), code(c) {}

  // The end-of-stream error. Streams give it when the peer ended cleanly.
  static Error Eof() { return Error("EOF", kEofCode); }
  // A stream that ended in the middle of something.
  static Error UnexpectedEof() { return Error("unexpected EOF", kUnexpectedEofCode); }

  bool IsEof() const { return code == kEofCode; }
  bool IsUnexpectedEof() const { return code == kUnexpectedEofCode; }
  const std::string& message() const { return msg; }

  static constexpr int kEofCode = -1000;
  static constexpr int kUnexpectedEofCode = -1001;
};

// Result<T>: either a value or an Error. Result<void> is a plain status.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }
  Error& error() { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { assert(!ok_); return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace wl
