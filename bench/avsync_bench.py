#!/usr/bin/env python3
"""Audio-video offset at the native viewer, end to end through the real agent and the real tidewell-viewer.

About once a second (moved by up to 200 ms) a 1 kHz tone burst of 300 ms is played into a private
PulseAudio's null sink (the agent's sound source) through pacat. A recorder reads the sink's monitor, the
stream the agent captures, through parec with a 10 ms fragment and times each tone's onset there on
CLOCK_MONOTONIC; the moment it reads an onset, the captured Xvfb's root window turns from black to white for
300 ms, so the flash and the tone start together at the source (their measured skew is reported). The viewer
runs in local mode with its window on a second Xvfb, with --audio through SDL's dummy output, and
TW_VIEWER_AV_TRACE (tools/tidewell-viewer/av_trace.h) logs each decoded picture's mean luma and each decoded
sound packet's loudness, the audio queued ahead of it and where in the packet the tone starts. Per flash:
  video  = first decoded picture brighter than mid-grey after the paint            (decode time)
  audio  = first loud packet's decode time + queued ahead + onset in the packet      (time it is heard)
  offset = (audio - sink onset) - (video - paint)     (positive: the sound is late)
  end to end = audio - video, raw
Reports median, p95 and the extremes of these and of each path's latency.
Usage: bench/avsync_bench.py [--build build] [--seconds 30]
Needs Xvfb, pulseaudio, pacat and parec (scripts/install-deps) and a built tree.
"""
import argparse
import ctypes
import fcntl
import json
import math
import os
import queue
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session_bench import free_display, percentile, stop_all  # noqa: E402

RATE, CHUNK_MS = 48000, 10
FLASH_MS = 300
TONE_HZ, TONE_AMP = 1000, 0.5  # the viewer's trace calls a packet loud above 1/8 of full scale
SINK = "tw_null"


def start_xvfb(procs, size):
    display = free_display()
    procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", size, "-noreset", "-nolisten", "tcp"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    env = dict(os.environ, DISPLAY=display)
    for _ in range(100):
        if subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return display
        time.sleep(0.1)
    raise SystemExit(f"Xvfb {display} did not start")


def start_pulse(procs, tmp):
    """The same private server as tests/support/pulse_server.cpp: a null sink whose monitor is the default."""
    d = tempfile.mkdtemp(prefix="tw-pa-", dir="/tmp")  # short: the socket path must fit in sun_path
    for sub in ("runtime", "state"):
        os.mkdir(os.path.join(d, sub), 0o700)
    env = dict(os.environ, PULSE_SERVER=f"unix:{d}/native", HOME=d, XDG_RUNTIME_DIR=f"{d}/runtime",
               PULSE_RUNTIME_PATH=f"{d}/runtime", PULSE_STATE_PATH=f"{d}/state")
    log = open(os.path.join(tmp, "pulse.log"), "w")
    procs.append(subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                   "--system=no", "--disable-shm=yes", "--log-target=stderr",
                                   "-L", f"module-native-protocol-unix socket={d}/native auth-anonymous=1",
                                   "-L", f"module-null-sink sink_name={SINK} rate=48000"],
                                  env=env, stdout=log, stderr=log))
    for _ in range(200):
        r = subprocess.run(["pactl", "list", "short", "sinks"], env=env, capture_output=True, text=True)
        if SINK in r.stdout:
            return d, env
        time.sleep(0.05)
    raise SystemExit("pulseaudio did not answer")


class Flasher:
    """Paints the root window of a display through Xlib (ctypes: no toolkit needed)."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit(f"cannot open {display}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def paint(self, rgb):
        self.x.XSetWindowBackground(self.dpy, self.root, rgb)
        self.x.XClearWindow(self.dpy, self.root)
        self.x.XSync(self.dpy, 0)
        return time.monotonic_ns()  # CLOCK_MONOTONIC, the viewer's steady_clock

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def sleep_until(ns):
    d = (ns - time.monotonic_ns()) / 1e9
    if d > 0:
        time.sleep(d)


def play_audio(pacat, t0, events, end_ns, stop):
    """Feeds pacat 10 ms chunks in real time. A chunk is written when its last sample is due, never before:
    the tone's first sample leaves this process 0 to 10 ms after the event. It reaches the sink's monitor
    0.5 to 0.9 s later (measured, bench/README.md), which is why the flash follows the monitor, not this."""
    frames = RATE * CHUNK_MS // 1000
    silence = bytes(frames * 4)
    burst = FLASH_MS * 1_000_000
    k = 0
    while not stop.is_set():
        at = t0 + k * CHUNK_MS * 1_000_000
        if at >= end_ns:
            break
        sleep_until(at + CHUNK_MS * 1_000_000)
        chunk = silence
        hits = [e for e in events if e < at + CHUNK_MS * 1_000_000 and at < e + burst]
        if hits:
            e = hits[0]
            buf = bytearray(frames * 4)
            for i in range(frames):
                t = at + i * 1_000_000_000 // RATE
                if e <= t < e + burst:
                    v = int(TONE_AMP * 32767 * math.sin(2 * math.pi * TONE_HZ * (t - e) / 1e9))
                    struct.pack_into("<hh", buf, i * 4, v, v)
            chunk = bytes(buf)
        try:
            pacat.stdin.write(chunk)
            pacat.stdin.flush()
        except BrokenPipeError:
            break
        k += 1


class SinkRecorder:
    """Records the null sink's monitor, the very stream the agent captures, through parec with a 10 ms
    fragment, and finds each tone's onset there: the time the sound entered the server, whatever the stimulus'
    own lag. The monitor is a continuous 48 kHz stream, so sample n sits at base + n / rate; a read is never
    early, only late (scheduling), so base is the least (read time - samples so far / rate) among the reads
    near the onset. Loudness per 1 ms block with audioop (C), so the reader keeps up with real time."""

    BLOCK = RATE // 1000  # frames per 1 ms block
    LOUD = 4096  # 1/8 of full scale, the viewer trace's threshold

    def __init__(self, env):
        self.proc = subprocess.Popen(["parec", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                                      f"--device={SINK}.monitor", "--latency-msec=10"],
                                     env=env, stdout=subprocess.PIPE, bufsize=0)
        self.reads = []  # (frames so far, CLOCK_MONOTONIC ns when they had been read)
        self.onset_frames = []
        self.detected = queue.Queue()  # one item per onset, as soon as it is read
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        with warnings.catch_warnings():  # deprecated from 3.11, still in Debian 12's 3.11
            warnings.simplefilter("ignore", DeprecationWarning)
            import audioop  # noqa: PLC0415
        fd, frames, pending, quiet = self.proc.stdout.fileno(), 0, b"", 10**9
        while True:
            data = os.read(fd, 65536)
            now = time.monotonic_ns()
            if not data:
                return
            pending += data
            whole = len(pending) // (2 * self.BLOCK) * 2 * self.BLOCK
            for off in range(0, whole, 2 * self.BLOCK):
                block = pending[off:off + 2 * self.BLOCK]
                if audioop.max(block, 2) >= self.LOUD:
                    if quiet >= 100:  # a new tone only after 100 ms of silence
                        first = next(i for i in range(self.BLOCK)
                                     if abs(audioop.getsample(block, 2, i)) >= self.LOUD)
                        self.onset_frames.append(frames + off // 2 + first)
                        self.detected.put(now)
                    quiet = 0
                else:
                    quiet += 1
            frames += whole // 2
            pending = pending[whole:]
            self.reads.append((frames, now))

    def onsets_ns(self):
        out = []
        for n in self.onset_frames:
            near = [t - f * 1_000_000_000 // RATE for f, t in self.reads if abs(f - n) <= RATE]
            out.append(min(near) + n * 1_000_000_000 // RATE)
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        self.thread.join(timeout=5)


def measure(trace, paints, sink):
    """Per flash: (paint, viewer picture, sink onset, viewer decode, viewer heard) in ns, None where not seen.
    The picture is the first decoded one brighter than mid-grey after the paint; the sink onset the first tone
    onset at the monitor from 200 ms before the paint to 200 ms before the next paint; the viewer's sound the
    first loud packet decoded after that onset and before the next one (heard = decode + queued ahead + onset
    in it)."""
    video, audio = [], []
    for line in open(trace):
        f = line.split()
        if f[0] == "video":
            video.append((int(f[1]), int(f[2])))
        elif f[0] == "audio" and float(f[4]) >= 0:
            audio.append((int(f[1]), int(f[1]) + int((float(f[3]) + float(f[4])) * 1e6)))
    out = []
    for i, p in enumerate(paints):
        nxt = paints[i + 1] if i + 1 < len(paints) else p + 10**9
        v = next((ns for ns, luma in video if p <= ns < nxt and luma >= 128), None)
        s = next((ns for ns in sink if p - 200_000_000 <= ns < nxt - 200_000_000), None)
        a = None
        if s is not None:
            later = [ns for ns in sink if ns > s]
            a = next(((d, h) for d, h in audio if s <= d < (later[0] if later else s + 10**9)), None)
        out.append((p, v, s, a[0] if a else None, a[1] if a else None))
    return out


def stats(vals):
    s = sorted(vals)
    return {"n": len(s), "median": round(percentile(s, 0.5), 1), "p95": round(percentile(s, 0.95), 1),
            "min": round(s[0], 1), "max": round(s[-1], 1)} if s else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=30)
    args = ap.parse_args()
    if args.seconds < 30:
        raise SystemExit("the measurement needs at least 30 s (22 flashes after the start)")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bindir = os.path.join(root, args.build, "bin")
    tmp = tempfile.mkdtemp(prefix="tw-bench-")
    procs, pulse_dir, flasher, stop = [], None, None, threading.Event()
    try:
        captured = start_xvfb(procs, "640x360x24")
        shown = start_xvfb(procs, "640x360x24")
        pulse_dir, penv = start_pulse(procs, tmp)
        flasher = Flasher(captured)
        flasher.paint(0x000000)
        pacat = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
                                  f"--device={SINK}", "--latency-msec=10"], env=penv, stdin=subprocess.PIPE)
        fcntl.fcntl(pacat.stdin.fileno(), fcntl.F_SETPIPE_SZ, 4096)  # what waits in the pipe is late sound
        procs.append(pacat)
        recorder = SinkRecorder(penv)
        procs.append(recorder.proc)
        cfg = os.path.join(tmp, "stream-config.json")
        with open(cfg, "w") as f:
            json.dump({"display": captured}, f)
        trace = os.path.join(tmp, "av.trace")
        venv = dict(penv, DISPLAY=shown, SDL_AUDIODRIVER="dummy", TW_VIEWER_AV_TRACE=trace)
        t0 = time.monotonic_ns() + 200_000_000
        end = t0 + args.seconds * 1_000_000_000
        # The first events wait for the session to start and its first key frame. Each is moved by up to
        # 200 ms (a fixed seed) so that the events do not keep one phase against the capture's frames and the
        # sound's packets.
        rnd = random.Random(1)
        events = [t0 + s * 1_000_000_000 + rnd.randrange(200_000_000) for s in range(5, args.seconds - 1)]
        audio = threading.Thread(target=play_audio, args=(pacat, t0, events, end, stop))
        audio.start()
        viewer = subprocess.Popen([os.path.join(bindir, "tidewell-viewer"), "--agent",
                                   os.path.join(bindir, "tidewell-stream-server"), "--config", cfg, "--audio",
                                   "--seconds", str(args.seconds), "--width", "640", "--height", "360",
                                   "--fps", "30", "--kbps", "1500"],
                                  env=venv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        procs.append(viewer)
        # The flash is painted the moment the recorder reads the tone's onset off the monitor: the stimulus'
        # own lag from the schedule to the sink (measured: 0.5 to 0.9 s through pacat) then cannot put the two
        # apart at the source, and what is left (paint - sink onset, the reader's fragment) is measured.
        flashes = []
        for e in events:
            try:
                recorder.detected.get(timeout=3)
            except queue.Empty:
                continue
            paint = flasher.paint(0xFFFFFF)
            flashes.append(paint)
            sleep_until(paint + FLASH_MS * 1_000_000)
            flasher.paint(0x000000)
        audio.join()
        time.sleep(0.5)  # the last tone's tail through parec
        recorder.stop()
        report_lines = viewer.communicate(timeout=60)[0].strip().splitlines()
        rows = measure(trace, flashes, recorder.onsets_ns())
        with open(os.path.join(tmp, "events.json"), "w") as f:
            json.dump(rows, f)
        ms = lambda x, y: (x - y) / 1e6  # noqa: E731
        full = [r for r in rows if None not in r]
        result = {
            "seconds": args.seconds,
            "events": len(events),
            "flashes": len(flashes),
            "matched": len(full),
            # (viewer sound - sink onset) - (viewer picture - paint): what the system adds between the paths
            "offsetMs": stats([ms(h, s) - ms(v, p) for p, v, s, d, h in full]),
            # viewer sound - viewer picture, taken raw: equals the above plus the stimulus' own skew
            "endToEndMs": stats([ms(h, v) for p, v, s, d, h in full]),
            "stimulusSkewMs": stats([ms(s, p) for p, v, s, d, h in rows if s is not None]),  # sink onset - paint (negative: tone first)
            "videoLatencyMs": stats([ms(v, p) for p, v, s, d, h in rows if v is not None]),
            "audioLatencyMs": stats([ms(h, s) for p, v, s, d, h in full]),
            "audioDecodedLatencyMs": stats([ms(d, s) for p, v, s, d, h in full]),  # without the output queue
            "sinkOnsets": len(recorder.onset_frames),
            "loadAverage": os.getloadavg(),
            "viewer": json.loads(report_lines[-1]) if report_lines and report_lines[-1].startswith("{") else None,
        }
        print(json.dumps(result, indent=2))
    finally:
        stop.set()
        if flasher:
            flasher.close()
        stop_all(procs)
        if os.environ.get("TW_BENCH_KEEP"):
            print("kept", tmp, file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
        if pulse_dir:
            shutil.rmtree(pulse_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
