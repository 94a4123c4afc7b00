import {test} from 'node:test';
import assert from 'node:assert/strict';
import {device} from './support.mjs';
import {HTTPError, PlainError, b64u, enc} from '../../../src/portal/web/common.mjs';
import {SIGNAL_TYPE, MAX_SDP, api, call, compactJWS, ago, hostRefusal, hostKeyOf, signSignal, verifySignal,
  pollMessages} from '../../../src/portal/web/signalling.mjs';

// fetch as the portal answers: each call is recorded, the answer is status and body (a non-JSON body as
// a string).
function portal(answer) {
  const calls = [];
  globalThis.fetch = async (path, init) => {
    calls.push({path, init});
    const {status, body} = answer(path, init);
    return {status, ok: status >= 200 && status <= 299,
      json: async () => (typeof body === 'string' ? JSON.parse(body) : body)};
  };
  return calls;
}

test('api calls post JSON, with the credential only when there is one, and read refusals', async () => {
  let calls = portal(() => ({status: 200, body: {ok: 1}}));
  assert.deepEqual(await api('/api/x', {a: 1}, 'cred'), {ok: 1});
  assert.equal(calls[0].init.method, 'POST');
  assert.equal(calls[0].init.body, '{"a":1}');
  assert.equal(calls[0].init.headers.Authorization, 'Bearer cred');
  assert.equal(calls[0].init.cache, 'no-store');
  await api('/api/x', {});
  assert.equal('Authorization' in calls[1].init.headers, false);

  portal(() => ({status: 409, body: {error: 'host_busy', name: 'Desk'}}));
  await assert.rejects(api('/api/x', {}), (e) => e instanceof HTTPError && e.status === 409 &&
      e.code === 'host_busy' && e.data.name === 'Desk');
  // call() hands over every status; only a body that is not JSON is an error.
  assert.deepEqual(await call('/api/x', {}), {status: 409, data: {error: 'host_busy', name: 'Desk'}});
  portal(() => ({status: 502, body: '<html>'}));
  await assert.rejects(call('/api/x', {}), (e) => e instanceof HTTPError && e.status === 502 && e.code === 'not JSON');
  portal(() => ({status: 204, body: 'null'}));
  assert.deepEqual(await call('/api/x', {}), {status: 204, data: {}});
});

test('a busy or offline computer is said in words, with when it was last seen', () => {
  const now = 1_800_000_000;
  const cases = [
    [0, 'never'], [-5, 'never'], [undefined, 'never'], [now, 'less than a minute ago'], [now + 30, 'less than a minute ago'],
    [now - 59, 'less than a minute ago'], [now - 60, '1 minute ago'], [now - 3599, '59 minutes ago'],
    [now - 3600, '1 hour ago'], [now - 7200, '2 hours ago'], [now - 86400, '1 day ago'], [now - 86400 * 3, '3 days ago'],
  ];
  for (const [seen, words] of cases) assert.equal(ago(seen, now), words, String(seen));
  assert.equal(hostRefusal({error: 'host_busy', name: 'Desk'}, now),
      'Desk is in use by another viewer; try again when that session ends');
  assert.equal(hostRefusal({error: 'host_offline', name: 'Desk', last_seen: now - 300}, now),
      'Desk is offline (last seen 5 minutes ago)');
  for (const data of [null, {error: 'host_busy'}, {error: 'other', name: 'Desk'}, {error: 'host_busy', name: 7}]) {
    assert.equal(hostRefusal(data, now), '', JSON.stringify(data));
  }
});

async function pair() {
  const host = await device();
  const viewer = await device();
  const session = 'S'.repeat(43);
  const hostSigns = {session, keyId: host.keyId, hostKeyId: viewer.keyId, privateKey: host.privateKey};
  const viewerChecks = {session, keyId: viewer.keyId, hostKeyId: host.keyId, hostKey: host.publicKey};
  return {host, viewer, session, hostSigns, viewerChecks};
}

test('the session record names the computer asked for and this browser with its key', async () => {
  const {host, viewer} = await pair();
  const dev = {deviceId: 'V'.repeat(43), keyId: viewer.keyId};
  const good = () => ({id: 'R'.repeat(43), transport: 'webrtc', viewer_kind: 'browser',
    host: {id: 'H'.repeat(43), public_key: host.publicB64, key_id: host.keyId},
    viewer: {id: dev.deviceId, key_id: viewer.keyId}});
  assert.deepEqual([...await hostKeyOf(good(), 'H'.repeat(43), dev)], [...host.raw]);
  const spoilt = [
    (r) => { r.id = 'short'; }, (r) => { r.host.id = 'X'.repeat(43); }, (r) => { r.viewer.id = 'X'.repeat(43); },
    (r) => { r.viewer.key_id = host.keyId; }, (r) => { r.transport = 'native'; }, (r) => { r.viewer_kind = 'native'; },
    (r) => { r.host.public_key = host.publicB64 + '='; }, (r) => { r.host.public_key = b64u(new Uint8Array(31)); },
    (r) => { r.host.key_id = viewer.keyId; }, (r) => { delete r.viewer; },
  ];
  for (const spoil of spoilt) {
    const rec = good();
    spoil(rec);
    await assert.rejects(hostKeyOf(rec, 'H'.repeat(43), dev),
        {message: 'The portal answered with a session this page cannot trust.'}, spoil.toString());
  }
  await assert.rejects(hostKeyOf(null, 'H'.repeat(43), dev), PlainError);
});

test('a host signal is taken only as signed, bound and numbered', async () => {
  const {viewer, session, hostSigns, viewerChecks} = await pair();
  const other = await device();
  const answer = 'v=0\r\na=candidate:1 1 udp 1 192.0.2.1 5000 typ host\r\n';
  const ok = await signSignal(hostSigns, 1, 'answer', answer);
  const s = await verifySignal(viewerChecks, ok, 1);
  assert.deepEqual(s, {version: 1, session, from: hostSigns.keyId, to: viewer.keyId, sequence: 1, kind: 'answer',
    sdp: answer});

  const header = (h) => b64u(enc.encode(JSON.stringify(h)));
  const body = (b) => b64u(enc.encode(JSON.stringify(b)));
  const signal = {...s};
  const [h64, p64, sig] = ok.split('.');
  const forged = async (hdr, payload) => compactJWS(hostSigns.privateKey, JSON.stringify(hdr), JSON.stringify(payload));
  const goodHeader = {alg: 'Ed25519', typ: SIGNAL_TYPE, kid: hostSigns.keyId};
  const refused = [
    ['next number expected', ok, 2],
    ['signed by another key', await signSignal({...hostSigns, privateKey: other.privateKey}, 1, 'answer', answer), 1],
    ['payload swapped under the signature', `${h64}.${body({...signal, kind: 'close'})}.${sig}`, 1],
    ['header swapped under the signature', `${header({...goodHeader, kid: other.keyId})}.${p64}.${sig}`, 1],
    ['EdDSA header', await forged({...goodHeader, alg: 'EdDSA'}, signal), 1],
    ['another type', await forged({...goodHeader, typ: 'tidewell-account-poll+jws'}, signal), 1],
    ['extra header member', await forged({...goodHeader, x: 1}, signal), 1],
    ['another session', await forged(goodHeader, {...signal, session: 'T'.repeat(43)}), 1],
    ['to someone else', await forged(goodHeader, {...signal, to: other.keyId}), 1],
    ['from someone else', await forged(goodHeader, {...signal, from: other.keyId}), 1],
    ['version 2', await forged(goodHeader, {...signal, version: 2}), 1],
    ['extra member', await forged(goodHeader, {...signal, extra: true}), 1],
    ['sdp not text', await forged(goodHeader, {...signal, sdp: 5}), 1],
    ['sdp too long', await forged(goodHeader, {...signal, sdp: 'a'.repeat(MAX_SDP + 1)}), 1],
    ['relay candidate', await forged(goodHeader, {...signal, sdp: answer.replace('typ host', 'typ relay')}), 1],
    ['relay candidate, other case', await forged(goodHeader, {...signal, sdp: answer.replace('typ host', 'TYP  Relay')}), 1],
    ['two parts', `${h64}.${p64}`, 1],
    ['four parts', `${ok}.x`, 1],
    ['padded signature', `${h64}.${p64}.${sig}=`, 1],
    ['not text', null, 1],
    ['too long', `${h64}.${p64}.${sig}${'A'.repeat(8192)}`, 1],
  ];
  for (const [what, jws, sequence] of refused) {
    await assert.rejects(verifySignal(viewerChecks, jws, sequence), (e) => e instanceof PlainError &&
        /failed its signature check/.test(e.message), what);
  }
  // The limit is MAX_SDP itself.
  assert.equal((await verifySignal(viewerChecks, await forged(goodHeader, {...signal, sdp: 'a'.repeat(MAX_SDP)}), 1))
      .sdp.length, MAX_SDP);
});

test('a poll answer holds at most four messages numbered on from the cursor', () => {
  const m = (n) => Array.from({length: n}, (_, i) => 'm' + i);
  const cases = [
    [{messages: [], cursor: 0}, 0, []], [{cursor: 3}, 3, []], [{messages: m(1), cursor: 1}, 0, m(1)],
    [{messages: m(4), cursor: 6}, 2, m(4)], [{messages: m(5), cursor: 5}, 0, null], [{messages: m(1), cursor: 0}, 0, null],
    [{messages: m(2), cursor: 3}, 0, null], [{messages: [], cursor: 1}, 0, null], [{messages: 'x', cursor: 0}, 0, []],
  ];
  for (const [r, after, want] of cases) {
    if (want === null) {
      assert.throws(() => pollMessages(r, after), /out of order/, JSON.stringify(r));
    } else {
      assert.deepEqual(pollMessages(r, after), want, JSON.stringify(r));
    }
  }
});
