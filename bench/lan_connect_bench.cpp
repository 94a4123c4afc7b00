// Connect -> first decoded picture in Debian's Chromium without test switches, on the private LAN of the
// browser suite (tests/support/lan_rig.h: the portal with --dev-tls and solvane-host with the real agent on
// a private Xvfb in this program's own namespace, Chromium in a second one, a veth pair between them).
// The owner signs in by the link's button and approves the host on /verify with real clicks; then each
// repetition starts on "/" and clicks the computer's Connect. A probe put in front of every document (the
// pages are not changed) records, on the browser's Date.now(), the click, the appearance of the page's
// Approve button and the click on it (new browsers only: the owner's click, made as soon as it shows and
// taken off the figure), and the first decoded picture (requestVideoFrameCallback on the page's video).
// A new browser first loses its enrollment (the page's IndexedDB database is deleted). Repetitions
// alternate new and enrolled; after each, the page's Disconnect ends the session, and the next Connect
// comes 2-4 s (random) after the host's "session-closed", anywhere in the host's 2 s inbox rounds.
//
// Usage (as root): build/bin/lan_connect_bench [--reps N]   (10 of each by default); prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/lan_rig.h"
#include "support/loopback_network.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tw::test::CdpBrowser;
using tw::test::LanRig;

int fail(const std::string& what) {
  std::cerr << "lan_connect_bench: " << what << "\n";
  return 1;
}

json summary(std::vector<double> all) {
  std::vector<double> s = all;
  std::sort(s.begin(), s.end());
  const size_t n = s.size();
  double median = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  json values = json::array();
  for (double v : all) values.push_back(static_cast<long>(v));
  return {{"n", n},
          {"medianMs", static_cast<long>(median)},
          {"minMs", static_cast<long>(s.front())},
          {"maxMs", static_cast<long>(s.back())},
          {"all", values}};
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      return fail("usage: lan_connect_bench [--reps N]");
    }
  }
  // Before any thread: a network namespace of this program's own, which the LAN joins to another.
  if (tw::base::Error e = tw::test::EnterLoopbackNetwork()) return fail("no network namespace: " + e.message());
  auto lan = tw::test::LanNetwork::Create();
  if (!lan.ok()) return fail("no private LAN: " + lan.error().message());
  tw::test::TempDir dir;
  auto rig = LanRig::Start(std::move(*lan), dir.path());
  if (!rig.ok()) return fail(rig.error().message());
  LanRig& r = **rig;
  auto started = r.StartBrowser("profile");
  if (!started.ok()) return fail(started.error().message());
  CdpBrowser& b = **started;
  if (tw::base::Error e = r.SignIn(b)) return fail(e.message());
  if (tw::base::Error e = r.EnrollHost(b, "Bench desk")) return fail(e.message());
  if (tw::base::Error e = r.StartHost()) return fail(e.message());
  // The page probe, shared with connect_browser_bench.py.
  std::ifstream probeFile(std::string(TW_SOURCE_DIR) + "/bench/connect_probe.js");
  const std::string probe((std::istreambuf_iterator<char>(probeFile)), std::istreambuf_iterator<char>());
  if (probe.empty()) return fail("no bench/connect_probe.js");
  if (tw::base::Error e = b.AddScriptOnNewDocument(probe)) return fail(e.message());

  std::vector<double> enrolled, fresh, ownerWait;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause(2000, 4000);
  for (int rep = 0; rep < 2 * reps; ++rep) {
    const bool isNew = rep % 2 == 0;
    if (tw::base::Error e = b.Navigate(r.portal().Origin() + "/")) return fail(e.message());
    if (tw::base::Error e = r.WaitPage(b, "document.querySelector('a.button') !== null", 20s)) return fail(e.message());
    if (isNew) {
      auto gone = b.Eval(
          "new Promise((r) => { const d = indexedDB.deleteDatabase('tidewell-viewer'); "
          "d.onsuccess = d.onerror = d.onblocked = () => r(true); })");
      if (!gone.ok()) return fail(gone.error().message());
    }
    if (tw::base::Error e = b.ClickOn("a.button")) return fail(e.message());
    if (isNew) {
      if (tw::base::Error e = r.WaitPage(b, "document.getElementById('approve') !== null", 30s))
        return fail(e.message());
      if (tw::base::Error e = b.ClickOn("#approve")) return fail(e.message());
    }
    if (tw::base::Error e = r.WaitPage(b, "window.__connect && window.__connect.firstFrameAt > 0", 30s)) {
      return fail(e.message());
    }
    auto p = b.Eval("window.__connect");
    if (!p.ok() || !p->is_object() || (*p)["connectAt"].get<double>() == 0)
      return fail("the Connect click was not seen");
    const double waited = isNew ? (*p)["approveClickAt"].get<double>() - (*p)["approveShownAt"].get<double>() : 0;
    const double ms = (*p)["firstFrameAt"].get<double>() - (*p)["connectAt"].get<double>() - waited;
    (isNew ? fresh : enrolled).push_back(ms);
    if (isNew) ownerWait.push_back(waited);
    std::cerr << (isNew ? "new " : "enrolled ") << static_cast<long>(ms) << " ms\n";

    if (tw::base::Error e = r.WaitPage(b, "!document.getElementById('disconnect').disabled", 10s))
      return fail(e.message());
    if (tw::base::Error e = b.ClickOn("#disconnect")) return fail(e.message());
    if (!r.host()->WaitStderr("Account host: session-closed\n", static_cast<size_t>(rep + 1), 20s)) {
      return fail("the host did not end session " + std::to_string(rep + 1) + ": " + r.host()->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
  }
  std::cout << json{{"enrolledConnectToFirstPicture", summary(enrolled)},
                    {"newConnectToFirstPictureLessOwnerClick", summary(fresh)},
                    {"ownerClickWaitMs", summary(ownerWait)}}
                   .dump(1)
            << "\n";
  return 0;
}
