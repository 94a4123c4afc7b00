#!/usr/bin/env python3
"""Audio-video offset at the native viewer, end to end through the real agent and the real tidewell-viewer.

Once a second the captured Xvfb's root window turns from black to white for 300 ms and, at the same scheduled
moment on the same clock, a 1 kHz tone burst of 300 ms starts in a private PulseAudio's null sink (the
agent's sound source). The viewer runs in local mode with its window on a second Xvfb, with --audio through
SDL's dummy output, and TW_VIEWER_AV_TRACE (tools/tidewell-viewer/av_trace.h) logs each decoded picture's
mean luma and each decoded sound packet's loudness, the audio queued ahead of it and where in the packet the
tone starts. Per event:
  video = first decoded picture brighter than mid-grey after the flash        (decode time)
  audio = first loud sound packet's decode time + queued ahead + onset in packet (time it is heard;
          audioDecodedLatencyMs is the decode time alone)
  offset = audio - video (positive: the sound is late)
Reports median, p95 and the extremes of the offset and of each path's latency from the stimulus.
Usage: bench/avsync_bench.py [--build build] [--seconds 30]
Needs Xvfb, pulseaudio and pacat (scripts/install-deps) and a built tree.
"""
import argparse
import ctypes
import fcntl
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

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
    the tone's first sample then leaves this process 0 to 10 ms after the event, and enters the sink after
    the pipe (shrunk to one page, about 21 ms) and pacat's own small buffer; not measured here (see bench/README.md)."""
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


def onsets(trace, events):
    """(video ns, audio ns) of each event, None where it was not seen before the next event."""
    video, audio = [], []
    for line in open(trace):
        f = line.split()
        if f[0] == "video":
            video.append((int(f[1]), int(f[2])))
        elif f[0] == "audio":
            loud_ms = float(f[4])
            heard = int(f[1]) + int(float(f[3]) * 1e6) + (int(loud_ms * 1e6) if loud_ms >= 0 else 0)
            audio.append((int(f[1]), loud_ms >= 0, heard))
    out, decoded = [], []
    for i, e in enumerate(events):
        nxt = events[i + 1] if i + 1 < len(events) else e + 10**9
        v = next((ns for ns, luma in video if e <= ns < nxt and luma >= 128), None)
        a = next(((ns, heard) for ns, loud, heard in audio if e <= ns < nxt and loud), None)
        out.append((v, a[1] if a else None))
        if a:
            decoded.append((a[0] - e) / 1e6)
    return out, decoded


def stats(vals):
    s = sorted(vals)
    return {"n": len(s), "median": round(percentile(s, 0.5), 1), "p95": round(percentile(s, 0.95), 1),
            "min": round(s[0], 1), "max": round(s[-1], 1)} if s else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=30)
    args = ap.parse_args()
    if args.seconds < 25:
        raise SystemExit("the measurement needs at least 25 s (20 events after the start)")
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
        flashes = []
        for e in events:
            sleep_until(e)
            flashes.append(flasher.paint(0xFFFFFF) - e)
            sleep_until(e + FLASH_MS * 1_000_000)
            flasher.paint(0x000000)
        audio.join()
        report_lines = viewer.communicate(timeout=60)[0].strip().splitlines()
        with open(os.path.join(tmp, "events.json"), "w") as f:
            json.dump(events, f)
        pairs, decoded = onsets(trace, events)
        off = [(a - v) / 1e6 for v, a in pairs if v and a]
        result = {
            "seconds": args.seconds,
            "events": len(events),
            "matched": len(off),
            "offsetMs": stats(off),
            "videoLatencyMs": stats([(v - e) / 1e6 for e, (v, a) in zip(events, pairs) if v]),
            "audioLatencyMs": stats([(a - e) / 1e6 for e, (v, a) in zip(events, pairs) if a]),
            "audioDecodedLatencyMs": stats(decoded),  # without the output queue
            "flashPaintMs": stats([f / 1e6 for f in flashes]),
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
