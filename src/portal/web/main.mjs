// The browser viewer, served as /viewer.js: enrolls this browser as a viewer device, opens a WebRTC session
// with one computer through the portal's broker, and forwards pointer, wheel, keys and text to it.
//
// Trust: the browser's Ed25519 private key is made non-extractable and kept in IndexedDB; every signal the
// page sends is a compact JWS under it, and every signal it takes is checked against the host's key from
// the session record before it is used.
//
// This module wires the page's controls and starts; the work is in the modules it imports.
import {PlainError, plainWords} from './common.mjs';
import {status, ui, viewer, bindPage, setState, showError} from './page.mjs';
import {enroll, loadDevice} from './identity.mjs';
import {setUpClipboard} from './clipboard.mjs';
import {setUpSound} from './sound.mjs';
import {layout, setUpMonitorChoice} from './picture.mjs';
import {Session} from './session.mjs';

bindPage();
setUpMonitorChoice(() => start());
setUpClipboard();
setUpSound();

window.addEventListener('resize', layout);
document.addEventListener('fullscreenchange', () => {
  layout();
  if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) {
    navigator.keyboard.unlock();
    status.keyboardLocked = false;
  }
});

ui.fullscreen.onclick = async () => {
  try {
    if (document.fullscreenElement) {
      await document.exitFullscreen();
      return;
    }
    await ui.stage.requestFullscreen({navigationUI: 'hide'});
    // Shortcuts such as Ctrl+W or Alt+Tab then reach the computer instead of the browser.
    if (navigator.keyboard && navigator.keyboard.lock) {
      await navigator.keyboard.lock().then(() => { status.keyboardLocked = true; }).catch(() => {});
    }
    ui.keys.focus({preventScroll: true});
  } catch (e) {
    showError('This browser did not allow fullscreen here.');
  }
};
ui.disconnect.onclick = () => {
  if (viewer.current) viewer.current.end('You disconnected.', false);
};
ui.reconnect.onclick = () => start();
window.addEventListener('pagehide', () => {
  if (viewer.current) viewer.current.end('The page was closed.', false);
});

async function start() {
  ui.ended.hidden = true;
  showError('');
  status.response = null;
  status.streaming = false;
  status.stats = null;
  try {
    if (!window.isSecureContext || !crypto.subtle || !window.RTCPeerConnection || !window.indexedDB) {
      throw new PlainError('This browser cannot run the viewer here: it needs a secure (HTTPS) page, WebCrypto, ' +
          'WebRTC and IndexedDB.');
    }
    if (!viewer.device) viewer.device = await loadDevice();
    if (!viewer.device || !viewer.device.credential) viewer.device = await enroll();
    viewer.current = new Session(viewer.device);
    layout();
    await viewer.current.run();
  } catch (e) {
    setState('Not connected', 'ended');
    showError(e && e.name === 'NotSupportedError' ?
        'This browser has no Ed25519 signatures in WebCrypto; use a current Chromium, Firefox or Safari.' :
        plainWords(e));
    ui.endedText.textContent = 'The viewer could not connect.';
    ui.ended.hidden = false;
  }
}

window.addEventListener('DOMContentLoaded', layout);
layout();
start();
