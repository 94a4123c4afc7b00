#!/usr/bin/env python3
"""Whole-pipeline measurement of one 1280x720, 30 fps session against Xvfb with moving content.

Reports, from the same run:
  - the agent's own CPU time / FFmpeg's CPU time (target <= 0.02);
  - the latency the agent adds from an RTP packet's arrival on its encoder socket to the sealed datagram
    leaving it (median and p99 of every packet, and of each picture's last packet, the one with the RTP
    marker; target p99 <= 200 us), from a loopback capture of both packets.

Usage: bench/session_bench.py [--build build] [--seconds 25]
Needs Xvfb, ffplay (moving test pattern), tcpdump (installed here when missing) and a built tree.
"""
import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(c) for c in f.read().split()]
    return out


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().replace(b"\0", b" ").decode()


def free_display():
    for n in range(140, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free X display")


def read_pcap(path):
    """Yields (timestamp seconds, src port, dst port, udp payload) for IPv4 UDP packets on loopback."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic == 0xA1B2C3D4:
        scale = 1e-6
    elif magic == 0xA1B23C4D:
        scale = 1e-9
    else:
        raise SystemExit("unknown pcap format")
    linktype = struct.unpack("<I", data[20:24])[0]
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[off:off + 16])
        pkt = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if linktype == 1:  # Ethernet (lo on Linux)
            if len(pkt) < 14 or pkt[12:14] != b"\x08\x00":
                continue
            ip = pkt[14:]
        elif linktype == 113:  # Linux cooked
            ip = pkt[16:]
        else:
            continue
        if len(ip) < 20 or ip[9] != 17:
            continue
        ihl = (ip[0] & 0x0F) * 4
        udp = ip[ihl:]
        sport, dport, length = struct.unpack(">HHH", udp[:6])
        yield sec + frac * scale, sport, dport, udp[8:length]


def stop_all(procs):
    """Ends the processes the bench started, newest first: TERM, then KILL after 5 s."""
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


def percentile(sorted_vals, p):
    k = (len(sorted_vals) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(sorted_vals) - 1)
    return sorted_vals[lo] + (sorted_vals[hi] - sorted_vals[lo]) * (k - lo)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=25)
    ap.add_argument("--no-capture", action="store_true",
                    help="skip the loopback capture (and the latency): its cost lands on the sending process")
    args = ap.parse_args()
    if args.seconds < 20:
        raise SystemExit("the measurement runs for at least 20 s")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bindir = os.path.join(root, args.build, "bin")
    if not shutil.which("tcpdump"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "tcpdump"], check=True, stdout=subprocess.DEVNULL)

    tmp = tempfile.mkdtemp(prefix="tw-bench-")
    procs = []
    try:
        display = free_display()
        procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x720x24", "-noreset", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy")
        for _ in range(100):
            if subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        procs.append(subprocess.Popen(["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                                       "-noborder", "-left", "0", "-top", "0", "-x", "1280", "-y", "720", "-an"],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.5)
        cfg = os.path.join(tmp, "stream-config.json")
        with open(cfg, "w") as f:
            json.dump({"display": display}, f)
        pcap = os.path.join(tmp, "lo.pcap")
        dump = None
        if not args.no_capture:
            dump = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-B", "16384", "--time-stamp-precision=nano",
                                     "-w", pcap, "udp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(dump)
            time.sleep(1.0)
        viewer = subprocess.Popen([os.path.join(bindir, "tidewell-viewer"), "--agent", os.path.join(bindir, "tidewell-stream-server"),
                                   "--config", cfg, "--seconds", str(args.seconds), "--out", os.path.join(tmp, "rec.h264"),
                                   "--width", "1280", "--height", "720", "--fps", "30", "--kbps", "2500"],
                                  env=env, stdout=subprocess.PIPE, text=True)
        procs.append(viewer)
        agent = ffmpeg = None
        for _ in range(100):
            time.sleep(0.1)
            kids = children(viewer.pid)
            if kids:
                agent = kids[0]
                fk = children(agent)
                if fk:
                    ffmpeg = fk[0]
                    break
        if not agent or not ffmpeg:
            raise SystemExit("agent or FFmpeg did not start")
        encoder_port = int(re.search(r"rtp://127\.0\.0\.1:(\d+)", cmdline(ffmpeg)).group(1))
        a0, f0 = cpu_seconds(agent), cpu_seconds(ffmpeg)
        t0 = time.time()
        time.sleep(args.seconds - 3)
        a1, f1 = cpu_seconds(agent), cpu_seconds(ffmpeg)
        window = time.time() - t0
        report = json.loads(viewer.communicate(timeout=60)[0].strip().splitlines()[-1])
        rtp, flows = [], {}
        if dump:
            time.sleep(0.5)
            dump.send_signal(signal.SIGINT)
            dump.wait(timeout=10)

        # Other programs on this machine may send sealed datagrams on loopback too: take the flow from the
        # agent whose sequence numbers and lengths match the RTP packets best.
        for ts, sport, dport, payload in (read_pcap(pcap) if dump else []):
            if dport == encoder_port:
                rtp.append((ts, len(payload), len(payload) > 1 and payload[1] & 0x80 != 0))
            elif payload[:4] == b"TWU1" and len(payload) > 17 and payload[16] == 2:
                seq = struct.unpack(">I", payload[12:16])[0]
                flows.setdefault((sport, dport), {})[seq] = (ts, len(payload))
        lat, last = [], []
        for sealed in flows.values():
            cand, cand_last = [], []
            for i, (ts, n, marker) in enumerate(rtp, start=1):
                s = sealed.get(i)
                if s and s[1] == n + 33 and s[0] >= ts:
                    cand.append((s[0] - ts) * 1e6)
                    if marker:  # the RTP marker closes a picture: its last packet
                        cand_last.append((s[0] - ts) * 1e6)
            if len(cand) > len(lat):
                lat, last = cand, cand_last
        lat.sort()
        last.sort()
        result = {
            "seconds": args.seconds,
            "cpuWindowSeconds": round(window, 2),
            "agentCpuSeconds": round(a1 - a0, 3),
            "ffmpegCpuSeconds": round(f1 - f0, 3),
            "cpuRatio": round((a1 - a0) / (f1 - f0), 4) if f1 > f0 else None,
            "rtpPackets": len(rtp),
            "matchedPackets": len(lat),
            "packetsPerSecond": round(len(rtp) / args.seconds, 1),
            "latencyMedianMicros": round(percentile(lat, 0.5), 1) if lat else None,
            "latencyP99Micros": round(percentile(lat, 0.99), 1) if lat else None,
            "lastPacketLatencyMedianMicros": round(percentile(last, 0.5), 1) if last else None,
            "lastPacketLatencyP99Micros": round(percentile(last, 0.99), 1) if last else None,
            "viewer": report,
        }
        print(json.dumps(result, indent=2))
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
