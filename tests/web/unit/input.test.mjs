import {test} from 'node:test';
import assert from 'node:assert/strict';
import {fakePage} from './support.mjs';
import {Input, MAX_TEXT_CHUNK, keysymOf, shortcutKeysym, buttonsOf} from '../../../src/portal/web/input.mjs';

// An Input of a session whose 640x480 picture fills a 640x480 box at (100, 50) of the page.
function rig() {
  fakePage({left: 100, top: 50, width: 640, height: 480});
  const sent = [];
  const session = {response: {width: 640, height: 480}, ended: false, timers: [],
    send(m) { sent.push(m); return true; }, on() {}};
  return {input: new Input(session), sent, session};
}
// A keyboard event as far as the mapping reads it.
function key(k, code, mods = {}) {
  return {key: k, code, ctrlKey: false, altKey: false, metaKey: false, isComposing: false, keyCode: 0,
    prevented: false, preventDefault() { this.prevented = true; },
    getModifierState: (m) => m === 'AltGraph' && !!mods.altGraph, ...mods};
}

test('named keys, modifiers and F1..F12 map to X keysyms; characters do not', () => {
  const cases = [
    [key('Escape', 'Escape'), 0xff1b], [key('Enter', 'NumpadEnter'), 0xff0d], [key('ArrowLeft', 'ArrowLeft'), 0xff51],
    [key('Backspace', 'Backspace'), 0xff08], [key('Delete', 'Delete'), 0xffff], [key('PageDown', 'PageDown'), 0xff56],
    [key('F1', 'F1'), 0xffbe], [key('F12', 'F12'), 0xffc9], [key('F13', 'F13'), undefined], [key('F0', 'F0'), undefined],
    [key('Shift', 'ShiftLeft'), 0xffe1], [key('Control', 'ControlRight'), 0xffe4], [key('Alt', 'AltLeft'), 0xffe9],
    [key('Meta', 'MetaLeft'), 0xffeb], [key('Meta', 'OSRight'), 0xffec], [key('a', 'KeyA'), undefined],
    [key('Dead', 'BracketLeft'), undefined],
  ];
  for (const [e, ks] of cases) assert.equal(keysymOf(e), ks, `${e.key} ${e.code}`);
});

test('a shortcut is the key itself, whatever character the layout gives it', () => {
  const cases = [
    [key('c', 'KeyC'), 0x63], [key('ц', 'KeyW'), 0x77] /* a Cyrillic layout */, [key('C', 'KeyC'), 0x63],
    [key('1', 'Digit1'), 0x31], [key('&', 'Digit1'), 0x31] /* AZERTY */, [key(' ', 'Space'), 0x20],
    [key('/', 'Slash'), 0x2f], [key('Z', ''), 0x7a], [key('é', 'Quote'), undefined], [key('Unidentified', ''), undefined],
  ];
  for (const [e, ks] of cases) assert.equal(shortcutKeysym(e), ks, `${e.key} ${e.code}`);
});

test('browser buttons map to ours (middle and right swap)', () => {
  for (const [browser, ours] of [[0, 0], [1, 1], [2, 4], [4, 2], [3, 5], [5, 3], [6, 6], [7, 7], [8, 0]]) {
    assert.equal(buttonsOf(browser), ours, String(browser));
  }
});

test('keys: named keys and shortcuts are held and released, characters go as text', () => {
  const {input, sent} = rig();
  const steps = [
    [key('Control', 'ControlLeft'), true, [{type: 'key', key: 0xffe3, down: true}]],
    [key('c', 'KeyC', {ctrlKey: true}), true, [{type: 'key', key: 0x63, down: true}]],
    [key('c', 'KeyC', {ctrlKey: true}), false, [{type: 'key', key: 0x63, down: false}]],
    [key('Control', 'ControlLeft'), false, [{type: 'key', key: 0xffe3, down: false}]],
    [key('x', 'KeyX'), false, []],  // a release of what was never pressed here
    [key('é', 'Quote'), true, [{type: 'text', text: 'é'}]],
    [key('é', 'Quote'), false, []],
    // AltGr picks a character of this layout: it arrives as text, not as a shortcut.
    [key('AltGraph', 'AltRight'), true, []],
    [key('@', 'KeyQ', {ctrlKey: true, altKey: true, altGraph: true}), true, [{type: 'text', text: '@'}]],
    [key('a', 'KeyA', {isComposing: true}), true, []], [key('Process', 'KeyA', {keyCode: 229}), true, []],
    [key('Shift', 'ShiftLeft'), true, [{type: 'key', key: 0xffe1, down: true}]],
    [key('A', 'KeyA', {shiftKey: true}), true, [{type: 'text', text: 'A'}]],
    [key('Unidentified', ''), true, []],
  ];
  for (const [e, down, want] of steps) {
    sent.length = 0;
    input.key(e, down);
    assert.deepEqual(sent, want, `${e.key} ${down ? 'down' : 'up'}`);
    assert.equal(e.prevented, want.length > 0, `${e.key} ${down ? 'down' : 'up'}: default prevented`);
  }
  // Losing the focus lets go of what is still held (here Shift).
  sent.length = 0;
  input.releaseKeys();
  assert.deepEqual(sent, [{type: 'key', key: 0xffe1, down: false}]);
  input.releaseKeys();
  assert.equal(sent.length, 1);
});

test('text goes in chunks of code points, with line ends as LF and no NUL', () => {
  const {input, sent} = rig();
  input.text('a\r\nb\rc\0d');
  assert.deepEqual(sent, [{type: 'text', text: 'a\nb\ncd'}]);
  sent.length = 0;
  const long = '😀'.repeat(MAX_TEXT_CHUNK) + 'xy';  // surrogate pairs count once
  input.text(long);
  assert.deepEqual(sent.map((m) => [...m.text].length), [MAX_TEXT_CHUNK, 2]);
  assert.equal(sent.map((m) => m.text).join(''), long);
  sent.length = 0;
  input.text('');
  assert.deepEqual(sent, []);
});

test('the pointer lands on picture pixels, moves are coalesced until the next frame, edges go at once', () => {
  const {input, sent} = rig();
  const ev = (type, x, y, buttons) => ({type, clientX: x, clientY: y, buttons, pointerType: 'mouse', pointerId: 1,
    preventDefault() {}});
  input.pointer(ev('pointermove', 420, 290, 0), false);  // the middle of the picture
  assert.deepEqual(sent, []);
  input.flushMove();
  assert.deepEqual(sent, [{type: 'pointer', x: 320, y: 240, buttons: 0}]);
  input.flushMove();
  assert.equal(sent.length, 1);
  sent.length = 0;
  input.pointer(ev('pointerdown', 0, 0, 2), true);  // outside the picture: clamped; right button
  input.pointer(ev('pointermove', 2000, 2000, 2), false);
  input.pointer(ev('pointermove', 739, 529, 2), false);
  input.flushMove();
  input.pointer(ev('pointerup', 739, 529, 0), true);
  assert.deepEqual(sent, [{type: 'pointer', x: 0, y: 0, buttons: 4}, {type: 'pointer', x: 639, y: 479, buttons: 4},
    {type: 'pointer', x: 639, y: 479, buttons: 0}]);
  // A change of buttons while moving is sent at once.
  sent.length = 0;
  input.pointer(ev('pointermove', 100, 50, 1), false);
  assert.deepEqual(sent, [{type: 'pointer', x: 0, y: 0, buttons: 1}]);
});

test('the wheel turns notches of 100 pixels, at most ten at a time, and keeps the remainder', () => {
  const cases = [
    // [deltaY, deltaMode, notches (8 up, 16 down), remainder]
    [99, 0, [], 99], [100, 0, [16], 0], [-250, 0, [8, 8], -50], [3, 1, [16], 20], [-1, 2, [8, 8, 8, 8, 8, 8, 8, 8], 0],
    [5000, 0, new Array(10).fill(16), 0],
  ];
  for (const [deltaY, deltaMode, notches, rest] of cases) {
    const {input, sent} = rig();
    input.last = {x: 10, y: 20};
    input.wheel({deltaY, deltaMode, clientX: 110, clientY: 70, preventDefault() {}});
    const presses = sent.filter((m, i) => i % 2 === 0);
    assert.deepEqual(presses.map((m) => m.buttons), notches, `${deltaY} mode ${deltaMode}`);
    assert.ok(sent.every((m) => m.x === 10 && m.y === 20));
    assert.ok(sent.filter((m, i) => i % 2 === 1).every((m) => m.buttons === 0));
    assert.equal(input.wheelAcc, rest, `${deltaY} mode ${deltaMode}: remainder`);
  }
});

test('two fingers scroll; the first finger alone is the left button', () => {
  const {input, sent} = rig();
  const t = (type, id, x, y) => ({type, pointerId: id, clientX: x, clientY: y, pointerType: 'touch', buttons: 1,
    preventDefault() {}});
  input.pointer(t('pointerdown', 1, 200, 100), true);
  assert.deepEqual(sent, [{type: 'pointer', x: 100, y: 50, buttons: 0}]);
  input.pointer(t('pointerdown', 2, 300, 100), true);  // the second finger: no press, a scroll
  input.pointer(t('pointermove', 1, 200, 180), false);
  input.pointer(t('pointermove', 2, 300, 180), false);  // both 80 px down: 80 on average, two notches up
  clearTimeout(input.pressTimer);
  assert.deepEqual(sent.slice(1).map((m) => m.buttons), [8, 0, 8, 0]);
  assert.equal(input.buttons, 0);
});
