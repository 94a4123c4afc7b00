// What every part of the viewer uses: its two kinds of error and the words a person reads for them, strict
// base64url, ids and the pause between tries. Nothing here touches the page.

export const enc = new TextEncoder();
export const dec = new TextDecoder('utf-8', {fatal: true});

// An error whose message is already what the person should read.
export class PlainError extends Error {}
export class HTTPError extends Error {
  constructor(status, code) {
    super(`HTTP${status} ${code}`);
    this.status = status;
    this.code = code;
  }
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function b64u(bytes) {
  let s = '';
  const b = new Uint8Array(bytes);
  for (let i = 0; i < b.length; i++) s += String.fromCharCode(b[i]);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
// Strict unpadded base64url: the alphabet only, no padding, no stray trailing bits.
export function unb64u(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new PlainError('invalid base64url');
  }
  const bin = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - text.length % 4) % 4));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  if (b64u(out) !== text) throw new PlainError('invalid base64url');
  return out;
}
export function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}
export async function sha256hex(bytes) {
  return hex(await crypto.subtle.digest('SHA-256', bytes));
}
export function randomID() {
  return b64u(crypto.getRandomValues(new Uint8Array(32)));
}
export const validID = (s) => typeof s === 'string' && s.length === 43 && /^[A-Za-z0-9_-]+$/.test(s);

// An object with exactly these members.
export function sameMembers(obj, names) {
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return false;
  const keys = Object.keys(obj);
  return keys.length === names.length && names.every((n) => keys.includes(n));
}

export function plainWords(err) {
  if (err instanceof PlainError) return err.message;
  if (err instanceof HTTPError) {
    if (err.status === 401) return 'This browser is no longer allowed to connect. Enroll it again.';
    if (err.status === 429) return 'The portal asks for a pause. Try again in a few seconds.';
    if (err.status >= 500) return 'The portal is busy or has a problem. Try again in a few seconds.';
    return `The portal refused the request (${err.code || 'HTTP ' + err.status}).`;
  }
  if (err && err.name === 'TypeError') return 'The portal cannot be reached. Check the network connection.';
  return `Something went wrong: ${err && err.message ? err.message : err}`;
}
