// One session with one computer: the session record from the broker, the signed offer and answer through
// the portal, the RTCPeerConnection with its video track and "control" channel, the lease and the end.
//
// Its phases (status.phase): opening, offering, awaiting-answer, connecting, starting, connected, ended.
// Any failure ends it with the words for what went wrong; end() runs once.
import {HTTPError, PlainError, enc, sleep, plainWords} from './common.mjs';
import {cfg, status, ui, viewer, setState, showError} from './page.mjs';
import {MAX_SDP, api, hostKeyOf, hostRefusal, pollMessages, signSignal, verifySignal} from './signalling.mjs';
import {forgetDevice} from './identity.mjs';
import {Input} from './input.mjs';
import {streamStats, statsLine} from './statistics.mjs';
import {writeRemoteClipboard} from './clipboard.mjs';
import {offerSound, playSound, stopSound, takeSoundAnswer} from './sound.mjs';
import {layout, monitorChoice, streamRequest} from './picture.mjs';

const HANDSHAKE_MS = 45000;
const LEASE_MS = 10000;
const PING_MS = 20000;

// The screen is live: each picture is shown as soon as it is decoded, with no jitter buffer target beyond
// what the network itself needs (the computer also asks for a playout delay of zero in its RTP).
function playAtOnce(receiver) {
  if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
  if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = 0;
}

// Unsupported candidates only make the offer longer: keep UDP ones on IPv4 or on an mDNS name (what a
// browser without media permission offers for its host addresses). Relay candidates are never sent: the
// computer refuses an offer that has one.
export function trimOffer(sdp) {
  return sdp.split('\r\n').filter((l) => {
    if (!l.startsWith('a=candidate:')) return true;
    const f = l.split(' ');
    if (f.length < 8 || f[2].toLowerCase() !== 'udp' || f[6] !== 'typ' || f[7].toLowerCase() === 'relay') return false;
    return /^\d+\.\d+\.\d+\.\d+$/.test(f[4]) || /^[0-9a-z-]+\.local$/i.test(f[4]);
  }).join('\r\n');
}

// The ICE servers for the portal's STUN policy ({host, port}, or null for none).
export function iceServersOf(stun) {
  return stun ? [{urls: `stun:${stun.host.includes(':') ? '[' + stun.host + ']' : stun.host}:${stun.port}`}] : [];
}

export class Session {
  constructor(dev) {
    this.dev = dev;
    this.ended = false;
    this.timers = [];
    this.sent = 0;  // our own signals so far
    this.input = new Input(this);
    this.prevStats = null;
    this.response = null;
    this.listeners = [];
  }

  on(target, type, fn, opts) {
    target.addEventListener(type, fn, opts);
    this.listeners.push(() => target.removeEventListener(type, fn, opts));
  }

  async run() {
    try {
      await this.open();
    } catch (e) {
      if (e instanceof HTTPError && e.status === 401) {
        await forgetDevice().catch(() => {});
        viewer.device = null;
      }
      this.end(plainWords(e), true);
    }
  }

  async open() {
    const name = cfg.hostName || 'the computer';
    setState(`Opening a session with ${name}…`, 'opening');
    const cred = this.dev.credential;
    let stun = null;
    try {
      const policy = await api('/api/connect/config', {}, cred);
      if (policy && policy.stun && policy.stun.host) stun = policy.stun;
    } catch (e) {
      if (e instanceof HTTPError && e.status === 401) throw e;
    }
    let rec;
    try {
      rec = await api('/api/connect/open', {host: cfg.host, transport: 'webrtc', viewer_kind: 'browser'}, cred);
    } catch (e) {
      if (e instanceof HTTPError && e.status === 404) {
        throw new PlainError('This computer is not in your account, or its access was withdrawn.');
      }
      if (e instanceof HTTPError && e.status === 403) {
        throw new PlainError('This browser is enrolled, but not as a viewer.');
      }
      const refused = e instanceof HTTPError && e.status === 409 ? hostRefusal(e.data) : '';
      if (refused) throw new PlainError(refused);
      throw e;
    }
    await this.bind(rec);
    if (this.ended) return;
    if (!cfg.hostName && rec.host.name) {
      cfg.hostName = rec.host.name;
      ui.title.textContent = rec.host.name;
      document.title = rec.host.name + ' · Tidewell';
    }
    this.startLease();
    await this.offer(stun);
    if (this.ended) return;
    await this.signals();
  }

  async bind(rec) {
    const raw = await hostKeyOf(rec, cfg.host, this.dev);
    this.rec = rec;
    this.hostKeyId = rec.host.key_id;
    this.hostKey = await crypto.subtle.importKey('raw', raw, {name: 'Ed25519'}, false, ['verify']);
  }

  // Who signs and checks this session's signals.
  get peer() {
    return {session: this.rec.id, keyId: this.dev.keyId, privateKey: this.dev.privateKey, hostKeyId: this.hostKeyId,
      hostKey: this.hostKey};
  }

  async sign(kind, sdp) {
    this.sent += 1;
    return signSignal(this.peer, this.sent, kind, sdp);
  }

  async publish(kind, sdp, keepalive) {
    const jws = await this.sign(kind, sdp);
    const headers = {'Content-Type': 'application/json', Authorization: 'Bearer ' + this.dev.credential};
    const res = await fetch(`/api/connect/${this.rec.id}/signal`,
        {method: 'POST', headers, body: JSON.stringify({jws}), cache: 'no-store', keepalive: !!keepalive});
    const data = await res.json().catch(() => ({}));
    if (!res.ok) throw new HTTPError(res.status, data.error || '');
    if (data.accepted !== true) throw new PlainError('The portal did not take the connection offer.');
  }

  verify(jws, sequence) {
    return verifySignal(this.peer, jws, sequence);
  }

  async offer(stun) {
    setState('Preparing the connection…', 'offering');
    const iceServers = iceServersOf(stun);
    const pc = new RTCPeerConnection({iceServers, bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require'});
    this.pc = pc;
    const tr = pc.addTransceiver('video', {direction: 'recvonly'});
    playAtOnce(tr.receiver);
    // Only what the computer sends: H.264, constrained baseline, packetization mode 1. It also keeps the
    // offer small enough for one signal.
    if (RTCRtpReceiver.getCapabilities && tr.setCodecPreferences) {
      const caps = RTCRtpReceiver.getCapabilities('video').codecs;
      const h264 = caps.filter((c) => c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || '') &&
          /profile-level-id=42e01f/.test(c.sdpFmtpLine || ''));
      if (h264.length) tr.setCodecPreferences(h264);
    }
    offerSound(pc);
    pc.ontrack = (e) => {
      if (e.track.kind === 'audio') return playSound(e.track);
      ui.video.srcObject = e.streams[0] || new MediaStream([e.track]);
      ui.video.play().catch(() => {});
    };
    pc.onconnectionstatechange = () => {
      if (this.ended) return;
      if (pc.connectionState === 'failed') {
        this.end('The network path to the computer failed.', true);
      } else if (pc.connectionState === 'disconnected') {
        setState('The connection is interrupted; waiting for it to come back…');
      } else if (pc.connectionState === 'connected' && status.streaming) {
        setState(`Connected to ${cfg.hostName || 'the computer'}`, 'connected');
      }
    };
    const dc = pc.createDataChannel('control', {ordered: true});
    this.dc = dc;
    dc.onopen = () => this.channelOpen();
    dc.onmessage = (e) => this.message(e.data);
    dc.onclose = () => this.end(status.streaming ? 'The computer closed the connection.' :
        'The computer closed the connection before the stream started.', !status.streaming);

    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const t = setTimeout(resolve, 5000);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(t);
          resolve();
        }
      });
    });
    if (this.ended) return;
    const sdp = trimOffer(pc.localDescription.sdp);
    if (!/a=candidate:/.test(sdp)) throw new PlainError('This browser found no network address to offer.');
    if (enc.encode(sdp).length > MAX_SDP) {
      throw new PlainError('This browser\'s connection offer is too large to send through the portal.');
    }
    setState(`Waiting for ${cfg.hostName || 'the computer'} to answer…`, 'awaiting-answer');
    await this.publish('offer', sdp);
    this.handshake = setTimeout(() => {
      if (!this.channelReady) {
        this.end('The computer did not answer in time. Check that solvane-host is running on it.', true);
      }
    }, HANDSHAKE_MS);
    this.timers.push(() => clearTimeout(this.handshake));
  }

  // Signals after the offer: the answer, then (for as long as the session lasts) a close.
  async signals() {
    let after = 0;
    let answered = false;
    while (!this.ended) {
      let r;
      try {
        r = await api(`/api/connect/${this.rec.id}/poll`, {after}, this.dev.credential);
      } catch (e) {
        if (this.ended) return;
        if (e instanceof HTTPError && (e.status === 404 || e.status === 401 || e.status === 403)) throw e;
        await sleep(1000);
        continue;
      }
      if (this.ended) return;
      const messages = pollMessages(r, after);
      for (let n = 0; n < messages.length; n++) {
        const s = await this.verify(messages[n], after + n + 1);
        if (s.kind === 'close') {
          this.end(answered ? 'The computer ended the session.' : 'The computer turned the session down.', !answered);
          return;
        }
        if (s.kind !== 'answer' || answered) throw new PlainError('The computer sent an unexpected message.');
        answered = true;
        setState('Connecting…', 'connecting');
        await this.pc.setRemoteDescription({type: 'answer', sdp: s.sdp});
      }
      after = r.cursor;
      if (r.closed) {
        this.end(answered ? 'The session was closed.' : 'The session was closed before the computer answered.', !answered);
        return;
      }
    }
  }

  startLease() {
    const id = setInterval(async () => {
      try {
        const rec = await api(`/api/connect/${this.rec.id}/lease`, {}, this.dev.credential);
        if (rec.id !== this.rec.id) throw new PlainError('lease');
      } catch (e) {
        if (this.ended) return;
        if (e instanceof HTTPError && [401, 403, 404, 409].includes(e.status)) {
          this.end('The portal no longer holds this session open.', true);
        }
      }
    }, LEASE_MS);
    this.timers.push(() => clearInterval(id));
  }

  channelOpen() {
    this.channelReady = true;
    clearTimeout(this.handshake);
    setState('Starting the stream…', 'starting');
    this.send({type: 'stream', version: 1});
    this.request = monitorChoice.request(streamRequest());
    this.send(this.request);
    const ping = setInterval(() => this.send({type: 'ping'}), PING_MS);
    this.timers.push(() => clearInterval(ping));
    const stats = setInterval(() => this.readStats(), 1000);
    this.timers.push(() => clearInterval(stats));
    this.input.bindInput();
    ui.disconnect.disabled = false;
    ui.fullscreen.disabled = false;
  }

  send(obj) {
    if (!this.dc || this.dc.readyState !== 'open') return false;
    this.dc.send(JSON.stringify(obj));
    return true;
  }

  message(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!m || typeof m !== 'object') return;
    monitorChoice.take(m);
    if (typeof m.error === 'string') {
      this.end(`The computer stopped the stream: ${m.error}`, true);
      return;
    }
    if (typeof m.clipboard === 'string') {
      writeRemoteClipboard(m.clipboard);
      return;
    }
    if (m.version === 1 && Number.isInteger(m.width) && Number.isInteger(m.height) && !this.response) {
      this.response = m;
      status.response = m;
      takeSoundAnswer(m);
      if (m.sourceWidth > 0 && m.sourceHeight > 0) {
        try {
          localStorage.setItem('tidewell-source:' + cfg.host, JSON.stringify([m.sourceWidth, m.sourceHeight]));
        } catch (e) {
          // Storage is optional.
        }
      }
      ui.video.width = m.width;
      ui.video.height = m.height;
      layout();
      setState('Waiting for the first picture…', 'starting');
    }
    if (m.streaming === true) {
      status.streaming = true;
      status.phase = 'connected';
      setState(`Connected to ${cfg.hostName || 'the computer'}`, 'connected');
      ui.keys.focus({preventScroll: true});
    }
  }

  async readStats() {
    if (!this.pc || this.ended) return;
    const {next, stats} = streamStats(await this.pc.getStats(), this.prevStats);
    this.prevStats = next;
    if (!stats) return;
    const s = {...stats, width: ui.video.videoWidth, height: ui.video.videoHeight};
    status.stats = s;
    ui.stats.textContent = statsLine(s);
  }

  // ---- the end ----
  end(reason, isError) {
    if (this.ended) return;
    this.ended = true;
    for (const stop of this.timers) stop();
    for (const off of this.listeners) off();
    this.input.releaseKeys();
    let grace = 0;
    if (this.dc && this.dc.readyState === 'open') {
      try {
        this.dc.send(JSON.stringify({type: 'close'}));
        grace = 500;  // so that the close reaches the computer before the connection goes
      } catch (e) {
        // Closing anyway.
      }
    }
    if (this.rec && this.hostKey) this.publish('close', '', true).catch(() => {});
    const {dc, pc} = this;
    setTimeout(() => {
      if (dc) dc.close();
      if (pc) pc.close();
    }, grace);
    ui.video.srcObject = null;
    stopSound();
    status.streaming = false;
    ui.stats.textContent = '';
    ui.disconnect.disabled = true;
    ui.fullscreen.disabled = true;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    setState(isError ? 'Not connected' : 'Session ended', 'ended');
    showError(isError ? reason : '');
    ui.endedText.textContent = isError ? 'Not connected.' : reason;
    ui.ended.hidden = false;
    ui.reconnect.focus();
    if (viewer.current === this) viewer.current = null;
  }
}
