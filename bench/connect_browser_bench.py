#!/usr/bin/env python3
"""Connect to the first picture in the browser viewer: an enrolled browser and a new one.

The real tidewell-portal (development TLS, no auto-approval of browsers), the host enrolled through the
agent's own sign-in, the real solvane-host serving "webrtc" sessions from a private Xvfb showing a moving test
pattern, and Debian's headless Chromium (tests/web/browser.js) signed in as the owner. Each repetition starts
on the owner's page "/" and clicks the computer's Connect link with a real click; a probe put in front of
every document (the pages are not changed) records the click, the appearance of the page's Approve button
and the click on it (new browsers only: the owner's one-click approval, clicked by the script as soon as it
shows), and the first decoded picture (requestVideoFrameCallback on the page's video), all on the
browser's Date.now(). A new browser first loses its enrollment (the page's IndexedDB database is deleted).
The figure is Connect -> first picture, less the time the Approve button waited for its click.

Repetitions alternate new and enrolled; after each, the page's Disconnect ends the session and the script
waits for the host's "session-closed", then a random 2-4 s, so that Connect falls anywhere in the host's 2 s
inbox rounds. Runs in a network namespace of its own (as root) like bench/glass_bench.py. Prints one JSON
object.

Usage: bench/connect_browser_bench.py [--build build] [--reps 10] [--keep]
Needs Xvfb, ffplay, node with tests/web/node_modules (scripts/install-deps), Chromium and a built tree
(solvane-host, tidewell-portal, tidewell-stream-server).
"""
import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import glass_bench as g  # noqa: E402  (its browser harness, namespace, display and certificate helpers)

OWNER = "owner@example.org"

# The page probe, shared with lan_connect_bench.cpp.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "connect_probe.js")) as f:
    PROBE = f.read()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_portal(bindir, tmp, port, extra, log_name):
    log = open(os.path.join(tmp, log_name), "w+")
    p = subprocess.Popen([os.path.join(bindir, "tidewell-portal"), "--listen", f"127.0.0.1:{port}", "--dev-tls",
                          os.path.join(tmp, "tls"), "--db", os.path.join(tmp, "portal.db")] + extra,
                         stdout=log, stderr=subprocess.STDOUT)
    found = {}
    end = time.time() + 15
    while time.time() < end and len(found) < 3:
        time.sleep(0.1)
        log.seek(0)
        for line in log.read().splitlines():
            for key, prefix in (("origin", "tidewell-portal listening on "), ("ca", "Development CA: "),
                                ("link", "Sign-in link: ")):
                if line.startswith(prefix):
                    found[key] = line[len(prefix):].split(" ")[0]
    if len(found) < 3 or p.poll() is not None:
        raise SystemExit("portal did not start: see " + log.name)
    return p, found


def count_in(path, text):
    with open(path) as f:
        return f.read().count(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--reps", type=int, default=10, help="repetitions of each kind")
    ap.add_argument("--no-netns", action="store_true", help="stay in this network namespace")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs)")
    args = ap.parse_args()
    if not args.no_netns:
        g.enter_loopback_namespace([os.path.abspath(__file__)] + sys.argv[1:])
    bindir = os.path.join(g.ROOT, args.build, "bin")
    for b in ("solvane-host", "tidewell-portal", "tidewell-stream-server"):
        if not os.access(os.path.join(bindir, b), os.X_OK):
            raise SystemExit(f"build {b} first")
    tmp = tempfile.mkdtemp(prefix="tw-connect-browser-")
    procs, browser = [], None

    def start(cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        procs.append(p)
        return p

    try:
        display = g.free_display()
        start(["Xvfb", display, "-screen", "0", f"{g.W}x{g.H}x24", "-noreset", "-nolisten", "tcp"],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy")
        for _ in range(100):
            if subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        start(["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", f"testsrc2=size={g.W}x{g.H}:rate=30", "-noborder",
               "-left", "0", "-top", "0", "-x", str(g.W), "-y", str(g.H), "-an"], env=env,
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cfg = os.path.join(tmp, "stream-config.json")
        with open(cfg, "w") as f:
            json.dump({"display": display}, f)

        # The host is enrolled while the portal approves by itself; the portal then runs on without that,
        # on the same port and database, so that every browser needs the owner's click.
        port = free_port()
        first, found = start_portal(bindir, tmp, port, ["--add-account", OWNER, "--sign-in-link", OWNER,
                                                        "--auto-approve", OWNER], "portal-enroll.log")
        env["SSL_CERT_FILE"] = found["ca"]
        state = os.path.join(tmp, "host-identity.json")
        subprocess.run([os.path.join(bindir, "tidewell-stream-server"), "--account-login", "--account-url",
                        found["origin"], "--account-state", state, "--account-name", "Bench desk"], env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "login.log"), "w"),
                       timeout=60)
        first.terminate()
        first.wait(timeout=15)
        portal, found = start_portal(bindir, tmp, port, ["--sign-in-link", OWNER], "portal.log")
        procs.append(portal)
        origin = found["origin"]
        host_log = os.path.join(tmp, "host.log")
        start([os.path.join(bindir, "solvane-host"), "--account-state", state, "--worker",
               os.path.join(bindir, "tidewell-stream-server"), "--config", cfg], env=env,
              stdout=open(host_log, "w"), stderr=subprocess.STDOUT)

        spki = g.spki_hash(os.path.join(tmp, "tls", "server.pem"))
        browser = g.Browser(found["link"], [f"--ignore-certificate-errors-spki-list={spki}"],
                            60 + args.reps * 2 * 40, tmp)
        browser.call(cdp="Page.enable")
        browser.call(cdp="Page.addScriptToEvaluateOnNewDocument", params={"source": PROBE})

        def click(selector):
            at = browser.eval("(() => { const e = document.querySelector(" + json.dumps(selector) + "); "
                              "const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
            browser.call(input="mouse.click", args=at)

        results = {"enrolled": [], "new": [], "newOwnerWaitMs": []}
        served = 0
        for rep in range(2 * args.reps):
            kind = "new" if rep % 2 == 0 else "enrolled"
            browser.call(goto=origin + "/")
            browser.call(wait="document.querySelector('a.button') !== null", ms=15000)
            if kind == "new":
                browser.eval("new Promise((r) => { const d = indexedDB.deleteDatabase('tidewell-viewer'); "
                             "d.onsuccess = d.onerror = d.onblocked = () => r(true); })")
            click("a.button")
            if kind == "new":
                browser.call(wait="document.getElementById('approve') !== null", ms=20000)
                click("#approve")
            browser.call(wait="window.__connect && window.__connect.firstFrameAt > 0", ms=30000)
            p = browser.eval("window.__connect")
            if not p["connectAt"]:
                raise SystemExit("the click on Connect was not recorded")
            owner_wait = p["approveClickAt"] - p["approveShownAt"] if kind == "new" else 0
            results[kind].append(p["firstFrameAt"] - p["connectAt"] - owner_wait)
            if kind == "new":
                results["newOwnerWaitMs"].append(owner_wait)
            browser.eval("document.getElementById('disconnect').click(), true")
            served += 1
            end = time.time() + 20
            while count_in(host_log, "session-closed") < served:
                if time.time() > end:
                    raise SystemExit(f"the host did not end session {served}: see {host_log}")
                time.sleep(0.05)
            time.sleep(random.uniform(2.0, 4.0))

        def summary(vals):
            s = sorted(vals)
            return {"n": len(s), "medianMs": round(statistics.median(s)), "minMs": round(s[0]), "maxMs": round(s[-1]),
                    "p90Ms": round(s[min(len(s) - 1, int(0.9 * len(s)))]), "all": [round(v) for v in vals]}

        print(json.dumps({"enrolledConnectToFirstPicture": summary(results["enrolled"]),
                          "newConnectToFirstPictureLessOwnerClick": summary(results["new"]),
                          "ownerClickWaitMs": summary(results["newOwnerWaitMs"]), "logs": tmp if args.keep else None},
                         indent=1))
    finally:
        if browser:
            browser.close()
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
