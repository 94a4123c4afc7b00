// The shared clipboard (text), only while the person has it on: the computer's copies are written to this
// browser's clipboard, and this browser's clipboard is sent when the page gets the focus or before a paste.
import {enc} from './common.mjs';
import {ui, viewer} from './page.mjs';

// The host's control path carries lines of at most 64 KiB, so the page sends less than the agent's 1 MiB.
export const MAX_CLIPBOARD_BYTES = 60000;
export let clipboardToggle = null;
let clipboardSent = null;  // the text last sent or received, so an unchanged clipboard is not sent again

export function setUpClipboard() {
  clipboardToggle = (() => {
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = 'clipboard';
    try {
      box.checked = localStorage.getItem('tidewell-clipboard') === 'on';
    } catch (e) {
      // Off then.
    }
    label.append(box, ' Clipboard');
    label.style.whiteSpace = 'nowrap';  // box and word stay together when the stats crowd the bar
    label.title = 'Share copied text with the computer (applies from the next connection)';
    ui.disconnect.parentNode.insertBefore(label, ui.disconnect);
    box.onchange = () => {
      try {
        localStorage.setItem('tidewell-clipboard', box.checked ? 'on' : 'off');
      } catch (e) {
        // Only this page then.
      }
    };
    return box;
  })();
  window.addEventListener('focus', () => sendLocalClipboard());
  // The paste shortcut: the computer gets the keys too, so its paste follows the text closely.
  ui.keys.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'v' || e.key === 'V')) sendLocalClipboard();
  }, true);
}

export function withClipboard(req) {
  if (clipboardToggle && clipboardToggle.checked) req.clipboard = true;
  return req;
}
function clipboardOn() {
  const current = viewer.current;
  return clipboardToggle.checked && current && current.response && current.response.clipboard === true;
}
export function writeRemoteClipboard(text) {
  if (!clipboardOn() || !navigator.clipboard || !navigator.clipboard.writeText) return;
  clipboardSent = text;
  navigator.clipboard.writeText(text).catch(() => {
    // The browser refused (no focus or no permission); the next copy on the computer tries again.
  });
}
async function sendLocalClipboard() {
  if (!clipboardOn() || !navigator.clipboard || !navigator.clipboard.readText) return;
  let text;
  try {
    text = await navigator.clipboard.readText();
  } catch (e) {
    return;  // the browser asks the person, or does not allow reading here
  }
  if (typeof text !== 'string' || text === clipboardSent || enc.encode(text).length > MAX_CLIPBOARD_BYTES) return;
  if (viewer.current.send({type: 'clipboard', text})) clipboardSent = text;
}
