// The toolbar's figures of the live stream, from the peer connection's statistics once a second.

// The figures between two reports: prev is what the last call returned as next ({t, bytes, frames}, or
// null at first). Returns {next, stats}; stats is null while there is nothing to compare with.
export function streamStats(report, prev) {
  let inbound = null;
  let rtt = null;
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && s.currentRoundTripTime !== undefined) {
      rtt = s.currentRoundTripTime;
    }
  });
  if (!inbound) return {next: prev, stats: null};
  const now = {t: inbound.timestamp, bytes: inbound.bytesReceived || 0, frames: inbound.framesDecoded || 0};
  if (!prev || now.t <= prev.t) return {next: now, stats: null};
  const secs = (now.t - prev.t) / 1000;
  const stats = {
    kbps: Math.round((now.bytes - prev.bytes) * 8 / secs / 1000),
    fps: Math.round((now.frames - prev.frames) / secs),
    rttMs: rtt === null ? null : Math.round(rtt * 1000),
    lost: inbound.packetsLost || 0,
    framesDecoded: now.frames,
  };
  return {next: now, stats};
}

// "2.5 Mbit/s · 30 fps · RTT 12 ms · 0 lost"
export function statsLine(s) {
  const rate = s.kbps >= 1000 ? (s.kbps / 1000).toFixed(1) + ' Mbit/s' : s.kbps + ' kbit/s';
  return `${rate} · ${s.fps} fps · RTT ${s.rttMs === null ? '–' : s.rttMs + ' ms'} · ${s.lost} lost`;
}
