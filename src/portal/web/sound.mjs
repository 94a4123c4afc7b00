// The computer's sound, while the person has it on. Off until the person turns it on, like the clipboard: a
// page that starts to make noise by itself is what browsers block (this one connects as it loads, before any
// click), and sound costs the picture 64 kbit/s and the computer a second capture. The choice is remembered;
// Reconnect is then the gesture that lets the browser play. Without one, the line under the state says to
// click.
import {status, ui} from './page.mjs';

let box = null;
let note = null;
let audio = null;
let asked = false;

function say(state, text) {
  status.sound = state;
  note.textContent = text;
  note.hidden = !text;
}
// What play() settles into, unless the computer has said meanwhile that it has no sound.
const played = () => status.sound !== 'none' && say('playing', '');
const blocked = () => status.sound !== 'none' && say('blocked', 'Click or press a key to hear the computer\'s sound');
function resume() {
  if (status.sound === 'blocked' && audio.srcObject) audio.play().then(played).catch(() => {});
}

export function setUpSound() {
  const label = document.createElement('label');
  box = document.createElement('input');
  box.type = 'checkbox';
  box.id = 'sound';
  try {
    box.checked = localStorage.getItem('tidewell-sound') === 'on';
  } catch (e) {
    // Off then.
  }
  label.append(box, ' Sound');
  label.style.whiteSpace = 'nowrap';
  label.title = 'Hear the computer\'s sound (applies from the next connection)';
  ui.disconnect.parentNode.insertBefore(label, ui.disconnect);
  box.onchange = () => {
    try {
      localStorage.setItem('tidewell-sound', box.checked ? 'on' : 'off');
    } catch (e) {
      // Only this page then.
    }
  };
  // Under the session's state line: the toolbar has no room to spare on a small window.
  note = document.createElement('p');
  note.id = 'sound-note';
  note.setAttribute('role', 'status');
  note.hidden = true;
  ui.state.after(note);
  audio = document.createElement('audio');
  audio.id = 'audio';
  ui.stage.append(audio);
  // Any gesture lets the browser play; the page's own input handlers see the same event.
  for (const type of ['pointerdown', 'keydown']) document.addEventListener(type, resume, true);
}

// Asked for as the offer did, whatever the toggle says by then.
export function withSound(req) {
  if (asked) req.audio = true;
  return req;
}

// Asks for the sound in the offer too: a receive-only Opus track (the only codec the computer sends).
export function offerSound(pc) {
  asked = !!box && box.checked;
  if (!asked) return say('off', '');
  const tr = pc.addTransceiver('audio', {direction: 'recvonly'});
  if (RTCRtpReceiver.getCapabilities && tr.setCodecPreferences) {
    const opus = RTCRtpReceiver.getCapabilities('audio').codecs.filter((c) => c.mimeType === 'audio/opus');
    if (opus.length) tr.setCodecPreferences(opus);
  }
  say('asked', '');
}

export function playSound(track) {
  audio.srcObject = new MediaStream([track]);
  audio.play().then(played).catch(blocked);
}

// The session response: the computer sends sound only when it says "audio": true.
export function takeSoundAnswer(m) {
  if (asked && m.audio !== true) {
    audio.pause();
    say('none', 'This computer has no sound');
  }
}

export function stopSound() {
  if (!audio) return;
  audio.srcObject = null;
  say('off', '');
}
