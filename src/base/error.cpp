/*
 * Builds and inspects errors held as one shared, read-only record, where a null pointer means no
 * error and wrapped causes form a chain.
 */
#include "base/error.h"

namespace tw::base {

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr, nullptr, {}})) {}

Error::Error(const Kind& kind) : rep_(std::make_shared<Rep>(Rep{std::string(kind.text), &kind, nullptr, {}})) {}

Error::Error(const Kind& kind, std::string message)
    : rep_(std::make_shared<Rep>(Rep{std::move(message), &kind, nullptr, {}})) {}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  // A none cause is skipped, so a chain never holds an empty link. The record is const once built,
  // hence the copy.
  if (cause) {
    auto rep = std::make_shared<Rep>(*e.rep_);
    rep->cause = std::make_shared<const Cause>(Cause{std::move(cause)});
    e.rep_ = std::move(rep);
  }
  return e;
}

const std::string& Error::message() const {
  static const std::string none;
  return rep_ ? rep_->message : none;
}

bool Is(const Error& err, const Kind& kind) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    // Kinds match by address: two with equal text stay different.
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace tw::base
