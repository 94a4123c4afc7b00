import {test} from 'node:test';
import assert from 'node:assert/strict';
import {streamStats, statsLine} from '../../../src/portal/web/statistics.mjs';

const report = (...entries) => new Map(entries.map((e, i) => [String(i), e]));
const video = (t, bytes, frames, lost) => ({type: 'inbound-rtp', kind: 'video', timestamp: t, bytesReceived: bytes,
  framesDecoded: frames, packetsLost: lost});
const pair = (rtt, nominated = true, state = 'succeeded') => ({type: 'candidate-pair', nominated, state,
  currentRoundTripTime: rtt});

test('the figures come from two reports of the video stream and the nominated pair', () => {
  let r = streamStats(report(pair(0.012), video(1000, 0, 0, 0)), null);
  assert.deepEqual(r, {next: {t: 1000, bytes: 0, frames: 0}, stats: null});
  r = streamStats(report(video(3000, 500000, 60, 2), pair(0.012), pair(0.5, false), pair(0.7, true, 'failed')), r.next);
  assert.deepEqual(r.stats, {kbps: 2000, fps: 30, rttMs: 12, lost: 2, framesDecoded: 60});
  assert.deepEqual(r.next, {t: 3000, bytes: 500000, frames: 60});
  // No round trip known yet; a report without the video keeps the last one; time standing still gives none.
  assert.equal(streamStats(report(video(4000, 600000, 90, 0)), r.next).stats.rttMs, null);
  assert.deepEqual(streamStats(report(pair(0.01), {type: 'inbound-rtp', kind: 'audio'}), r.next), {next: r.next, stats: null});
  assert.equal(streamStats(report(video(3000, 600000, 90, 0)), r.next).stats, null);
});

test('the toolbar line', () => {
  for (const [s, line] of [
    [{kbps: 999, fps: 30, rttMs: 12, lost: 0}, '999 kbit/s · 30 fps · RTT 12 ms · 0 lost'],
    [{kbps: 1000, fps: 25, rttMs: null, lost: 3}, '1.0 Mbit/s · 25 fps · RTT – · 3 lost'],
    [{kbps: 2468, fps: 0, rttMs: 0, lost: 0}, '2.5 Mbit/s · 0 fps · RTT 0 ms · 0 lost'],
  ]) {
    assert.equal(statsLine(s), line);
  }
});
