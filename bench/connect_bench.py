#!/usr/bin/env python3
"""Time to the first picture: the native viewer through the account service next to the local (SSH-style) path.

One run, both paths against the same private Xvfb (1280x720, a moving test pattern), alternating:

  native: the real tidewell-portal (--dev-tls, --auto-approve), the host enrolled with the agent's own
          sign-in, the real solvane-host, and `tidewell-viewer --account-state ... --host ID` (ICE, pinned DTLS,
          the reliable message channel, the agent's media over its own ICE route);
  local:  `tidewell-viewer` in local mode, running the agent over its standard streams as an SSH client would.

Each repetition times the viewer from its start to its first whole key picture (the viewer's report field
"firstKeyFrameMs", taken when the RTP marker closes an access unit that holds an IDR slice with nothing lost),
and then decodes the recording's first picture with ffprobe, which must be a key frame. Native repetitions
also time the steps on the way from the viewer's and the host's progress lines. Prints one JSON object.

Usage: bench/connect_bench.py [--build build] [--reps 10]
Needs Xvfb, ffplay, ffprobe and a built tree (solvane-host, tidewell-portal, tidewell-stream-server,
tidewell-viewer).
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OWNER = "bench@example.org"
W, H = 1280, 720


def free_display():
    for n in range(230, 290):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free X display")


def percentile(vals, p):
    s = sorted(vals)
    if not s:
        return None
    k = (len(s) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def summary(vals):
    return {"n": len(vals), "median": round(statistics.median(vals), 1) if vals else None,
            "p90": round(percentile(vals, 90), 1) if vals else None,
            "min": round(min(vals), 1) if vals else None, "max": round(max(vals), 1) if vals else None}


class Lines:
    """Reads a stream line by line on a thread, keeping each line with its arrival time (monotonic)."""

    def __init__(self, stream, log=None):
        self.lines, self.log = [], log
        self.cv = threading.Condition()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for line in stream:
            now = time.monotonic()
            if self.log:
                self.log.write(line)
                self.log.flush()
            with self.cv:
                self.lines.append((now, line.rstrip("\n")))
                self.cv.notify_all()

    def wait_for(self, text, after=0.0, limit=60.0):
        end = time.monotonic() + limit
        with self.cv:
            while True:
                for t, l in self.lines:
                    if t >= after and text in l:
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)


def first_frame_is_key(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v", "-read_intervals", "%+#1",
                        "-show_entries", "frame=key_frame,pict_type,width,height", "-of", "json", path],
                       capture_output=True, text=True, timeout=30)
    try:
        frames = json.loads(r.stdout).get("frames", [])
    except ValueError:
        return False
    return bool(frames) and frames[0].get("key_frame") == 1 and frames[0].get("width") == W


def run_viewer(cmd, env, limit):
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err, out = Lines(p.stderr), Lines(p.stdout)
    try:
        p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    out.thread.join(5)
    err.thread.join(5)
    report = {}
    for _, line in out.lines:
        try:
            report = json.loads(line)
        except ValueError:
            pass
    return start, p.returncode, report, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--reps", type=int, default=10, help="repetitions of each path")
    ap.add_argument("--seconds", type=int, default=2, help="how long each viewer receives after its start-up")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, recordings)")
    ap.add_argument("--hold", type=float, default=0, help="seconds to wait with the host ready before the first "
                    "repetition (to attach a profiler or strace)")
    args = ap.parse_args()
    bindir = os.path.join(ROOT, args.build, "bin")
    for b in ("solvane-host", "tidewell-portal", "tidewell-stream-server", "tidewell-viewer"):
        if not os.access(os.path.join(bindir, b), os.X_OK):
            raise SystemExit(f"build {b} first")
    tmp = tempfile.mkdtemp(prefix="tw-connect-")
    procs = []

    def start(cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        procs.append(p)
        return p

    try:
        display = free_display()
        start(["Xvfb", display, "-screen", "0", f"{W}x{H}x24", "-noreset", "-nolisten", "tcp"],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy")
        for _ in range(100):
            if subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        start(["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=30", "-noborder",
               "-left", "0", "-top", "0", "-x", str(W), "-y", str(H), "-an"], env=env,
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cfg = os.path.join(tmp, "stream-config.json")
        with open(cfg, "w") as f:
            json.dump({"display": display}, f)

        portal_log = open(os.path.join(tmp, "portal.log"), "w+")
        db = os.path.join(tmp, "portal.db")
        portal = start([os.path.join(bindir, "tidewell-portal"), "--listen", "127.0.0.1:0", "--dev-tls",
                        os.path.join(tmp, "tls"), "--db", db, "--auto-approve", OWNER],
                       stdout=portal_log, stderr=subprocess.STDOUT)
        origin = ca = None
        end = time.time() + 15
        while time.time() < end and not (origin and ca):
            time.sleep(0.1)
            portal_log.seek(0)
            for line in portal_log.read().splitlines():
                if line.startswith("tidewell-portal listening on "):
                    origin = line.split()[-1]
                elif line.startswith("Development CA: "):
                    ca = line[len("Development CA: "):].split(" ")[0]
        if not (origin and ca) or portal.poll() is not None:
            raise SystemExit("portal did not start: see " + portal_log.name)
        env["SSL_CERT_FILE"] = ca
        host_state = os.path.join(tmp, "host.json")
        viewer_state = os.path.join(tmp, "viewer.json")
        subprocess.run([os.path.join(bindir, "tidewell-stream-server"), "--account-login", "--account-url", origin,
                        "--account-state", host_state, "--account-name", "Bench desk"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "login.log"), "w"), timeout=60)
        subprocess.run([os.path.join(bindir, "tidewell-viewer"), "--enroll", origin, "--account-state", viewer_state,
                        "--name", "Bench viewer"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(tmp, "enroll.log"), "w"), timeout=60)
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
            host_id = c.execute("SELECT device_id FROM devices WHERE name = 'Bench desk'").fetchone()[0]

        host = start([os.path.join(bindir, "solvane-host"), "--account-state", host_state, "--worker",
                      os.path.join(bindir, "tidewell-stream-server"), "--config", cfg], env=env,
                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        host_lines = Lines(host.stderr, open(os.path.join(tmp, "host.log"), "w"))
        if host_lines.wait_for("Account host: ready", limit=20) is None:
            raise SystemExit("the host did not get ready: see " + os.path.join(tmp, "host.log"))

        time.sleep(args.hold)
        common = ["--seconds", str(args.seconds), "--width", str(W), "--height", str(H), "--fps", "30",
                  "--kbps", "2500"]
        results = {"native": [], "local": []}
        steps = {"open": [], "host_picked_up": [], "connected": [], "media_route": [], "first_key": []}
        without_wait = []  # native, less the time the session waited in the host's inbox
        undecodable = {"native": 0, "local": 0}
        failures = []
        rng = random.Random(7)
        for rep in range(args.reps):
            order = ["native", "local"] if rep % 2 == 0 else ["local", "native"]
            for path in order:
                out = os.path.join(tmp, f"{path}-{rep}.h264")
                if path == "native":
                    # The host polls its inbox every 2 s; a viewer arrives at any point of that cycle.
                    time.sleep(rng.uniform(0.0, 2.0))
                    cmd = [os.path.join(bindir, "tidewell-viewer"), "--account-state", viewer_state, "--host",
                           host_id, "--ice-loopback", "--out", out] + common
                else:
                    cmd = [os.path.join(bindir, "tidewell-viewer"), "--agent",
                           os.path.join(bindir, "tidewell-stream-server"), "--config", cfg, "--out", out] + common
                t0, code, report, err = run_viewer(cmd, env, 90)
                ms = report.get("firstKeyFrameMs")
                if code != 0 or ms is None:
                    failures.append({"path": path, "rep": rep, "exit": code, "report": report,
                                     "stderr": [l for _, l in err.lines][-5:]})
                    continue
                if not first_frame_is_key(out):
                    undecodable[path] += 1
                    continue
                results[path].append(ms)
                if path == "native":
                    # The report's origin is the viewer's own start, a little after t0; the steps are taken
                    # from t0 on the same clock and scaled only by that offset.
                    picked = host_lines.wait_for("Account host: connecting", after=t0, limit=1)
                    marks = {k: err.wait_for(text, limit=0.1) for k, text in
                             (("open", "session opened"), ("connected", "connected to the host"),
                              ("media_route", "media route up"))}
                    if all(marks.values()) and picked:
                        steps["open"].append((marks["open"] - t0) * 1000)
                        steps["host_picked_up"].append((picked - marks["open"]) * 1000)
                        steps["connected"].append((marks["connected"] - picked) * 1000)
                        steps["media_route"].append((marks["media_route"] - marks["connected"]) * 1000)
                        steps["first_key"].append(ms - (marks["media_route"] - t0) * 1000)
                        without_wait.append(ms - (picked - marks["open"]) * 1000)
                    if host_lines.wait_for("Account host: session-closed", after=t0, limit=20) is None:
                        failures.append({"path": path, "rep": rep, "host": "no session-closed"})

        nat, loc = summary(results["native"]), summary(results["local"])
        out = {"reps": args.reps, "firstKeyFrameMs": {"native": nat, "local": loc},
               "ratio": {"median": round(nat["median"] / loc["median"], 2) if nat["n"] and loc["n"] else None,
                         "p90": round(nat["p90"] / loc["p90"], 2) if nat["n"] and loc["n"] else None},
               "nativeSteps": {k: summary(v) for k, v in steps.items()},
               "nativeLessHostWait": summary(without_wait),
               "nativeLessHostWaitRatio": round(statistics.median(without_wait) / loc["median"], 2)
               if without_wait and loc["n"] else None,
               "undecodableFirstFrame": undecodable, "failures": failures,
               "samples": {k: [round(x, 1) for x in v] for k, v in results.items()}}
        if args.keep:
            out["dir"] = tmp
        print(json.dumps(out, indent=1))
        return 0 if not failures and nat["n"] and loc["n"] else 1
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if not args.keep:
            subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    sys.exit(main())
