import {test} from 'node:test';
import assert from 'node:assert/strict';
import './support.mjs';
import {HTTPError, PlainError, dec, unb64u} from '../../../src/portal/web/common.mjs';
import {START_TYPE, deviceName, validStart, pollOutcome, proof, newKeys} from '../../../src/portal/web/identity.mjs';

test('the device name says browser, system and the day of enrollment', () => {
  const day = new Date(2027, 0, 3, 23, 59);
  const cases = [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36', 'Chromium on Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0', 'Edge on Windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox on macOS'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile Safari/604.1', 'Safari on iOS'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36', 'Chromium on Android'],
    ['Mozilla/5.0 (X11; Linux x86_64) Gecko', 'Browser on Linux'],
    ['curious/1.0', 'Browser'],
  ];
  for (const [ua, name] of cases) assert.equal(deviceName(ua, day), `${name}, 2027-01-03`, ua);
  assert.equal(deviceName('Firefox/1', new Date(2027, 10, 9)), 'Firefox, 2027-11-09');
});

test('an enrollment start answer needs a flow id, a code and an interval of 5 to 60 s', () => {
  const good = {flow_id: 'F'.repeat(43), user_code: 'BCDFGHJK', interval: 5};
  for (const [change, ok] of [[{}, true], [{interval: 60}, true], [{interval: 4}, false], [{interval: 61}, false],
    [{interval: '5'}, true] /* as compared, not as typed */, [{interval: undefined}, false], [{flow_id: 'short'}, false],
    [{user_code: 12345678}, false]]) {
    assert.equal(validStart({...good, ...change}), ok, JSON.stringify(change));
  }
});

test('each enrollment poll answer says whether to wait, how long, or why not', () => {
  const approved = {device_id: 'D'.repeat(43), credential: 'C'.repeat(43), email: 'owner@example.org'};
  assert.deepEqual(pollOutcome({status: 200, data: approved}, 5), {approved});
  const cases = [
    [{status: 202, data: {}}, 25000, {pause: 0}],  // the portal held the poll: ask again at once
    [{status: 202, data: {}}, 999, {pause: 1000}],  // it did not: do not hammer it
    [{status: 429, data: {interval: 30}}, 0, {pause: 30000}],
    [{status: 503, data: {interval: 120}}, 0, {pause: 120000}],
    [{status: 429, data: {interval: 121}}, 0, {pause: 10000}],
    [{status: 429, data: {interval: 4}}, 0, {pause: 10000}],
    [{status: 503, data: {}}, 0, {pause: 10000}],
  ];
  for (const [r, held, want] of cases) assert.deepEqual(pollOutcome(r, held), want, JSON.stringify([r, held]));
  const failures = [
    [{status: 200, data: {...approved, credential: 'x'}}, PlainError, /does not understand/],
    [{status: 200, data: {...approved, device_id: undefined}}, PlainError, /does not understand/],
    [{status: 200, data: {...approved, email: ''}}, PlainError, /does not understand/],
    [{status: 403, data: {error: 'access_denied'}}, PlainError, /denied or has expired/],
    [{status: 400, data: {error: 'invalid_request'}}, HTTPError, /HTTP400 invalid_request/],
    [{status: 500, data: {}}, HTTPError, /HTTP500/],
  ];
  for (const [r, type, message] of failures) {
    assert.throws(() => pollOutcome(r, 0), (e) => e instanceof type && message.test(e.message), JSON.stringify(r));
  }
});

test('a proof is a compact JWS under the browser key that the public key verifies', async () => {
  const keys = await newKeys();
  assert.equal(keys.privateKey.extractable, false);
  const p = await proof(keys, START_TYPE, {host: false, viewer: true});
  assert.equal(p.public_key, keys.publicKey);
  const [h, b, s] = p.jws.split('.');
  assert.deepEqual(JSON.parse(dec.decode(unb64u(h))), {alg: 'EdDSA', kid: keys.keyId, typ: START_TYPE});
  assert.deepEqual(JSON.parse(dec.decode(unb64u(b))), {host: false, viewer: true});
  const pub = await crypto.subtle.importKey('raw', unb64u(keys.publicKey), {name: 'Ed25519'}, false, ['verify']);
  assert.equal(await crypto.subtle.verify({name: 'Ed25519'}, pub, unb64u(s), new TextEncoder().encode(h + '.' + b)), true);
  assert.match(keys.keyId, /^[0-9a-f]{64}$/);
});
