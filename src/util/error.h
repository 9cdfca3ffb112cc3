// Error values shared by every layer. Nothing in this program throws across a layer boundary: a call
// that can fail returns an Error (or a Result<T>) and the caller checks it on the next line.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

// A failure with a message, or success. A failure may carry an empty message (a server can answer
// with an empty body), so failure is its own flag rather than "message not empty".
class Error {
 public:
  Error() = default;  // success
  static Error failure(std::string message) { return Error(std::move(message)); }

  bool failed() const { return mFailed; }
  explicit operator bool() const { return mFailed; }  // true when this is a failure
  const std::string& message() const { return mMessage; }

  // A copy with "step: " put before the message; success stays success.
  Error withContext(std::string_view step) const;

 private:
  explicit Error(std::string message) : mFailed(true), mMessage(std::move(message)) {}

  bool mFailed = false;
  std::string mMessage;
};

inline Error fail(std::string message) { return Error::failure(std::move(message)); }

// A value or a failure.
template <typename T>
class Result {
 public:
  Result(T value) : mValue(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : mValue(std::move(error)) { assert(std::get<Error>(mValue).failed()); }  // NOLINT

  bool ok() const { return std::holds_alternative<T>(mValue); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(mValue); }
  const T& value() const& { return std::get<T>(mValue); }
  T&& value() && { return std::get<T>(std::move(mValue)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return std::get<Error>(mValue); }

 private:
  std::variant<T, Error> mValue;
};

}  // namespace util
