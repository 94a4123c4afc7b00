// Who this browser is: its Ed25519 key (made non-extractable and kept in IndexedDB with the device record),
// the signed proofs the enrollment API takes, and the enrollment that turns a new key into a viewer device
// of the owner's account.
import {HTTPError, PlainError, b64u, randomID, sha256hex, sleep, validID, plainWords} from './common.mjs';
import {api, call, compactJWS} from './signalling.mjs';
import {cfg, ui, setState, showError} from './page.mjs';

export const START_TYPE = 'tidewell-account-start+jws';
export const POLL_TYPE = 'tidewell-account-poll+jws';

// ---- this browser's device record in IndexedDB ----
function database() {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('tidewell-viewer', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('device');
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error);
  });
}
async function withStore(mode, fn) {
  const db = await database();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction('device', mode);
      const req = fn(tx.objectStore('device'));
      tx.oncomplete = () => resolve(req ? req.result : undefined);
      tx.onerror = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}
export const loadDevice = () => withStore('readonly', (s) => s.get(location.origin));
const saveDevice = (d) => withStore('readwrite', (s) => s.put(d, location.origin));
export const forgetDevice = () => withStore('readwrite', (s) => s.delete(location.origin));

// ---- signatures ----
export async function newKeys() {
  // The private key is not extractable: not even this script can read it back out.
  const kp = await crypto.subtle.generateKey({name: 'Ed25519'}, false, ['sign', 'verify']);
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', kp.publicKey));
  return {privateKey: kp.privateKey, publicKey: b64u(raw), keyId: await sha256hex(raw)};
}
export async function proof(keys, type, payload) {
  const header = JSON.stringify({alg: 'EdDSA', kid: keys.keyId, typ: type});
  return {jws: await compactJWS(keys.privateKey, header, JSON.stringify(payload)), public_key: keys.publicKey};
}

// ---- enrollment ----
export function deviceName(ua = navigator.userAgent, d = new Date()) {
  const browser = /Edg\//.test(ua) ? 'Edge' : /Firefox\//.test(ua) ? 'Firefox' :
      /Chrom(e|ium)\//.test(ua) ? 'Chromium' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const os = /Android/.test(ua) ? 'Android' : /iPhone|iPad/.test(ua) ? 'iOS' : /Windows/.test(ua) ? 'Windows' :
      /Mac OS X/.test(ua) ? 'macOS' : /Linux/.test(ua) ? 'Linux' : '';
  // The enrollment date tells apart two browsers of one kind on one system ("Chromium on Linux, 2027-01-03").
  const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  return `${browser}${os ? ' on ' + os : ''}, ${day}`;
}

const notUnderstood = () => new PlainError('The portal gave an enrollment answer this page does not understand.');

// Whether the start answer is one this page can go on with.
export function validStart(start) {
  return validID(start.flow_id) && typeof start.user_code === 'string' && start.interval >= 5 && start.interval <= 60;
}

// What one answer to the enrollment poll means: {approved: data} when the owner approved, otherwise
// {pause: ms} before the next poll; an error when the enrollment cannot go on. heldMs: how long the
// portal took to answer.
export function pollOutcome(r, heldMs) {
  if (r.status === 200) {
    const d = r.data;
    if (!validID(d.device_id) || !validID(d.credential) || !d.email) throw notUnderstood();
    return {approved: d};
  }
  if (r.status === 202) return {pause: heldMs < 1000 ? 1000 : 0};  // a portal that did not hold the poll
  if (r.status === 429 || r.status === 503) {
    const next = r.data.interval;
    return {pause: (next >= 5 && next <= 120 ? next : 10) * 1000};
  }
  if (r.status === 403) throw new PlainError('The enrollment was denied or has expired. Reload to try again.');
  throw new HTTPError(r.status, r.data.error || '');
}

export async function enroll() {
  setState('Enrolling this browser as a viewer…', 'enrolling');
  const keys = await newKeys();
  const name = deviceName();
  const start = await api('/api/account/start',
      await proof(keys, START_TYPE, {host: false, name, nonce: randomID(), viewer: true}));
  if (!validStart(start)) throw notUnderstood();
  ui.enroll.hidden = false;
  ui.stage.hidden = true;
  ui.code.textContent = start.user_code;
  ui.enrollAction.textContent = '';
  if (cfg.csrf) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'primary';
    b.id = 'approve';
    b.textContent = `Approve this browser for ${cfg.email}`;
    b.onclick = async () => {
      b.disabled = true;
      try {
        const form = new URLSearchParams({csrf: cfg.csrf, flow: start.flow_id, code: start.user_code});
        const res = await fetch('/viewer/approve', {method: 'POST', body: form, cache: 'no-store'});
        const data = await res.json().catch(() => ({}));
        if (!res.ok) throw new HTTPError(res.status, data.error || '');
        setState('Approved. Finishing the enrollment…', 'approved');
      } catch (e) {
        b.disabled = false;
        showError(e instanceof HTTPError && e.status === 403 ?
            'The approval was refused. Reload this page and try again.' : plainWords(e));
      }
    };
    ui.enrollAction.append(b);
  } else {
    ui.enrollAction.textContent = 'Sign in to the portal on this browser to approve it with one click, or ' +
        'open the portal\'s verification page (' + location.origin + '/verify) where you are signed in and ' +
        'enter this code.';
  }
  setState('Waiting for the owner to approve this browser…', 'awaiting-approval');

  // The portal holds each poll until the owner decides (or some seconds pass), so the page asks again at
  // once; it pauses only when the portal asks it to.
  let pause = 0;
  const deadline = Date.now() + Math.min(start.expires_in || 600, 600) * 1000;
  for (let sequence = 1; Date.now() < deadline; sequence++) {
    await sleep(pause);
    const asked = Date.now();
    const r = await call('/api/account/poll',
        await proof(keys, POLL_TYPE, {flow_id: start.flow_id, sequence, wait: true}));
    const outcome = pollOutcome(r, Date.now() - asked);
    if (outcome.approved) {
      const d = outcome.approved;
      const device = {privateKey: keys.privateKey, publicKey: keys.publicKey, keyId: keys.keyId,
        deviceId: d.device_id, credential: d.credential, email: d.email, name: d.name || name};
      await saveDevice(device);
      ui.enroll.hidden = true;
      ui.stage.hidden = false;
      return device;
    }
    pause = outcome.pause;
  }
  throw new PlainError('Nobody approved this browser in time. Reload the page to get a new code.');
}
