// The picture: what size to ask the computer for, where the video sits in the stage, and which monitor.
import {cfg, ui, viewer} from './page.mjs';
import {withClipboard} from './clipboard.mjs';
import {withSound} from './sound.mjs';

// What the agent accepts: 320..1280 x 240..768, H.264 level 3.1 at 30 fps.
const fits = (w, h) => w >= 320 && h >= 240 && w <= 1280 && h <= 768 && w * h <= 1048576 &&
    30 * Math.ceil(w / 16) * Math.ceil(h / 16) <= 108000;

// The largest even picture of the source's aspect that the agent accepts, no larger than the source; its
// bit rate. src: [width, height] of the computer's screen.
export function pictureSize(src) {
  const aspect = src[0] / src[1];
  let best = [1280, 720];
  for (let w = Math.min(1280, src[0] - src[0] % 2); w >= 320; w -= 2) {
    let h = Math.round(w / aspect);
    h -= h % 2;
    if (fits(w, h)) {
      best = [w, h];
      break;
    }
  }
  const kbps = Math.min(4000, Math.max(500, Math.round(best[0] * best[1] * 30 * 0.09 / 1000)));
  return {width: best[0], height: best[1], kbps};
}

// The picture size to ask for: the computer's aspect (remembered from the last session) within what the
// agent accepts, no larger than the computer's screen.
export function streamRequest() {
  let src = [1280, 720];
  try {
    const saved = JSON.parse(localStorage.getItem('tidewell-source:' + cfg.host) || 'null');
    if (Array.isArray(saved) && saved[0] > 0 && saved[1] > 0) src = saved;
  } catch (e) {
    // The default then.
  }
  const {width, height, kbps} = pictureSize(src);
  return withSound(withClipboard({version: 1, width, height, fps: 30, kbps}));
}

// The video's box in a stage of sw x sh with the computer's aspect kept (letterboxed): the picture may
// have been scaled to another aspect for the encoder; showing it at the screen's own aspect undoes that.
// m: the session's response, or null before it.
export function letterbox(sw, sh, m) {
  let aspect = 16 / 9;
  if (m) aspect = m.sourceWidth > 0 && m.sourceHeight > 0 ? m.sourceWidth / m.sourceHeight : m.width / m.height;
  let w = sw;
  let h = sw / aspect;
  if (h > sh) {
    h = sh;
    w = sh * aspect;
  }
  return {left: (sw - w) / 2, top: (sh - h) / 2, width: w, height: h};
}

export function layout() {
  const m = viewer.current && viewer.current.response;
  const b = letterbox(ui.stage.clientWidth, ui.stage.clientHeight, m);
  Object.assign(ui.video.style, {left: `${b.left}px`, top: `${b.top}px`, width: `${b.width}px`, height: `${b.height}px`});
}

// The monitors a session response lists, each well formed; [] for any other message.
export function listedMonitors(m) {
  return (Array.isArray(m.monitors) ? m.monitors : []).filter((d) => d &&
      typeof d.name === 'string' && d.name !== '' && Number.isInteger(d.x) && Number.isInteger(d.y) &&
      Number.isInteger(d.width) && Number.isInteger(d.height));
}
// The size of what a choice shows: the monitor, or the box around all of them; null for none.
export function shownSize(listed, chosen) {
  const shown = listed.filter((d) => !chosen || d.name === chosen);
  if (!shown.length) return null;
  const w = Math.max(...shown.map((d) => d.x + d.width)) - Math.min(...shown.map((d) => d.x));
  const h = Math.max(...shown.map((d) => d.y + d.height)) - Math.min(...shown.map((d) => d.y));
  return [w, h];
}

// The monitor choice: every request asks the computer to list its monitors (a computer that does not know
// the member ignores it); when its answer lists more than one, a select in the toolbar offers them, and a
// choice reconnects with "monitor" set. The choice holds for this page; a monitor that has gone away is
// forgotten, so that Reconnect then shows all of them again. restart: opens a new session.
export let monitorChoice = null;
export function setUpMonitorChoice(restart) {
  let chosen = '';
  let listed = [];
  const select = document.createElement('select');
  select.id = 'monitor';
  select.setAttribute('aria-label', 'Monitor');
  select.hidden = true;
  ui.fullscreen.parentNode.insertBefore(select, ui.fullscreen);
  select.onchange = () => {
    chosen = select.value;
    // The next picture takes the shape of what it shows.
    const size = shownSize(listed, chosen);
    if (size) {
      try {
        localStorage.setItem('tidewell-source:' + cfg.host, JSON.stringify(size));
      } catch (e) {
        // Storage is optional.
      }
    }
    if (viewer.current) viewer.current.end('Switching monitors…', false);
    restart();
  };
  monitorChoice = {
    request(req) {
      req.monitors = true;
      if (chosen) req.monitor = chosen;
      return req;
    },
    take(m) {
      if (m.error === 'unknown monitor') chosen = '';
      if (m.version !== 1 || !Number.isInteger(m.width)) return;  // only the session response lists them
      const list = listedMonitors(m);
      listed = list;
      select.replaceChildren(new Option('All monitors', ''));
      for (const d of list) {
        const option = new Option(d.primary === true ? `${d.name} (primary)` : d.name, d.name);
        option.title = `${d.width} × ${d.height}`;  // the toolbar has little room: the size on hover
        select.add(option);
      }
      select.value = list.some((d) => d.name === chosen) ? chosen : '';
      select.hidden = list.length < 2;
    },
  };
}
