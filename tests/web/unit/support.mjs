// What the viewer's module tests share: WebCrypto where the runtime does not have it as a global, stand-ins
// for the few page elements a module writes to, and signing as the computer does.
import {webcrypto} from 'node:crypto';
import {b64u, sha256hex} from '../../../src/portal/web/common.mjs';
import {ui} from '../../../src/portal/web/page.mjs';

if (!globalThis.crypto) globalThis.crypto = webcrypto;

// An element: its text, flags and style, and whether it took the focus.
export function element(extra = {}) {
  return {textContent: '', hidden: false, disabled: false, value: '', style: {}, focused: 0,
    focus() { this.focused++; }, ...extra};
}
// Fills the page's elements with stand-ins; the video's box on the page is `rect`.
export function fakePage(rect = {left: 0, top: 0, width: 0, height: 0}) {
  for (const k of ['state', 'error', 'stats', 'enroll', 'code', 'enrollAction', 'stage', 'keys', 'ended',
    'endedText', 'reconnect', 'fullscreen', 'disconnect', 'title']) {
    ui[k] = element();
  }
  ui.stage.setPointerCapture = () => {};
  ui.video = element({getBoundingClientRect: () => rect, videoWidth: 0, videoHeight: 0});
  globalThis.document = {fullscreenElement: null, title: ''};
}

// A key pair as a device holds it.
export async function device() {
  const kp = await crypto.subtle.generateKey({name: 'Ed25519'}, true, ['sign', 'verify']);
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', kp.publicKey));
  return {privateKey: kp.privateKey, publicKey: kp.publicKey, raw, publicB64: b64u(raw), keyId: await sha256hex(raw)};
}
