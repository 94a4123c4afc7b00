// Talking to the portal: its JSON API, the compact JWS every signal travels as, and the checks on what the
// portal relays from the computer (the session record, the host's signals, the order of a poll's batch).
import {HTTPError, PlainError, dec, enc, b64u, unb64u, sameMembers, sha256hex, validID} from './common.mjs';

export const SIGNAL_TYPE = 'tidewell-ice+jws';
export const MAX_SDP = 4095;

// ---- the portal's JSON API ----
export async function call(path, body, credential) {
  const headers = {'Content-Type': 'application/json'};
  if (credential) headers.Authorization = 'Bearer ' + credential;
  const res = await fetch(path, {method: 'POST', headers, body: JSON.stringify(body), cache: 'no-store'});
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    throw new HTTPError(res.status, 'not JSON');
  }
  return {status: res.status, data: data || {}};
}
export async function api(path, body, credential) {
  const r = await call(path, body, credential);
  if (r.status < 200 || r.status > 299) {
    const e = new HTTPError(r.status, r.data.error || '');
    e.data = r.data;
    throw e;
  }
  return r.data;
}

export async function compactJWS(privateKey, header, payload) {
  const input = b64u(enc.encode(header)) + '.' + b64u(enc.encode(payload));
  const sig = await crypto.subtle.sign({name: 'Ed25519'}, privateKey, enc.encode(input));
  return input + '.' + b64u(sig);
}

// ---- a computer that cannot take a session now ----
// "5 minutes ago" for a Unix second in the past; "never" for 0.
export function ago(unix, now = Date.now() / 1000) {
  if (!(unix > 0)) return 'never';
  const s = Math.max(0, Math.floor(now - unix));
  if (s < 60) return 'less than a minute ago';
  const [n, unit] = s < 3600 ? [Math.floor(s / 60), 'minute'] : s < 86400 ? [Math.floor(s / 3600), 'hour'] :
      [Math.floor(s / 86400), 'day'];
  return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
}
// The words for the portal's refusal to open a session with a busy or offline computer; '' for others.
export function hostRefusal(data, now = Date.now() / 1000) {
  if (!data || typeof data.name !== 'string') return '';
  if (data.error === 'host_busy') return `${data.name} is in use by another viewer; try again when that session ends`;
  if (data.error === 'host_offline') return `${data.name} is offline (last seen ${ago(data.last_seen, now)})`;
  return '';
}

// ---- the session record and the host's signals ----
// The session record must name the computer asked for and this browser with its own key; the host's key
// from it is the one every host signal must verify with. The host's raw public key, or a PlainError.
export async function hostKeyOf(rec, host, dev) {
  const bad = () => new PlainError('The portal answered with a session this page cannot trust.');
  if (!rec || !validID(rec.id) || !rec.host || !rec.viewer || rec.host.id !== host ||
      rec.viewer.id !== dev.deviceId || rec.viewer.key_id !== dev.keyId ||
      rec.transport !== 'webrtc' || rec.viewer_kind !== 'browser') {
    throw bad();
  }
  let raw;
  try {
    raw = unb64u(rec.host.public_key);
  } catch (e) {
    throw bad();
  }
  if (raw.length !== 32 || (await sha256hex(raw)) !== rec.host.key_id) throw bad();
  return raw;
}

// Our signal numbered `sequence` in the session (peer: {session, keyId, hostKeyId, privateKey}).
export function signSignal(peer, sequence, kind, sdp) {
  const signal = {version: 1, session: peer.session, from: peer.keyId, to: peer.hostKeyId, sequence, kind, sdp};
  const header = JSON.stringify({alg: 'Ed25519', typ: SIGNAL_TYPE, kid: peer.keyId});
  return compactJWS(peer.privateKey, header, JSON.stringify(signal));
}

// A host signal: signed by the host's key over the text as received, bound to this session, from the
// host to us, numbered as the next one (peer: {session, keyId, hostKeyId, hostKey}).
export async function verifySignal(peer, jws, sequence) {
  const reject = () => new PlainError('A message claiming to come from the computer failed its signature ' +
      'check. The session was stopped.');
  if (typeof jws !== 'string' || jws.length > 8192) throw reject();
  const parts = jws.split('.');
  if (parts.length !== 3) throw reject();
  let header, signal;
  try {
    header = JSON.parse(dec.decode(unb64u(parts[0])));
    if (!sameMembers(header, ['alg', 'typ', 'kid']) || header.alg !== 'Ed25519' || header.typ !== SIGNAL_TYPE ||
        header.kid !== peer.hostKeyId) {
      throw reject();
    }
    const ok = await crypto.subtle.verify({name: 'Ed25519'}, peer.hostKey, unb64u(parts[2]),
        enc.encode(parts[0] + '.' + parts[1]));
    if (!ok) throw reject();
    signal = JSON.parse(dec.decode(unb64u(parts[1])));
  } catch (e) {
    throw reject();
  }
  if (!sameMembers(signal, ['version', 'session', 'from', 'to', 'sequence', 'kind', 'sdp']) ||
      signal.version !== 1 || signal.session !== peer.session || signal.from !== peer.hostKeyId ||
      signal.to !== peer.keyId || signal.sequence !== sequence || typeof signal.sdp !== 'string' ||
      signal.sdp.length > MAX_SDP) {
    throw reject();
  }
  if (/(^|\s)typ\s+relay(\s|$)/i.test(signal.sdp)) throw reject();
  return signal;
}

// The messages of one poll answer after cursor `after`: at most four, numbered on from it.
export function pollMessages(r, after) {
  const messages = Array.isArray(r.messages) ? r.messages : [];
  if (messages.length > 4 || r.cursor !== after + messages.length) {
    throw new PlainError('The portal relayed the computer\'s messages out of order.');
  }
  return messages;
}
