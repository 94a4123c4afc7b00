// The browser viewer: the page "/viewer?host=ID", its script and style, and the owner's one-click approval
// of the browser's own enrollment ("POST /viewer/approve").
//
// The page enrols the browser as a viewer device through the ordinary enrollment API (its Ed25519 key never
// leaves the browser), then connects to the host over the broker and WebRTC; all of that is the script's
// work against the JSON API. What the server adds is the page itself and the approval: a signed-in owner
// may approve, from this page, the pending viewer-only flow whose flow id the page holds (the id is known
// only to the key that started the flow). Approval checks Host and Origin, the sign-in cookie and a CSRF
// token bound to it, exactly like the other pages' forms.
//
// Thread-safe as far as Store and Enrollment are: handlers run on the server's threads.
#pragma once

#include <string>

#include "portal/enrollment.h"
#include "portal/pages.h"
#include "portal/service.h"
#include "portal/store.h"

namespace tw::portal {

class ViewerPages {
 public:
  ViewerPages(Store& store, Enrollment& enrollment, const Settings& settings, Clock clock)
      : store_(store), enrollment_(enrollment), settings_(settings), clock_(std::move(clock)) {}

  // Whether path is one of the viewer's routes.
  static bool Serves(const std::string& method, const std::string& path);
  PageResponse Handle(const PageRequest& req);

  // The CSRF token of a sign-in session for the viewer's approval (its own derivation, so that it is
  // worthless for the other pages' forms and theirs for this one).
  static std::string CsrfOf(const std::string& session_token);

 private:
  PageResponse page(const PageRequest& req, const std::string& email, const std::string& csrf);
  PageResponse approve(const PageRequest& req, const std::string& email, const std::string& token);

  Store& store_;
  Enrollment& enrollment_;
  const Settings& settings_;
  Clock clock_;
};

}  // namespace tw::portal
