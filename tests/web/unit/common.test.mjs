import {test} from 'node:test';
import assert from 'node:assert/strict';
import {HTTPError, PlainError, b64u, unb64u, validID, sameMembers, plainWords} from '../../../src/portal/web/common.mjs';

test('base64url decodes only the strict unpadded form', () => {
  const cases = [
    ['', []], ['AA', [0]], ['AAE', [0, 1]], ['_-8', [0xff, 0xef]], ['AAECAw', [0, 1, 2, 3]],
    ['AA==', null], ['A', null], ['AAAAA', null], ['AB', null] /* stray bits */, ['a+b/', null], ['AA AA', null],
    [null, null], [42, null],
  ];
  for (const [text, bytes] of cases) {
    if (bytes === null) {
      assert.throws(() => unb64u(text), PlainError, String(text));
    } else {
      assert.deepEqual([...unb64u(text)], bytes, text);
      assert.equal(b64u(new Uint8Array(bytes)), text);
    }
  }
});

test('an id is 43 base64url characters', () => {
  const id = 'A'.repeat(43);
  for (const [s, ok] of [[id, true], ['_-' + 'z'.repeat(41), true], [id + 'A', false], [id.slice(1), false],
    ['A'.repeat(42) + '=', false], ['A'.repeat(42) + '+', false], [undefined, false], [43, false]]) {
    assert.equal(validID(s), ok, String(s));
  }
});

test('sameMembers takes exactly the named members of a plain object', () => {
  for (const [obj, ok] of [[{a: 1, b: 2}, true], [{b: 0, a: undefined}, true], [{a: 1}, false],
    [{a: 1, b: 2, c: 3}, false], [['a', 'b'], false], [null, false], ['ab', false]]) {
    assert.equal(sameMembers(obj, ['a', 'b']), ok, JSON.stringify(obj));
  }
});

test('every failure reads as words for a person', () => {
  const type = new TypeError('Failed to fetch');
  const cases = [
    [new PlainError('As it is.'), 'As it is.'],
    [new HTTPError(401, 'unauthorized'), 'This browser is no longer allowed to connect. Enroll it again.'],
    [new HTTPError(429, ''), 'The portal asks for a pause. Try again in a few seconds.'],
    [new HTTPError(503, 'store_unavailable'), 'The portal is busy or has a problem. Try again in a few seconds.'],
    [new HTTPError(400, 'invalid_request'), 'The portal refused the request (invalid_request).'],
    [new HTTPError(418, ''), 'The portal refused the request (HTTP 418).'],
    [type, 'The portal cannot be reached. Check the network connection.'],
    [new Error('odd'), 'Something went wrong: odd'],
    ['text', 'Something went wrong: text'],
  ];
  for (const [err, words] of cases) assert.equal(plainWords(err), words);
});
