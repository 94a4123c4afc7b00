// Error values with fixed texts, identity kinds, wrapping and typed payloads.
//
// An Error is either "none" (default-constructed, evaluates to false) or carries a message. Fixed error
// values are Kinds: callers compare with Is(err, kErrX) instead of comparing texts. A wrapped error keeps
// its cause, and Is/As look through the whole chain.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tw::base {

// A fixed error identity. Define one per fixed error value, at namespace scope, and compare by address.
struct Kind {
  std::string_view text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A plain error with a message and no identity.
  explicit Error(std::string message);
  // The fixed error value of a kind; its message is the kind's text.
  Error(const Kind& kind);  // NOLINT(google-explicit-constructor): fixed values convert implicitly
  // An error of a kind with a message of its own (for example with detail appended).
  Error(const Kind& kind, std::string message);

  // message wraps cause: Is/As see the cause, message() is only the outer text.
  static Error Wrap(std::string message, Error cause);
  // A plain error carrying a typed payload that callers read with As<T>.
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Kind* kind = nullptr) {
    Error e(std::move(message));
    auto rep = std::make_shared<Rep>(*e.rep_);
    rep->payload = std::move(payload);
    rep->kind = kind;
    e.rep_ = std::move(rep);
    return e;
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& message() const;
  const Kind* kind() const { return rep_ ? rep_->kind : nullptr; }
  const Error* cause() const;
  const std::any* payload() const { return rep_ && rep_->payload.has_value() ? &rep_->payload : nullptr; }

 private:
  struct Cause;
  struct Rep {
    std::string message;
    const Kind* kind = nullptr;
    std::shared_ptr<const Cause> cause;
    std::any payload;
  };
  std::shared_ptr<const Rep> rep_;
};

struct Error::Cause {
  Error err;
};

inline const Error* Error::cause() const { return rep_ && rep_->cause ? &rep_->cause->err : nullptr; }

// True when err or any error it wraps is of the given kind.
bool Is(const Error& err, const Kind& kind);

// The first payload of type T in err's chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    if (const std::any* p = e->payload()) {
      if (const T* v = std::any_cast<T>(p)) return v;
    }
  }
  return nullptr;
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}      // NOLINT(google-explicit-constructor)
  Result(const Kind& kind) : v_(Error(kind)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error, or none when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tw::base
