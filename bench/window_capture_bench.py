#!/usr/bin/env python3
"""The window capture worker against FFmpeg's x11grab of the same area, in one run.

A private Xvfb shows a 1280x720 application window with moving content (ffplay playing testsrc2). The
script then runs, one after the other for the same number of seconds:
  - the agent's capture worker for that window (XComposite pixmap read with MIT-SHM, raw bgr0 frames on
    its standard output), and
  - FFmpeg's x11grab of the window's area, writing the same raw bgr0 frames on its standard output;
both at 30 fps into a reader that only counts bytes. It reports frames per second and CPU per frame of
each, and the ratio worker / x11grab (target <= 1.5, at 30 fps sustained).

Usage: bench/window_capture_bench.py [--build build] [--seconds 10]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
W, H, FPS = 1280, 720, 30
FRAME = W * H * 4


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def free_display():
    for n in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free X display")


def find_window(env, name, deadline):
    while time.time() < deadline:
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r"\s*(0x[0-9a-f]+) \"([^\"]*)\": \(.*\)\s+(\d+)x(\d+)\+", line)
            if m and name in m.group(2) and int(m.group(3)) == W and int(m.group(4)) == H:
                return int(m.group(1), 16)
        time.sleep(0.2)
    raise SystemExit("the test window did not appear")


def measure(cmd, env, seconds):
    """Runs cmd, counts the bytes it writes, and returns (frames/s, CPU seconds per frame) over the middle."""
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    total = [0]

    def reader():
        while True:
            b = p.stdout.read1(1 << 20)
            if not b:
                return
            total[0] += len(b)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    time.sleep(1.5)  # start-up left out
    c0, b0, t0 = cpu_seconds(p.pid), total[0], time.time()
    time.sleep(seconds)
    c1, b1, t1 = cpu_seconds(p.pid), total[0], time.time()
    p.kill()
    p.wait()
    frames = (b1 - b0) / FRAME
    return frames / (t1 - t0), (c1 - c0) / max(frames, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    agent = os.path.abspath(os.path.join(args.build, "bin", "tidewell-stream-server"))
    display = free_display()
    env = dict(os.environ, DISPLAY=display)
    procs = []
    try:
        procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
        procs.append(subprocess.Popen(
            ["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", f"testsrc2=size={W}x{H}:rate=30",
             "-window_title", "bench-pattern", "-left", "100", "-top", "100", "-noborder", "-an"],
            env=dict(env, SDL_AUDIODRIVER="dummy"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        win = find_window(env, "bench-pattern", time.time() + 15)
        pid = procs[-1].pid
        name = "Tidewell.Window.bench"
        # The identity a session would have written; the worker refuses a window without it.
        subprocess.run(["xprop", "-id", hex(win), "-f", name, "32cc", "-set", name, "1,0"], env=env, check=True)
        geo = subprocess.run(["xwininfo", "-id", hex(win)], env=env, capture_output=True, text=True).stdout
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", geo).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", geo).group(1))

        worker = [agent, "--capture-window-worker", hex(win), str(pid), str(W), str(H), str(FPS), name, "0x1"]
        grab = ["ffmpeg", "-loglevel", "quiet", "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(FPS),
                "-video_size", f"{W}x{H}", "-i", f"{display}+{x},{y}", "-f", "rawvideo", "-pix_fmt", "bgr0",
                "-fps_mode", "passthrough", "pipe:1"]
        w_fps, w_cpu = measure(worker, env, args.seconds)
        g_fps, g_cpu = measure(grab, env, args.seconds)
        print(f"worker:  {w_fps:6.2f} fps  {w_cpu * 1e3:7.3f} ms CPU/frame")
        print(f"x11grab: {g_fps:6.2f} fps  {g_cpu * 1e3:7.3f} ms CPU/frame")
        print(f"ratio worker/x11grab CPU per frame: {w_cpu / g_cpu if g_cpu else float('inf'):.3f}  (target <= 1.5)")
        ok = w_fps >= FPS * 0.95 and g_cpu > 0 and w_cpu / g_cpu <= 1.5
        return 0 if ok else 1
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()


if __name__ == "__main__":
    sys.exit(main())
