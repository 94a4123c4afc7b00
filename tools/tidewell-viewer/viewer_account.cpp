/*
 * Settles which account identity the viewer runs with and turns the host a person typed into a
 * device id. readyIdentity reads the state file and returns an enrolled identity straight away;
 * otherwise, given a portal, it passes the work to enrollIdentity. The state file is the memory
 * between runs: an identity in it with an empty credential is an enrollment not yet finished.
 * resolveHost is a separate step that takes such an identity and looks the host up in the
 * account's list.
 */
#include "viewer_account.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "base/paths.h"
#include "session_end.h"

namespace tw::viewer {

using namespace std::chrono_literals;

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of UTF-8 names can be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Gives "desk" (id1), "lab" (id2) for two hosts and an empty string for none, so resolveHost words
// the case without hosts separately.
std::string listed(const std::vector<const account::Host*>& hosts) {
  std::string out;
  for (const account::Host* h : hosts) {
    if (!out.empty()) out += ", ";
    out += "\"" + h->name + "\" (" + h->id + ")";
  }
  return out;
}

// msg, then the cause's text (with what the transport said of an unreachable portal); the cause stays
// reachable for Is and As.
base::Error because(const std::string& msg, const base::Error& cause) {
  return base::Error::Wrap(msg + ": " + errorWords(cause), cause);
}

}  // namespace

// Checks the form only. A host name can have this form too, so resolveHost searches the list
// before it relies on this.
bool deviceIdForm(const std::string& text) {
  return text.size() == 43 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

base::Result<std::string> defaultViewerState() {
  auto dir = base::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir + "/tidewell/viewer.json";
}

base::Result<account::Identity> enrollIdentity(const account::Client& client, const std::string& state,
                                               const std::string& name, const base::Ctx& stop) {
  auto id = account::Load(state);
  if (!id.ok()) {
    // Only a missing file leads to a new key; after any other read error, saving one could
    // overwrite an existing identity.
    if (!base::Is(id.error(), account::kErrNotExist)) return because("cannot read " + state, id.error());
    id = account::NewIdentity(client.Origin());
    if (!id.ok()) return id.error();
    if (base::Error err = account::Save(state, *id)) return because("cannot save " + state, err);
  }
  if (id->origin != client.Origin()) {
    return base::Error(state + " belongs to the account service " + id->origin + ", not " + client.Origin());
  }
  if (!id->credential.empty()) return base::Error("this viewer is already enrolled");

  // One deadline covers both Begin and the wait: if Begin takes one minute, nine are left for the
  // approval.
  auto ctx = base::WithTimeout(stop, 10min);
  auto pending = client.Begin(ctx, *id, name, /*viewer=*/true, /*host=*/false);
  if (!pending.ok()) return because("cannot start the enrollment", pending.error());
  std::cerr << "tidewell-viewer: this computer is not yet a viewer of an account at " << client.Origin()
            << ". To allow it, open " << pending->url << " and confirm the code " << pending->user_code
            << " there; waiting for the approval (at most 10 minutes).\n";
  if (base::Error err = client.AwaitEnrollment(ctx, *id, *pending)) {
    if (!base::Is(err, account::kErrEnrollmentWait)) return because("enrollment refused", err);
    // A signal and the timeout both arrive here as kErrEnrollmentWait, so the caller's stop is
    // asked, not ctx, to tell them apart.
    return base::Error(stop->Cancelled() ? "the enrollment was stopped by a signal" : "the enrollment timed out");
  }
  if (base::Error err = account::Save(state, *id)) return because("cannot save " + state, err);
  std::cerr << "tidewell-viewer: enrolled as a viewer of " << id->email << " (identity in " << state << ")\n";
  return *id;
}

base::Result<account::Identity> readyIdentity(const std::string& state, const std::string& portal,
                                              const std::string& name, bool development, const base::Ctx& stop) {
  auto id = account::Load(state);
  // A missing file passes this check with id still holding an error, so every later use of the
  // identity must test id.ok() first.
  if (!id.ok() && !base::Is(id.error(), account::kErrNotExist)) {
    return because("cannot read the viewer identity " + state, id.error());
  }
  if (portal.empty()) {
    if (!id.ok()) {
      return base::Error("no viewer identity in " + state +
                         " yet: give --portal with the account service's address to enroll this computer");
    }
    if (id->credential.empty()) {
      return base::Error("the enrollment of " + state + " was never finished: give --portal " + id->origin +
                         " to finish it");
    }
    return *id;
  }
  auto client = account::Client::New(portal, development);
  if (!client.ok()) return client.error();
  if (id.ok() && id->origin != client->Origin()) {
    return base::Error(state + " belongs to the account service " + id->origin + ", not " + client->Origin() +
                       " (give --account-state another file for a second service)");
  }
  // What remains is no file or an unfinished enrollment; enrollIdentity loads the state again and
  // tells the two apart.
  if (id.ok() && !id->credential.empty()) return *id;
  return enrollIdentity(*client, state, name, stop);
}

base::Result<std::string> resolveHost(const base::Ctx& ctx, const account::Client& client, const account::Identity& id,
                                      const std::string& host, std::string* name) {
  if (host.empty()) return base::Error("no host named");
  // Set before any lookup, so the returns that find no listed name leave the text as typed.
  if (name) *name = host;
  auto status = client.Status(ctx, id);
  if (!status.ok()) {
    if (deviceIdForm(host)) return host;
    return because("cannot read the account's hosts", status.error());
  }
  // These point into status->hosts and are valid only while status lives and its list is
  // unchanged.
  std::vector<const account::Host*> all, exact, folded;
  for (const account::Host& h : status->hosts) {
    if (h.id == host) {
      if (name && !h.name.empty()) *name = h.name;
      return h.id;
    }
    all.push_back(&h);
    if (h.name == host) exact.push_back(&h);
    if (lower(h.name) == lower(host)) folded.push_back(&h);
  }
  // With hosts "Desk" and "desk", typing "desk" finds one exact match and takes it, though folded
  // holds both; "DESK" has no exact match, so the two in folded make it ambiguous.
  const std::vector<const account::Host*>& named = exact.empty() ? folded : exact;
  if (named.size() == 1) {
    if (name) *name = named.front()->name;
    return named.front()->id;
  }
  if (named.size() > 1) {
    return base::Error("several hosts of " + status->email + " are named \"" + host + "\": " + listed(named) +
                       "; give the device id of one");
  }
  if (deviceIdForm(host)) return host;
  if (all.empty()) return base::Error("no host named \"" + host + "\": the account " + status->email + " has no hosts");
  return base::Error("no host named \"" + host + "\" in the account " + status->email + "; its hosts: " + listed(all));
}

}  // namespace tw::viewer
