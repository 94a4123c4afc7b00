// What the person does on the stage, sent to the computer over the session's control channel: pointer
// (mouse and touch), wheel, keys mapped to X keysyms, and text (typed through an input method, pasted or
// from a virtual keyboard). One Input per session; it sends through session.send and reads the picture
// size from session.response.
import {ui} from './page.mjs';

export const MAX_TEXT_CHUNK = 4000;  // code points per text message, well inside the agent's 16,384

// ---- keyboard mapping: browser KeyboardEvent to X keysyms ----
const NAMED = {
  Escape: 0xff1b, Tab: 0xff09, Backspace: 0xff08, Enter: 0xff0d, Delete: 0xffff, Insert: 0xff63,
  Home: 0xff50, End: 0xff57, PageUp: 0xff55, PageDown: 0xff56, ArrowLeft: 0xff51, ArrowUp: 0xff52,
  ArrowRight: 0xff53, ArrowDown: 0xff54, ContextMenu: 0xff67, PrintScreen: 0xff61, Pause: 0xff13,
  ScrollLock: 0xff14,
};
const MODIFIERS = {
  ShiftLeft: 0xffe1, ShiftRight: 0xffe2, ControlLeft: 0xffe3, ControlRight: 0xffe4, AltLeft: 0xffe9,
  AltRight: 0xffea, MetaLeft: 0xffeb, MetaRight: 0xffec, OSLeft: 0xffeb, OSRight: 0xffec,
};
export function keysymOf(e) {
  if (MODIFIERS[e.code] !== undefined) return MODIFIERS[e.code];
  if (NAMED[e.key] !== undefined) return NAMED[e.key];
  const f = /^F([1-9]|1[0-2])$/.exec(e.key);
  if (f) return 0xffbd + Number(f[1]);
  return undefined;
}
// The key itself for shortcuts (Ctrl+C is the "c" key whatever the layout's character).
export function shortcutKeysym(e) {
  let m = /^Key([A-Z])$/.exec(e.code);
  if (m) return m[1].toLowerCase().charCodeAt(0);
  m = /^Digit([0-9])$/.exec(e.code);
  if (m) return m[1].charCodeAt(0);
  if (e.code === 'Space') return 0x20;
  const cp = e.key.codePointAt(0);
  if ([...e.key].length === 1 && cp >= 0x20 && cp < 0x7f) return e.key.toLowerCase().charCodeAt(0);
  return undefined;
}

// Browser buttons: 1 left, 2 right, 4 middle. Ours: 1 left, 2 middle, 4 right.
export const buttonsOf = (buttons) => (buttons & 1) | (buttons & 4 ? 2 : 0) | (buttons & 2 ? 4 : 0);

export class Input {
  constructor(session) {
    this.session = session;
    this.held = new Map();  // code -> keysym pressed on the remote side
    this.buttons = 0;
    this.last = {x: -1, y: -1};
    this.pendingMove = null;
    this.wheelAcc = 0;
    this.touches = new Map();
  }

  get response() {
    return this.session.response;
  }
  get ended() {
    return this.session.ended;
  }
  send(obj) {
    return this.session.send(obj);
  }
  on(target, type, fn, opts) {
    this.session.on(target, type, fn, opts);
  }

  bindInput() {
    const stage = ui.stage;
    this.on(stage, 'pointerdown', (e) => this.pointer(e, true));
    this.on(stage, 'pointermove', (e) => this.pointer(e, false));
    this.on(stage, 'pointerup', (e) => this.pointer(e, true));
    this.on(stage, 'pointercancel', (e) => this.pointer(e, true));
    this.on(stage, 'contextmenu', (e) => e.preventDefault());
    this.on(stage, 'wheel', (e) => this.wheel(e), {passive: false});
    this.on(ui.keys, 'keydown', (e) => this.key(e, true));
    this.on(ui.keys, 'keyup', (e) => this.key(e, false));
    this.on(ui.keys, 'blur', () => this.releaseKeys());
    this.on(ui.keys, 'paste', (e) => {
      e.preventDefault();
      this.text((e.clipboardData && e.clipboardData.getData('text/plain')) || '');
    });
    this.on(ui.keys, 'compositionend', (e) => {
      this.text(e.data || '');
      ui.keys.value = '';
    });
    this.on(ui.keys, 'beforeinput', (e) => {
      // Virtual keyboards delete without a key event; the field is kept empty, so only this tells.
      if (!e.isComposing && e.inputType === 'deleteContentBackward') {
        e.preventDefault();
        this.send({type: 'key', key: 0xff08, down: true});
        this.send({type: 'key', key: 0xff08, down: false});
      }
    });
    this.on(ui.keys, 'input', (e) => {
      // Text that came without a key we could map (virtual keyboards), outside a composition.
      if (!e.isComposing && e.inputType === 'insertText' && e.data) this.text(e.data);

      if (!e.isComposing) ui.keys.value = '';
    });
    const raf = () => {
      if (this.ended) return;
      this.flushMove();
      this.raf = requestAnimationFrame(raf);
    };
    this.raf = requestAnimationFrame(raf);
    this.session.timers.push(() => cancelAnimationFrame(this.raf));
  }

  // Page coordinates to picture pixels, through the letterboxed video rectangle.
  toPicture(clientX, clientY) {
    const m = this.response;
    const r = ui.video.getBoundingClientRect();
    if (!m || r.width <= 0 || r.height <= 0) return null;
    const x = Math.floor((clientX - r.left) / r.width * m.width);
    const y = Math.floor((clientY - r.top) / r.height * m.height);
    return {x: Math.min(Math.max(x, 0), m.width - 1), y: Math.min(Math.max(y, 0), m.height - 1)};
  }

  sendPointer(x, y, buttons) {
    this.last = {x, y};
    this.send({type: 'pointer', x, y, buttons});
  }

  flushMove() {
    const p = this.pendingMove;
    if (!p) return;
    this.pendingMove = null;
    if (p.x !== this.last.x || p.y !== this.last.y) this.sendPointer(p.x, p.y, this.buttons);
  }

  pointer(e, edge) {
    if (!this.response) return;
    e.preventDefault();
    if (e.type === 'pointerdown') {
      ui.keys.focus({preventScroll: true});
      try {
        ui.stage.setPointerCapture(e.pointerId);
      } catch (err) {
        // The pointer may be gone already.
      }
    }
    if (e.pointerType === 'touch') return this.touch(e);
    const p = this.toPicture(e.clientX, e.clientY);
    if (!p) return;
    const b = buttonsOf(e.buttons);
    if (edge || b !== this.buttons) {
      this.pendingMove = null;
      this.buttons = b;
      this.sendPointer(p.x, p.y, b);
    } else {
      this.pendingMove = p;
    }
  }

  // One finger is the left button; two fingers scroll. The press waits a moment after the first finger
  // lands, since a second one may follow (fingers of one gesture arrive one after the other).
  touch(e) {
    const type = e.type;
    if (type === 'pointerdown') {
      this.touches.set(e.pointerId, {x: e.clientX, y: e.clientY});
    } else if (type === 'pointermove' && this.touches.has(e.pointerId)) {
      const t = this.touches.get(e.pointerId);
      const dy = e.clientY - t.y;
      t.x = e.clientX;
      t.y = e.clientY;
      if (this.touches.size >= 2) {
        this.scrollAcc = (this.scrollAcc || 0) + dy / this.touches.size;
        while (Math.abs(this.scrollAcc) >= 40) {
          this.notch(this.scrollAcc > 0 ? 8 : 16);  // fingers moving down pull the content down: wheel up
          this.scrollAcc -= Math.sign(this.scrollAcc) * 40;
        }
        return;
      }
    } else if (type === 'pointerup' || type === 'pointercancel') {
      this.touches.delete(e.pointerId);
    } else {
      return;
    }
    if (this.touches.size >= 2) this.scrolling = true;
    if (this.scrolling) {
      clearTimeout(this.pressTimer);
      this.pressTimer = null;
      if (this.touches.size === 0) {
        this.scrolling = false;
        this.scrollAcc = 0;
      }
      if (this.buttons) {
        this.buttons = 0;
        this.sendPointer(this.last.x, this.last.y, 0);
      }
      return;
    }
    const p = this.toPicture(e.clientX, e.clientY);
    if (!p) return;
    const press = () => {
      clearTimeout(this.pressTimer);
      this.pressTimer = null;
      this.buttons = 1;
      this.sendPointer(this.last.x, this.last.y, 1);
    };
    if (type === 'pointerdown') {
      this.pendingMove = null;
      this.sendPointer(p.x, p.y, 0);
      this.pressTimer = setTimeout(press, 80);
      return;
    }
    if (this.pressTimer) press();
    if (type === 'pointermove') {
      this.pendingMove = p;
      return;
    }
    this.pendingMove = null;
    this.buttons = 0;
    this.sendPointer(p.x, p.y, 0);
  }

  notch(bit) {
    this.flushMove();
    const {x, y} = this.last.x >= 0 ? this.last : {x: 0, y: 0};
    this.send({type: 'pointer', x, y, buttons: this.buttons | bit});
    this.send({type: 'pointer', x, y, buttons: this.buttons});
  }

  wheel(e) {
    e.preventDefault();
    if (!this.response) return;
    const p = this.toPicture(e.clientX, e.clientY);
    if (p && (p.x !== this.last.x || p.y !== this.last.y)) {
      this.pendingMove = null;
      this.sendPointer(p.x, p.y, this.buttons);
    }
    const scale = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1;
    this.wheelAcc += e.deltaY * scale;
    let n = 0;
    while (Math.abs(this.wheelAcc) >= 100 && n < 10) {
      this.notch(this.wheelAcc < 0 ? 8 : 16);
      this.wheelAcc -= Math.sign(this.wheelAcc) * 100;
      n++;
    }
    if (n === 10) this.wheelAcc = 0;
  }

  key(e, down) {
    if (e.isComposing || e.keyCode === 229) return;  // the input method is at work
    const code = e.code || e.key;
    if (!down) {
      if (this.held.has(code)) {
        e.preventDefault();
        const keysym = this.held.get(code);
        this.held.delete(code);
        this.send({type: 'key', key: keysym, down: false});
      }
      return;
    }
    // AltGr only picks a character of the local layout; that character arrives as text.
    if (e.key === 'AltGraph') return;
    const named = keysymOf(e);
    if (named !== undefined) {
      e.preventDefault();
      this.held.set(code, named);
      this.send({type: 'key', key: named, down: true});
      return;
    }
    const printable = [...e.key].length === 1;
    if (!printable) return;
    e.preventDefault();
    const altGraph = e.getModifierState && e.getModifierState('AltGraph');
    if ((e.ctrlKey || e.altKey || e.metaKey) && !altGraph) {
      const ks = shortcutKeysym(e);
      if (ks !== undefined) {
        this.held.set(code, ks);
        this.send({type: 'key', key: ks, down: true});
        return;
      }
    }
    this.text(e.key);
  }

  releaseKeys() {
    for (const keysym of this.held.values()) this.send({type: 'key', key: keysym, down: false});
    this.held.clear();
  }

  text(t) {
    const chars = [...t.replace(/\r\n?/g, '\n').replace(/\0/g, '')];
    for (let i = 0; i < chars.length; i += MAX_TEXT_CHUNK) {
      this.flushMove();
      this.send({type: 'text', text: chars.slice(i, i + MAX_TEXT_CHUNK).join('')});
    }
  }
}
