#!/usr/bin/env python3
"""Glass to glass on loopback: a frame counter painted on Xvfb until it is decoded in Chromium, next to the floor.

One run, both paths at once against the same Xvfb (1280x720, moving test pattern behind a counter strip):
  (a) the browser path: the real tidewell-portal (development TLS), the real solvane-host serving a "webrtc"
      session (agent -> host -> WebRTC), the portal's /viewer page in Debian's headless Chromium;
  (b) the floor: the same FFmpeg capture and encode (the same agent, request and bit rate) received by
      tidewell-viewer in local-media mode and decoded as it arrives by FFmpeg's H.264 decoder (libavcodec,
      bench/floor_decoder, one picture at a time: the ffmpeg command line holds one picture back).

A painter window writes a 24-bit frame counter as black and white blocks (a second row holds the inverse, so a
torn or smeared picture is recognised and dropped) 100 times a second, and logs each counter with the
CLOCK_REALTIME time after the X server has drawn it. The page reads every decoded frame with
requestVideoFrameCallback and a canvas and takes the times on performance.timeOrigin + the callback's
clock (Date.now()'s clock, CLOCK_REALTIME, checked in the run); the floor's reader takes CLOCK_REALTIME when
the decoder hands it the picture.

Reports median and p95 of both latencies ((a) on Chromium's expectedDisplayTime, and also its presentationTime
and the frame callback's own time), the host's CPU / FFmpeg's CPU, and the page's offer to its first decoded
frame. Runs inside a network namespace of its own (as root) holding loopback and one veth pair with a
private address (the host gathers ICE candidates on non-loopback interfaces only), with no way out of the machine.

Usage: bench/glass_bench.py [--build build] [--seconds 30]
Needs Xvfb, ffplay, ffmpeg, node with tests/web/node_modules (scripts/install-deps), Chromium and a built tree
(solvane-host, tidewell-portal, tidewell-stream-server, tidewell-viewer, floor_decoder).
"""
import argparse
import ctypes
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
W, H = 1280, 720
BITS, BLOCK = 24, 40  # the counter strip: two rows of 24 blocks of 40x40 at the top left
STRIP_H = 2 * BLOCK
OWNER = "owner@example.org"

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# ---------------------------------------------------------------------------------------------------------------
# The painter (a process of its own: --paint DISPLAY LOG HZ)


def paint(display, log_path, hz):
    x = ctypes.CDLL("libX11.so.6")
    vp, ul, ui, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_int
    x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = vp, [ctypes.c_char_p]
    x.XDefaultScreen.argtypes = [vp]
    x.XRootWindow.restype, x.XRootWindow.argtypes = ul, [vp, i]
    x.XBlackPixel.restype, x.XBlackPixel.argtypes = ul, [vp, i]
    x.XWhitePixel.restype, x.XWhitePixel.argtypes = ul, [vp, i]
    x.XCreateSimpleWindow.restype = ul
    x.XCreateSimpleWindow.argtypes = [vp, ul, i, i, ui, ui, ui, ul, ul]
    x.XMapRaised.argtypes = [vp, ul]
    x.XRaiseWindow.argtypes = [vp, ul]
    x.XDefaultGC.restype, x.XDefaultGC.argtypes = vp, [vp, i]
    x.XSetForeground.argtypes = [vp, vp, ul]
    x.XFillRectangle.argtypes = [vp, ul, vp, i, i, ui, ui]
    x.XSync.argtypes = [vp, i]
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise SystemExit("painter: cannot open " + display)
    scr = x.XDefaultScreen(d)
    black, white = x.XBlackPixel(d, scr), x.XWhitePixel(d, scr)
    win = x.XCreateSimpleWindow(d, x.XRootWindow(d, scr), 0, 0, BITS * BLOCK, STRIP_H, 0, black, black)
    x.XMapRaised(d, win)
    x.XSync(d, 0)
    gc = x.XDefaultGC(d, scr)
    period = 1.0 / hz
    nxt = time.monotonic()
    n = 0
    with open(log_path, "w") as log:
        while True:
            n += 1
            for b in range(BITS):
                on = (n >> b) & 1
                x.XSetForeground(d, gc, white if on else black)
                x.XFillRectangle(d, win, gc, b * BLOCK, 0, BLOCK, BLOCK)
                x.XSetForeground(d, gc, black if on else white)
                x.XFillRectangle(d, win, gc, b * BLOCK, BLOCK, BLOCK, BLOCK)
            if n % hz == 0:
                x.XRaiseWindow(d, win)
            x.XSync(d, 0)  # drawn into Xvfb's frame buffer once the server has answered
            log.write(f"{n} {time.time():.6f}\n")
            if n % 50 == 0:
                log.flush()
            nxt += period
            delay = nxt - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                nxt = time.monotonic()


def decode_gray(buf, stride, x0=0):
    """The counter in an 8-bit luma strip, or None when a block is neither clearly one nor its inverse."""
    n = 0
    for b in range(BITS):
        cx = x0 + b * BLOCK + BLOCK // 2
        top = sum(buf[(BLOCK // 2 + dy) * stride + cx + dx] for dy in (-6, 0, 6) for dx in (-6, 0, 6)) / 9
        bottom = sum(buf[(BLOCK + BLOCK // 2 + dy) * stride + cx + dx] for dy in (-6, 0, 6) for dx in (-6, 0, 6)) / 9
        if (top > 128) == (bottom > 128) or abs(top - bottom) < 64:
            return None
        if top > 128:
            n |= 1 << b
    return n


# The page's side, put in front of the viewer's own script (Page.addScriptToEvaluateOnNewDocument): the time of
# the first offer, and for every decoded frame its counter and times on the CLOCK_REALTIME scale.
PAGE_PROBE = r"""
(() => {
  const g = window.__g2g = {offerAt: null, answerAt: null, connectedAt: null, frames: [], bad: 0, clockSkewMs: []};
  const wall = (t) => performance.timeOrigin + t;
  const jitterTarget = %s;
  const addTransceiver = RTCPeerConnection.prototype.addTransceiver;
  RTCPeerConnection.prototype.addTransceiver = function (...a) {
    const tr = addTransceiver.apply(this, a);
    if (jitterTarget !== null) tr.receiver.jitterBufferTarget = jitterTarget;
    return tr;
  };
  const createOffer = RTCPeerConnection.prototype.createOffer;
  RTCPeerConnection.prototype.createOffer = function (...a) {
    if (g.offerAt === null) {
      g.offerAt = wall(performance.now());
      g.pc = this;
      this.addEventListener('connectionstatechange', () => {
        if (this.connectionState === 'connected' && g.connectedAt === null) g.connectedAt = wall(performance.now());
      });
    }
    return createOffer.apply(this, a);
  };
  const setRemote = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function (...a) {
    if (g.answerAt === null) g.answerAt = wall(performance.now());
    return setRemote.apply(this, a);
  };
  const BITS = %d, BLOCK = %d;
  function start() {
    const v = document.getElementById('video');
    if (!v) return;
    const c = document.createElement('canvas');
    c.width = BITS * BLOCK;
    c.height = 2 * BLOCK;
    const ctx = c.getContext('2d', {willReadFrequently: true});
    const level = (d, x, y) => {
      let s = 0;
      for (const dy of [-6, 0, 6]) for (const dx of [-6, 0, 6]) s += d[((y + dy) * c.width + x + dx) * 4 + 1];
      return s / 9;
    };
    const onFrame = (now, md) => {
      const cb = wall(performance.now());
      ctx.drawImage(v, 0, 0, c.width, c.height, 0, 0, c.width, c.height);
      const d = ctx.getImageData(0, 0, c.width, c.height).data;
      let n = 0, ok = true;
      for (let b = 0; b < BITS && ok; b++) {
        const top = level(d, b * BLOCK + BLOCK / 2, BLOCK / 2), bottom = level(d, b * BLOCK + BLOCK / 2, BLOCK + BLOCK / 2);
        if ((top > 128) === (bottom > 128) || Math.abs(top - bottom) < 64) ok = false;
        else if (top > 128) n += 2 ** b;
      }
      if (ok) {
        g.frames.push({n, receive: md.receiveTime ? wall(md.receiveTime) : null, presentation: wall(md.presentationTime),
                       display: wall(md.expectedDisplayTime), callback: wall(now), read: cb,
                       w: md.width, h: md.height});
      } else {
        g.bad++;
      }
      if (g.frames.length %% 30 === 1) g.clockSkewMs.push(Date.now() - wall(performance.now()));
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
"""


def page_probe(jitter_target_ms):
    return PAGE_PROBE.replace("%s", "null" if jitter_target_ms is None else str(jitter_target_ms)) % (BITS, BLOCK)


# ---------------------------------------------------------------------------------------------------------------
# Helpers


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def thread_cpu(pid):
    """CPU seconds per thread name of a process."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / CLK_TCK
    return out


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except FileNotFoundError:
        pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def agent_and_ffmpeg(parent, limit=20.0):
    """The stream agent started by parent and the FFmpeg it started."""
    end = time.time() + limit
    while time.time() < end:
        for a in children(parent):
            if comm(a).startswith("tidewell-stream"):
                for f in children(a):
                    if comm(f) == "ffmpeg":
                        return a, f
        time.sleep(0.1)
    raise SystemExit(f"no agent with FFmpeg under process {parent}")


def free_display():
    for n in range(150, 220):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free X display")


STATS = """(async () => {
  const pc = window.__g2g.pc;
  if (!pc) return null;
  for (const s of (await pc.getStats()).values()) {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      return {frames: s.framesDecoded, jitterBufferDelay: s.jitterBufferDelay, emitted: s.jitterBufferEmittedCount,
              decode: s.totalDecodeTime, processing: s.totalProcessingDelay, assembly: s.totalAssemblyTime,
              assembled: s.framesAssembledFromMultiplePackets};
    }
  }
  return null;
})()"""


def chromium_steps(a, b):
    """Mean per-frame times inside Chromium between two getStats readings (ms)."""
    if not a or not b:
        return None
    per = lambda key, count: round((b[key] - a[key]) * 1000 / (b[count] - a[count]), 2) \
        if b.get(key) is not None and a.get(key) is not None and b[count] > a[count] else None
    return {"jitterBuffer": per("jitterBufferDelay", "emitted"), "decode": per("decode", "frames"),
            "firstPacketToDecoded": per("processing", "frames"), "assembly": per("assembly", "assembled")}


def decode_lags(ends, outs):
    lags, j = [], 0
    for o in outs:
        while j + 1 < len(ends) and ends[j + 1] <= o:
            j += 1
        if j < len(ends) and ends[j] <= o:
            lags.append((o - ends[j]) * 1000)
    return lags


def percentile(vals, p):
    s = sorted(vals)
    k = (len(s) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(s) - 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def summary(ms):
    if not ms:
        return None
    return {"frames": len(ms), "medianMs": round(percentile(ms, 0.5), 1), "p95Ms": round(percentile(ms, 0.95), 1),
            "minMs": round(min(ms), 1), "maxMs": round(max(ms), 1)}


def spki_hash(pem):
    pub = subprocess.run(["openssl", "x509", "-in", pem, "-pubkey", "-noout"], check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         capture_output=True).stdout
    dig = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True, capture_output=True).stdout
    return subprocess.run(["base64"], input=dig, check=True, capture_output=True).stdout.decode().strip()


class Browser:
    """tests/web/browser.js: one JSON command per line, one answer per line."""

    def __init__(self, url, chromium_args, limit, log_dir):
        cmd = ["node", os.path.join(ROOT, "tests/web/browser.js"), "--url", url, "--limit-seconds", str(limit)]
        for a in chromium_args:
            cmd += ["--arg", a]
        self.log = open(os.path.join(log_dir, "browser.log"), "w")
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.next = 1
        first = json.loads(self.p.stdout.readline() or "{}")
        if not first.get("ready"):
            raise SystemExit(f"browser did not start (see {self.log.name}, kept with --keep)")

    def call(self, **cmd):
        cmd["id"] = self.next
        self.next += 1
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit(f"browser ended (see {self.log.name})")
            a = json.loads(line)
            if a.get("id") == cmd["id"]:
                if "error" in a:
                    raise RuntimeError(a["error"])
                return a.get("value")

    def eval(self, expr):
        return self.call(eval=expr)

    def close(self):
        try:
            self.p.stdin.close()
            self.p.wait(timeout=15)
        except Exception:
            self.p.kill()


class FloorReader(threading.Thread):
    """FFmpeg's H.264 decoder (bench/floor_decoder) on tidewell-viewer's live stream: each picture's strip and
    the time it came out of the decoder.

    The stream passes through here on its way to the decoder, so the arrival of each picture's end (the
    delimiter the viewer writes after its last packet) is timed too."""

    AUD = b"\0\0\0\1\x09\xf0"

    def __init__(self, fifo, decoder):
        super().__init__(daemon=True)
        self.stride, self.rows, self.fifo = BITS * BLOCK, STRIP_H, fifo
        self.size = 8 + self.stride * self.rows
        self.p = subprocess.Popen([decoder, str(self.stride), str(self.rows)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, bufsize=0)
        self.frames, self.bad, self.ends, self.outs = [], 0, [], []

    def forward(self):
        tail = b""
        with open(self.fifo, "rb", buffering=0) as f:
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                t = time.time()
                self.p.stdin.write(chunk)
                seen = tail + chunk
                self.ends += [t] * seen.count(self.AUD)
                tail = seen[-(len(self.AUD) - 1):]
        self.p.stdin.close()

    def run(self):
        threading.Thread(target=self.forward, daemon=True).start()
        fd = self.p.stdout.fileno()
        while True:
            buf = bytearray()
            while len(buf) < self.size:
                chunk = os.read(fd, self.size - len(buf))
                if not chunk:
                    return
                buf += chunk
            t = struct.unpack("<Q", buf[:8])[0] / 1e9
            self.outs.append(t)
            n = decode_gray(memoryview(buf)[8:], self.stride)
            if n is None:
                self.bad += 1
            else:
                self.frames.append((n, t))


def enter_loopback_namespace(argv):
    if os.environ.get("TW_G2G_NETNS") == "1":
        # The host gathers on the addresses of interfaces other than loopback: one veth end with a private
        # address, its peer end in this namespace too, and no route anywhere else. Packets between two local
        # addresses never leave the kernel's loopback path.
        for cmd in (["link", "set", "lo", "up"], ["link", "add", "twg0", "type", "veth", "peer", "name", "twg1"],
                    ["addr", "add", "10.77.0.1/24", "dev", "twg0"], ["link", "set", "twg0", "up"],
                    ["link", "set", "twg1", "up"]):
            subprocess.run(["ip"] + cmd, check=True)
        return
    if os.geteuid() != 0:
        raise SystemExit("run as root (the benchmark makes a private network namespace), or pass --no-netns")
    os.environ["TW_G2G_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable] + argv)


# ---------------------------------------------------------------------------------------------------------------


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--paint":
        return paint(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=30, help="measured time after the first decoded frame")
    ap.add_argument("--paint-hz", type=int, default=100)
    ap.add_argument("--jitter-target-ms", type=int, default=None,
                    help="set the page's receiver jitterBufferTarget (an experiment; the viewer page sets none)")
    ap.add_argument("--no-netns", action="store_true", help="stay in this network namespace")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, paint log)")
    args = ap.parse_args()
    if not args.no_netns:
        enter_loopback_namespace([os.path.abspath(__file__)] + sys.argv[1:])
    bindir = os.path.join(ROOT, args.build, "bin")
    for b in ("solvane-host", "tidewell-portal", "tidewell-stream-server", "tidewell-viewer", "floor_decoder"):
        if not os.access(os.path.join(bindir, b), os.X_OK):
            raise SystemExit(f"build {b} first")
    tmp = tempfile.mkdtemp(prefix="tw-g2g-")
    procs, browser = [], None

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
        time.sleep(1.0)
        paint_log = os.path.join(tmp, "paint.log")
        start([sys.executable, os.path.abspath(__file__), "--paint", display, paint_log, str(args.paint_hz)], env=env)
        cfg = os.path.join(tmp, "stream-config.json")
        with open(cfg, "w") as f:
            json.dump({"display": display}, f)

        # The account service, the host enrolled through the agent's own sign-in (approved by the portal).
        portal_log = open(os.path.join(tmp, "portal.log"), "w+")
        portal = start([os.path.join(bindir, "tidewell-portal"), "--listen", "127.0.0.1:0", "--dev-tls",
                        os.path.join(tmp, "tls"), "--db", os.path.join(tmp, "portal.db"), "--add-account", OWNER,
                        "--sign-in-link", OWNER, "--auto-approve", OWNER], stdout=portal_log, stderr=subprocess.STDOUT)
        origin = ca = link = None
        end = time.time() + 15
        while time.time() < end and not (origin and ca and link):
            time.sleep(0.1)
            portal_log.seek(0)
            for line in portal_log.read().splitlines():
                if line.startswith("tidewell-portal listening on "):
                    origin = line.split()[-1]
                elif line.startswith("Development CA: "):
                    ca = line[len("Development CA: "):].split(" ")[0]
                elif line.startswith("Sign-in link: "):
                    link = line[len("Sign-in link: "):]
        if not (origin and ca and link) or portal.poll() is not None:
            raise SystemExit("portal did not start: see " + portal_log.name)
        env["SSL_CERT_FILE"] = ca
        state = os.path.join(tmp, "host-identity.json")
        subprocess.run([os.path.join(bindir, "tidewell-stream-server"), "--account-login", "--account-url", origin,
                        "--account-state", state, "--account-name", "Bench desk"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "login.log"), "w"), timeout=60)
        host_log = open(os.path.join(tmp, "host.log"), "w")
        host = start([os.path.join(bindir, "solvane-host"), "--account-state", state, "--worker",
                      os.path.join(bindir, "tidewell-stream-server"), "--config", cfg], env=env,
                     stdout=host_log, stderr=subprocess.STDOUT)

        # The page: signed in by the link, the probe put in front of every document, then /viewer. The portal
        # approves the browser's enrollment itself, so the page goes on to offer at once.
        spki = spki_hash(os.path.join(tmp, "tls", "server.pem"))
        browser = Browser(link, [f"--ignore-certificate-errors-spki-list={spki}"], args.seconds + 120, tmp)
        # The link opens the sign-in page; a click on its button signs in.
        browser.call(wait="document.getElementById('sign-in') !== null", ms=15000)
        x, y = browser.eval("(() => { const r = document.getElementById('sign-in').getBoundingClientRect(); "
                            "return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        browser.call(input="mouse.click", args=[x, y])
        # The owner's home page links the enrolled computer to the viewer (the identity file is sealed).
        browser.call(wait="document.querySelector('a.button') !== null", ms=15000)
        viewer_path = browser.eval("document.querySelector('a.button').getAttribute('href')")
        browser.call(cdp="Page.enable")
        browser.call(cdp="Page.addScriptToEvaluateOnNewDocument", params={"source": page_probe(args.jitter_target_ms)})
        browser.call(goto=origin + viewer_path)

        # The floor, started beside it: the same agent and request as the page's (1280x720, 30 fps, its rate).
        kbps = min(4000, max(500, round(W * H * 30 * 0.09 / 1000)))
        fifo = os.path.join(tmp, "floor.h264.fifo")
        os.mkfifo(fifo)
        reader = FloorReader(fifo, os.path.join(bindir, "floor_decoder"))
        procs.append(reader.p)
        viewer = start([os.path.join(bindir, "tidewell-viewer"), "--agent", os.path.join(bindir, "tidewell-stream-server"),
                        "--config", cfg, "--seconds", str(args.seconds + 30), "--out", os.path.join(tmp, "floor.h264"),
                        "--live", fifo, "--width", str(W), "--height", str(H), "--fps", "30", "--kbps", str(kbps)],
                       env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "viewer.log"), "w"))
        reader.start()

        end = time.time() + 45
        while time.time() < end:
            s = browser.eval("JSON.stringify({phase: window.tidewellViewer && window.tidewellViewer.phase, "
                             "frames: window.__g2g.frames.length})")
            s = json.loads(s)
            if s["frames"] > 0:
                break
            time.sleep(0.05)
        else:
            state = browser.eval("JSON.stringify(window.tidewellViewer)")
            raise SystemExit(f"no frame decoded in the page: {state}; see {tmp}")
        host_agent, host_ffmpeg = agent_and_ffmpeg(host.pid)
        floor_agent, floor_ffmpeg = agent_and_ffmpeg(viewer.pid)
        time.sleep(2.0)
        pids = {"host": host.pid, "hostAgent": host_agent, "hostFfmpeg": host_ffmpeg, "floorAgent": floor_agent,
                "floorFfmpeg": floor_ffmpeg}
        c0 = {k: cpu_seconds(p) for k, p in pids.items()}
        th0 = thread_cpu(host.pid)
        st0 = browser.eval(STATS)
        t0 = time.time()
        time.sleep(args.seconds)
        c1 = {k: cpu_seconds(p) for k, p in pids.items()}
        th1 = thread_cpu(host.pid)
        st1 = browser.eval(STATS)
        t1 = time.time()
        page = json.loads(browser.eval("JSON.stringify({offerAt: __g2g.offerAt, answerAt: __g2g.answerAt, "
                                       "connectedAt: __g2g.connectedAt, frames: __g2g.frames, bad: __g2g.bad, "
                                       "skew: __g2g.clockSkewMs, response: window.tidewellViewer.response})"))

        painted = {}
        with open(paint_log) as f:
            for line in f:
                p = line.split()
                if len(p) == 2:
                    painted[int(p[0])] = float(p[1])

        def window(frames):
            return [f for f in frames if t0 <= f[1] <= t1 and f[0] in painted]

        a = window([(f["n"], f["display"] / 1000, f) for f in page["frames"]])
        b = window(list(reader.frames))
        lat_a = [(t - painted[n]) * 1000 for n, t, _ in a]
        lat_b = [(t - painted[n]) * 1000 for n, t in b]
        # Where the page's time goes: painted -> last packet received -> handed to the compositor -> on glass.
        recv = [(f["receive"] / 1000 - painted[n]) * 1000 for n, _, f in a if f["receive"]]
        pres = [(f["presentation"] / 1000 - painted[n]) * 1000 for n, _, f in a]
        # The frame callback itself: the page's script holds the picture (an upper bound of the time on glass
        # in that rendering step). With a zero playout delay Chromium's expectedDisplayTime is no display time:
        # from run to run it lands well before or well after the callback.
        cbk = [(f["callback"] / 1000 - painted[n]) * 1000 for n, _, f in a]
        first = page["frames"][0]
        cpu = {k: round(c1[k] - c0[k], 2) for k in c0}
        result = {
            "seconds": round(t1 - t0, 1),
            "paintHz": args.paint_hz,
            "size": [page["response"].get("width"), page["response"].get("height")] if page["response"] else None,
            "browser": summary(lat_a),
            "browserLastPacketReceived": summary(recv),
            "browserPresented": summary(pres),
            "browserCallback": summary(cbk),
            "browserUnreadableFrames": page["bad"],
            "chromiumPerFrameMs": chromium_steps(st0, st1),
            "floor": summary(lat_b),
            "floorUnreadableFrames": reader.bad,
            # Each decoded picture against the last picture end that reached the decoder before it.
            "floorDecode": summary(decode_lags(reader.ends, reader.outs)),
            "browserOverFloorMedian": round(percentile(lat_a, 0.5) / percentile(lat_b, 0.5), 3) if lat_a and lat_b else None,
            "browserCallbackOverFloorMedian": round(percentile(cbk, 0.5) / percentile(lat_b, 0.5), 3) if cbk and lat_b else None,
            "offerToFirstFrameMs": round(first["display"] - page["offerAt"], 1) if page["offerAt"] else None,
            # Its steps: the answer applied (signalling through the portal), ICE and DTLS connected, the
            # first picture decoded (stream request, the agent's start, FFmpeg's first key frame).
            "offerToAnswerMs": round(page["answerAt"] - page["offerAt"], 1) if page["answerAt"] else None,
            "answerToConnectedMs": round(page["connectedAt"] - page["answerAt"], 1) if page["connectedAt"] else None,
            "connectedToFirstFrameMs": round(first["display"] - page["connectedAt"], 1) if page["connectedAt"] else None,
            "pageClockSkewMs": page["skew"][-5:],
            "cpuSeconds": cpu,
            "hostOverFfmpeg": round(cpu["host"] / cpu["hostFfmpeg"], 4) if cpu["hostFfmpeg"] else None,
            "hostThreads": dict(sorted(((k, round(v - th0.get(k, 0), 2)) for k, v in th1.items()
                                        if v - th0.get(k, 0) > 0), key=lambda kv: -kv[1])),
            "jitterBufferTargetMs": args.jitter_target_ms,
            "hostAndAgentOverFfmpeg": round((cpu["host"] + cpu["hostAgent"]) / cpu["hostFfmpeg"], 4)
            if cpu["hostFfmpeg"] else None,
        }
        print(json.dumps(result, indent=2))
    finally:
        if browser:
            browser.close()
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if args.keep:
            print("kept " + tmp, file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
