// Error values: a message, an optional cause and an optional identity.
//
// A default-constructed Error means success; any other Error is a failure and
// converts to true, so call sites read `if (auto err = Step(); err) {...}`.
// Wrapping renders the way the agent's fixed texts do:
//   Wrap(cause, "get data failed")  ->  "get data failed: <cause text>"
// Named errors (ErrServerReject, ErrorTimeout, ...) are identities a caller
// can test with Is(), never by parsing the text. Copies are cheap (shared).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"

namespace orvxia {

// The identity of a named error; compare by address.
struct ErrorId {
  const char* name;
};

struct ErrorRep;

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, Error cause = Error(), const ErrorId* id = nullptr);

  // A named error whose text is `text` (defaults to the identity's name).
  static Error Named(const ErrorId& id, std::string text = {}) {
    return Error(text.empty() ? std::string(id.name) : std::move(text), Error(), &id);
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; "<nil>" for success.
  const std::string& text() const;
  // The attached cause (a success Error when there is none).
  const Error& cause() const;
  // True when this error or any error in its cause chain has the identity.
  bool Is(const ErrorId& id) const;

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

struct ErrorRep {
  std::string text;
  Error cause;
  const ErrorId* id;
};

inline Error::Error(std::string text, Error cause, const ErrorId* id)
    : rep_(std::make_shared<ErrorRep>(ErrorRep{std::move(text), std::move(cause), id})) {}

inline const std::string& Error::text() const {
  static const std::string nil = "<nil>";
  return rep_ ? rep_->text : nil;
}

inline const Error& Error::cause() const {
  static const Error none;
  return rep_ ? rep_->cause : none;
}

inline bool Error::Is(const ErrorId& id) const {
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_->id == &id) return true;
  }
  return false;
}

inline std::string ToText(const Error& e) { return e.text(); }

// "msg: cause" with the cause attached.
inline Error Wrap(const Error& cause, std::string_view msg) {
  return Error(std::string(msg) + ": " + cause.text(), cause);
}

namespace detail {
inline const Error* FirstError() { return nullptr; }
template <class A, class... Rest>
const Error* FirstError(const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<A, Error>) {
    if (a) return &a;
  }
  return FirstError(rest...);
}
}  // namespace detail

// Formats like Sprintf; when the format holds "%w", the first failing Error
// argument stays attached as the cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  Error cause;
  if (fmt.find("%w") != std::string_view::npos) {
    if (const Error* e = detail::FirstError(args...)) cause = *e;
  }
  return Error(Sprintf(fmt, args...), cause);
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace orvxia
