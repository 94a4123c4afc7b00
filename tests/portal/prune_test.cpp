// Pruning: a flood of unauthenticated enrollment starts leaves nothing behind once it has expired, and no
// row that is still needed (a live session, an undecided flow, a nonce inside its window) is ever removed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "portal/enrollment.h"
#include "portal/input.h"
#include "portal/presence.h"
#include "portal/prune.h"
#include "portal/store.h"
#include "portal/store_backends.h"
#include "portal/waits.h"

namespace tw::portal {
namespace {

// The store takes its times in seconds, while the clocks handed to Presence, Enrollment and Pruner
// give milliseconds, which is why those lambdas return kNow * 1000.
constexpr int64_t kNow = 1'800'000'000;  // seconds

// Builds the body of an enrollment start: a compact JWS over the device's name, roles and nonce,
// next to the public key that verifies it. The kid in the header is the SHA-256 of that same key
// in hex, so both must come from one seed.
std::string startProof(const std::string& seed, const std::string& nonce) {
  const std::string pub = *base::ed25519::PublicKey(seed);
  const std::string header =
      nlohmann::json{{"alg", "EdDSA"}, {"kid", base::Sha256Hex(pub)}, {"typ", std::string(kStartType)}}.dump();
  const std::string payload =
      nlohmann::json{{"host", true}, {"name", "Desk"}, {"nonce", nonce}, {"viewer", false}}.dump();
  // The signature covers these exact encoded bytes, so the same string is signed and sent;
  // encoding the parts a second time would risk a mismatch.
  const std::string input = base::Base64RawURLEncode(header) + "." + base::Base64RawURLEncode(payload);
  return nlohmann::json{{"jws", input + "." + base::Base64RawURLEncode(*base::ed25519::Sign(seed, input))},
                        {"public_key", base::Base64RawURLEncode(pub)}}
      .dump();
}

// Uses EXPECT and not ASSERT because a gtest ASSERT can only stand in a function that returns
// void. A failed count is recorded and the caller goes on with a default RowCounts.
RowCounts counts(Store& store) {
  auto n = store.CountRows();
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : RowCounts{};
}

// What an account in use keeps at any time: a web session, an unused sign-in link, a live session with its
// signals, a route, a flow waiting for its owner.
void liveRows(Store& store, int64_t now) {
  // These calls return something that tests true on failure, so ASSERT_FALSE reads as "no error".
  // A failing ASSERT leaves only this helper, not the test that called it.
  ASSERT_FALSE(store.PutWebSession("web", "me@example.org", now + 3600));
  ASSERT_FALSE(store.PutSignInToken("link", "me@example.org", now + 600));
  ASSERT_FALSE(store.CreateSession({"live", "host", "viewer", "webrtc", "browser", "approved", now + 30}));
  ASSERT_TRUE(*store.AppendSignal("live", "viewer", 1, "offer", false, now));
  ASSERT_FALSE(store.SetRoute("host", true, now + 60));
}

using Prune = BackendTest;
TW_STORE_BACKENDS(Prune);

TEST_P(Prune, AFloodOfStartsIsGoneOnceExpired) {
  auto store = Open();
  ASSERT_TRUE(store);
  // This clock never moves. Time passes only through the argument given to Prune, so the test
  // needs no waiting.
  int64_t nowMs = kNow * 1000;
  Settings settings;
  settings.origin = "https://portal.example";
  Waits waiters;
  Presence presence{*store, [&] { return nowMs; }};
  Enrollment enrollment(
      *store, settings, [&] { return nowMs; }, waiters, presence);
  // All later counts are compared with this one, so the test does not depend on the database being
  // empty when opened.
  const RowCounts baseline = counts(*store);

  const std::string seed(32, 's');
  constexpr int kStarts = 10'000;
  for (int i = 0; i < kStarts; ++i) {
    std::string nonce(32, '\0');
    // Writes i into the first four bytes, lowest byte first, so no two starts share a nonce: i =
    // 258 gives 2, 1, 0, 0 and 28 zero bytes after them.
    for (int b = 0; b < 4; ++b) nonce[b] = static_cast<char>(i >> (8 * b));
    Reply r = enrollment.Start(startProof(seed, base::Base64RawURLEncode(nonce)));
    ASSERT_EQ(r.status, 200) << i << ": " << r.body.dump();
  }
  RowCounts flooded = counts(*store);
  // One accepted start costs one flow row and one nonce row.
  EXPECT_EQ(flooded.flows, baseline.flows + kStarts);
  EXPECT_EQ(flooded.nonces, baseline.nonces + kStarts);

  // While the flows can still be approved, and their nonces could still be replayed, nothing goes.
  ASSERT_TRUE(store->Prune(kNow + Enrollment::kFlowSeconds - 1).ok());
  // That prune ran one second before the flows expire. The whole struct is compared, so a row lost
  // from another table would show as well.
  EXPECT_EQ(counts(*store), flooded);

  // Past expiry, retention and the nonce window (the clock is the store's argument, not a wait).
  auto pruned = store->Prune(kNow + Enrollment::kFlowSeconds + std::max(kRetentionSeconds, kNonceWindowSeconds) + 1);
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  // Prune reports the rows it removed per table; the report and the remaining counts are checked
  // separately, since either could be wrong alone.
  EXPECT_EQ(pruned->flows, kStarts);
  EXPECT_EQ(pruned->nonces, kStarts);
  EXPECT_EQ(counts(*store), baseline);
}

// Each case puts one row of interest into a database of its own, prunes at kNow and looks at that
// row's table. The cases come mostly in pairs one second apart, to pin down the exact cutoff.
TEST_P(Prune, KeepsWhatIsStillNeeded) {
  struct Case {
    const char* what;
    std::function<void(Store&)> make;  // the row, as of kNow
    // A pointer to member, so one loop can read whichever count the case is about.
    int64_t RowCounts::*table;
    bool kept;
  };
  // The returned lambda captures by copy because it runs after this call has ended. Every session
  // gets a signal while still pending, so the same set-up serves the cases on sessions and those
  // on signals.
  auto session = [](const char* state, int64_t expires, bool closes) {
    return [=](Store& s) {
      ASSERT_FALSE(s.CreateSession({"s", "host", "viewer", "webrtc", "", "pending", kNow + 30}));
      ASSERT_TRUE(*s.AppendSignal("s", "viewer", 1, "offer", closes, kNow));
      ASSERT_TRUE(*s.Transition("s", "pending", state, expires, kNow)) << state;
    };
  };
  auto flowOf = [](const char* state, int64_t expires) {
    return [=](Store& s) {
      Flow f;
      f.flow_id = "f";
      f.user_code = "BCDFGHJK";
      f.public_key = "key";
      f.name = "Desk";
      f.host = true;
      f.expires = expires;
      f.state = state;
      ASSERT_FALSE(s.CreateFlow(f, kNow - 10'000));
    };
  };
  // The cutoff itself is already out: a flow with expires = kNow - kRetentionSeconds goes, one
  // second later stays. Web sessions, links and routes have no retention, so expires = kNow goes
  // at once. State does not save a row: an approved session whose lease ran out long ago goes too.
  const Case cases[] = {
      {"a pending flow", flowOf("pending", kNow + 1), &RowCounts::flows, true},
      {"a flow expired within the retention", flowOf("pending", kNow - kRetentionSeconds + 1), &RowCounts::flows, true},
      {"a flow expired before the retention", flowOf("pending", kNow - kRetentionSeconds), &RowCounts::flows, false},
      {"a completed flow long expired", flowOf("done", kNow - kRetentionSeconds), &RowCounts::flows, false},
      {"a nonce inside its window", [](Store& s) { ASSERT_FALSE(s.UseNonce("n", kNow - kNonceWindowSeconds + 1)); },
       &RowCounts::nonces, true},
      {"a nonce past its window", [](Store& s) { ASSERT_FALSE(s.UseNonce("n", kNow - kNonceWindowSeconds)); },
       &RowCounts::nonces, false},
      {"a live session", session("approved", kNow + 1, false), &RowCounts::sessions, true},
      {"a live session's signals", session("approved", kNow + 1, false), &RowCounts::signals, true},
      {"a session ended within the retention", session("closed", kNow - kRetentionSeconds + 1, false),
       &RowCounts::sessions, true},
      {"a session ended before the retention", session("closed", kNow - kRetentionSeconds, false), &RowCounts::sessions,
       false},
      {"the signals of a session ended before the retention", session("closed", kNow - kRetentionSeconds, false),
       &RowCounts::signals, false},
      {"a lease that ran out before the retention", session("approved", kNow - kRetentionSeconds, false),
       &RowCounts::sessions, false},
      {"a web session", [](Store& s) { ASSERT_FALSE(s.PutWebSession("w", "me@example.org", kNow + 1)); },
       &RowCounts::web_sessions, true},
      {"an expired web session", [](Store& s) { ASSERT_FALSE(s.PutWebSession("w", "me@example.org", kNow)); },
       &RowCounts::web_sessions, false},
      {"an unused sign-in link", [](Store& s) { ASSERT_FALSE(s.PutSignInToken("t", "me@example.org", kNow + 1)); },
       &RowCounts::sign_in_tokens, true},
      {"an expired sign-in link", [](Store& s) { ASSERT_FALSE(s.PutSignInToken("t", "me@example.org", kNow)); },
       &RowCounts::sign_in_tokens, false},
      {"a route", [](Store& s) { ASSERT_FALSE(s.SetRoute("h", true, kNow + 1)); }, &RowCounts::routes, true},
      {"an expired route", [](Store& s) { ASSERT_FALSE(s.SetRoute("h", true, kNow)); }, &RowCounts::routes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = Open(NewDatabase());
    ASSERT_TRUE(store);
    c.make(*store);
    // An ASSERT that fails inside make leaves only the lambda, so this line stops a case whose row
    // was never written from passing as "pruned".
    ASSERT_EQ(counts(*store).*c.table, 1);
    auto pruned = store->Prune(kNow);
    ASSERT_TRUE(pruned.ok()) << pruned.error().message();
    EXPECT_EQ(counts(*store).*c.table, c.kept ? 1 : 0);
    // The mirror of the line before: a kept row counts 1 in the table and 0 in the report, a
    // removed one 0 and 1.
    EXPECT_EQ((*pruned).*c.table, c.kept ? 0 : 1);
  }
  // A used sign-in link is gone at once, and the rows of an account in use all stay.
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->PutSignInToken("used", "me@example.org", kNow + 600));
  ASSERT_TRUE(store->TakeSignInToken("used", kNow)->has_value());
  liveRows(*store, kNow);
  const RowCounts before = counts(*store);
  ASSERT_TRUE(store->Prune(kNow).ok());
  EXPECT_EQ(counts(*store), before);
  // Only the link from liveRows is left. The used one had gone before this count was taken, by the
  // take itself and not by Prune.
  EXPECT_EQ(before.sign_in_tokens, 1);
}

TEST(Prune, ThePortalsDriverPrunesByItself) {
  auto store = OpenSQLiteStore("").value();
  ASSERT_FALSE(store->PutWebSession("old", "me@example.org", kNow));
  ASSERT_FALSE(store->UseNonce("old", kNow - kNonceWindowSeconds));
  liveRows(*store, kNow);
  // The expected end state is today's counts less the two rows that are due. It has to be worked
  // out before the Pruner exists, which could otherwise remove them first.
  const RowCounts live = [&] {
    RowCounts n = counts(*store);
    n.web_sessions -= 1;
    n.nonces -= 1;
    return n;
  }();
  // Declared after the store it works on, so it is destroyed first.
  Pruner pruner(
      *store, [] { return kNow * 1000; }, std::chrono::milliseconds(20));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends as soon as the counts match; the 20 seconds are only a ceiling for a slow machine, and
  // the check below then shows the difference.
  while (!(counts(*store) == live) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(counts(*store), live);
}

}  // namespace
}  // namespace tw::portal
