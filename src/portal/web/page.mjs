// The page's elements, its settings from the server (data attributes of #viewer), what it shows of the
// session's state, and the viewer's two live things: this browser's device and the current session.
// bindPage() fills them once the document is there; until then they are empty (so the other modules can be
// loaded, and tested, without a page).

export const cfg = {host: '', hostName: '', email: '', csrf: ''};
export const ui = {};
// The device record (identity) and the session now open (session), shared by the page's controls.
export const viewer = {device: null, current: null};

// What tests and curious people can read; the page never reads it back.
export const status = {phase: 'loading', state: '', error: '', response: null, streaming: false, stats: null,
  keyboardLocked: false, sound: 'off'};

export function bindPage() {
  const root = document.getElementById('viewer');
  Object.assign(cfg, {
    host: root.dataset.host,
    hostName: root.dataset.hostName || '',
    email: root.dataset.email || '',
    csrf: root.dataset.csrf || '',
  });
  const $ = (id) => document.getElementById(id);
  Object.assign(ui, {
    state: $('state'), error: $('error'), stats: $('stats'), enroll: $('enroll'), code: $('code'),
    enrollAction: $('enroll-action'), stage: $('stage'), video: $('video'), keys: $('keys'), ended: $('ended'),
    endedText: $('ended-text'), reconnect: $('reconnect'), fullscreen: $('fullscreen'), disconnect: $('disconnect'),
    title: $('title'),
  });
  window.tidewellViewer = status;
}

export function setState(text, phase) {
  status.state = text;
  if (phase) status.phase = phase;
  ui.state.textContent = text;
}
export function showError(text) {
  status.error = text || '';
  ui.error.textContent = text || '';
  ui.error.hidden = !text;
}

