import {test} from 'node:test';
import assert from 'node:assert/strict';
import {device, fakePage} from './support.mjs';
import {HTTPError, PlainError} from '../../../src/portal/web/common.mjs';
import {cfg, status, ui, viewer} from '../../../src/portal/web/page.mjs';
import {setUpMonitorChoice} from '../../../src/portal/web/picture.mjs';
import {signSignal} from '../../../src/portal/web/signalling.mjs';
import {Session, trimOffer, iceServersOf} from '../../../src/portal/web/session.mjs';

test('the offer keeps UDP candidates on IPv4 or an mDNS name, never a relay one', () => {
  const c = (rest) => `a=candidate:1 1 ${rest}`;
  const cases = [
    [c('udp 2122260223 192.0.2.7 54321 typ host generation 0'), true],
    [c('UDP 2122260223 192.0.2.7 54321 typ srflx raddr 0.0.0.0 rport 0'), true],
    [c('udp 2122260223 3f1c2a9e-1b2c-4d5e-8f90-a1b2c3d4e5f6.local 54321 typ host'), true],
    [c('udp 2122260223 Host-1.LOCAL 54321 typ host'), true],
    [c('udp 2122260223 2001:db8::1 54321 typ host'), false],
    [c('tcp 1518280447 192.0.2.7 9 typ host tcptype active'), false],
    [c('udp 41885439 192.0.2.9 3478 typ relay raddr 192.0.2.7 rport 54321'), false],
    [c('udp 41885439 192.0.2.9 3478 typ RELAY'), false],
    [c('udp 2122260223 192.0.2.7 54321 host'), false],
    [c('udp 2122260223 192.0.2.7 typ'), false],
    [c('udp 2122260223 evil.example 54321 typ host'), false],
    [c('udp 2122260223 1.2.3 54321 typ host'), false],
  ];
  for (const [line, kept] of cases) {
    const sdp = ['v=0', 'm=video 9 UDP/TLS/RTP/SAVPF 102', line, 'a=end-of-candidates', ''].join('\r\n');
    const want = kept ? sdp : sdp.replace(line + '\r\n', '');
    assert.equal(trimOffer(sdp), want, line);
  }
});

test('the STUN server from the portal\'s policy, an IPv6 one in brackets', () => {
  assert.deepEqual(iceServersOf(null), []);
  assert.deepEqual(iceServersOf({host: '192.0.2.1', port: 3478}), [{urls: 'stun:192.0.2.1:3478'}]);
  assert.deepEqual(iceServersOf({host: 'stun.example', port: 19302}), [{urls: 'stun:stun.example:19302'}]);
  assert.deepEqual(iceServersOf({host: '2001:db8::1', port: 3478}), [{urls: 'stun:[2001:db8::1]:3478'}]);
});

// A session bound to a record whose computer signs with `host`; the portal's poll answers come from
// `polls` in turn (a function of the request's `after`), and each signal this page posts is kept.
async function rig(polls) {
  fakePage();
  const host = await device();
  const me = await device();
  cfg.host = 'H'.repeat(43);
  cfg.hostName = 'Desk';
  const rec = {id: 'R'.repeat(43), transport: 'webrtc', viewer_kind: 'browser',
    host: {id: cfg.host, public_key: host.publicB64, key_id: host.keyId, name: 'Desk'},
    viewer: {id: 'V'.repeat(43), key_id: me.keyId}};
  const posted = [];
  const remote = [];
  let poll = 0;
  globalThis.fetch = async (path, init) => {
    const body = JSON.parse(init.body);
    let answer;
    if (path.endsWith('/poll')) {
      answer = await polls[Math.min(poll++, polls.length - 1)](body.after);
    } else if (path.endsWith('/signal')) {
      posted.push(body.jws);
      answer = {status: 200, body: {accepted: true}};
    } else {
      answer = {status: 404, body: {error: 'not_found'}};
    }
    return {status: answer.status, ok: answer.status < 300, json: async () => answer.body};
  };
  const s = new Session({deviceId: rec.viewer.id, keyId: me.keyId, privateKey: me.privateKey, credential: 'C'.repeat(43)});
  await s.bind(rec);
  s.pc = {setRemoteDescription: async (d) => remote.push(d), close() {}};
  viewer.current = s;
  const hostSigns = {session: rec.id, keyId: host.keyId, hostKeyId: me.keyId, privateKey: host.privateKey};
  const signal = (n, kind, sdp = '') => signSignal(hostSigns, n, kind, sdp);
  return {s, signal, posted, remote, other: await device(), hostSigns};
}
const messages = (after, list, extra = {}) => ({status: 200, body: {messages: list, cursor: after + list.length, ...extra}});

test('signals: the answer connects, the computer\'s close ends the session as no error', async () => {
  let r;
  const polls = [
    async (after) => messages(after, []),
    async (after) => messages(after, [await r.signal(1, 'answer', 'v=0\r\n')]),
    async (after) => {
      assert.equal(status.phase, 'connecting');
      return messages(after, [await r.signal(2, 'close')]);
    },
  ];
  r = await rig(polls);
  await r.s.signals();
  assert.deepEqual(r.remote, [{type: 'answer', sdp: 'v=0\r\n'}]);
  assert.equal(status.phase, 'ended');
  assert.equal(status.state, 'Session ended');
  assert.equal(status.error, '');
  assert.equal(r.s.ended, true);
  assert.equal(viewer.current, null);
  // The page says close too, signed as its next signal.
  for (let i = 0; i < 10000 && r.posted.length === 0; i++) await new Promise(setImmediate);
  assert.equal(r.posted.length, 1);
  const [, payload] = r.posted[0].split('.');
  const close = JSON.parse(Buffer.from(payload, 'base64url').toString());
  assert.equal(close.kind, 'close');
  assert.equal(close.sequence, 1);
});

test('signals: how each way of ending before or after the answer reads', async () => {
  const cases = [
    ['a close before the answer', async (r) => [async (a) => messages(a, [await r.signal(1, 'close')])],
      'Not connected', 'The computer turned the session down.'],
    ['closed by the portal before the answer', async () => [async (a) => messages(a, [], {closed: true})],
      'Not connected', 'The session was closed before the computer answered.'],
    ['closed by the portal after the answer', async (r) => [async (a) => messages(a, [await r.signal(1, 'answer')], {closed: true})],
      'Session ended', ''],
  ];
  for (const [what, make, state, error] of cases) {
    let r = null;
    const polls = [];
    r = await rig(polls);
    polls.push(...await make(r));
    await r.s.signals();
    assert.equal(status.state, state, what);
    assert.equal(status.error, error, what);
  }
});

test('signals: whatever breaks the order or the trust stops the session', async () => {
  const cases = [
    ['a second answer', async (r) => [async (a) => messages(a, [await r.signal(1, 'answer'), await r.signal(2, 'answer')])],
      /unexpected message/],
    ['an offer', async (r) => [async (a) => messages(a, [await r.signal(1, 'offer')])], /unexpected message/],
    ['a message numbered 2 first', async (r) => [async (a) => messages(a, [await r.signal(2, 'answer')])],
      /signature check/],
    ['a message of another key', async (r) => [async (a) => messages(a,
        [await signSignal({...r.hostSigns, privateKey: r.other.privateKey}, 1, 'answer', '')])], /signature check/],
    ['a cursor that skips', async (r) => [async (a) => ({status: 200, body: {messages: [await r.signal(1, 'answer')], cursor: a + 2}})],
      /out of order/],
    ['five at once', async () => [async (a) => messages(a, ['a', 'b', 'c', 'd', 'e'])], /out of order/],
    ['the session gone', async () => [async () => ({status: 404, body: {error: 'unknown_session'}})], /HTTP404/],
    ['the credential refused', async () => [async () => ({status: 401, body: {error: 'unauthorized'}})], /HTTP401/],
  ];
  for (const [what, make, message] of cases) {
    const polls = [];
    const r = await rig(polls);
    polls.push(...await make(r));
    await assert.rejects(r.s.signals(), (e) => (e instanceof PlainError || e instanceof HTTPError) &&
        message.test(e.message), what);
  }
});

// The page's monitor select and the storage the session writes to, as stand-ins.
function withToolbar() {
  const select = {hidden: false, value: '', options: [], setAttribute() {},
    replaceChildren(...o) { this.options = o; }, add(o) { this.options.push(o); }};
  globalThis.document.createElement = () => select;
  globalThis.Option = class { constructor(text, value) { Object.assign(this, {text, value}); } };
  globalThis.localStorage = {items: {}, setItem(k, v) { this.items[k] = v; }, getItem(k) { return this.items[k] ?? null; }};
  ui.fullscreen.parentNode = {insertBefore() {}};
  setUpMonitorChoice(() => {});
  return select;
}

test('the control channel: the response starts the picture, streaming connects, an error ends', async () => {
  const r = await rig([]);
  const select = withToolbar();
  const {s} = r;
  s.message('not json');
  s.message('7');
  assert.equal(s.response, null);
  const response = {version: 1, width: 1280, height: 720, sourceWidth: 2560, sourceHeight: 1440,
    monitors: [{name: 'DP-1', x: 0, y: 0, width: 1280, height: 1440, primary: true},
      {name: 'DP-2', x: 1280, y: 0, width: 1280, height: 1440}]};
  s.message(JSON.stringify(response));
  assert.deepEqual(s.response, response);
  assert.equal(status.phase, 'starting');
  assert.equal(status.state, 'Waiting for the first picture…');
  assert.deepEqual([ui.video.width, ui.video.height], [1280, 720]);
  assert.equal(globalThis.localStorage.items['tidewell-source:' + cfg.host], '[2560,1440]');
  assert.deepEqual(select.options.map((o) => o.text), ['All monitors', 'DP-1 (primary)', 'DP-2']);
  assert.equal(select.hidden, false);
  // A second response does not replace the first.
  s.message(JSON.stringify({...response, width: 640, height: 360}));
  assert.equal(s.response.width, 1280);
  s.message(JSON.stringify({streaming: true}));
  assert.equal(status.phase, 'connected');
  assert.equal(status.state, 'Connected to Desk');
  assert.equal(status.streaming, true);
  assert.equal(ui.keys.focused, 1);
  s.message(JSON.stringify({error: 'capture failed'}));
  assert.equal(status.phase, 'ended');
  assert.equal(status.error, 'The computer stopped the stream: capture failed');
  assert.equal(status.streaming, false);
});
