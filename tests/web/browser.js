// Drives Debian's Chromium for the C++ browser tests, one JSON line per command on stdin and one answer per
// line on stdout:
//   {"id":1,"eval":"expression"}            -> {"id":1,"value":...} | {"id":1,"error":"..."}
//   {"id":2,"wait":"expression","ms":5000}  -> waits until the expression is truthy in the page
//   {"id":3,"screenshot":"/path/file.png"}  -> saves a screenshot of the page
//   {"id":4,"input":"mouse.click","args":[x,y]} -> real input through the browser (mouse, keyboard,
//                                               touchscreen methods of playwright), then {"value":true}
//   {"id":5,"goto":"https://..."}           -> navigates and waits for the load
//   {"id":6,"cdp":"Input.dispatchTouchEvent","params":{...}} -> one DevTools protocol call on the page
// The pages under pages/ are served from http://127.0.0.1 (a secure context). The first line written is
// {"ready":true,"url":...,"pages":...} once the page has loaded (pages: the address of pages/). End of
// stdin, SIGTERM or the time limit closes the browser and exits; nothing keeps running after the test.
//
// Usage: node browser.js <page.html | --url URL> [--limit-seconds N] [--arg CHROMIUM_SWITCH]...
// With --url the browser opens that address (a test server of its own, e.g. the portal) instead of a page
// of pages/; media permission is then granted to that origin.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const page = args[0] || 'peer.html';
let limitSeconds = 60;
const li = args.indexOf('--limit-seconds');
if (li >= 0) limitSeconds = Number(args[li + 1]);
const ui = args.indexOf('--url');
const startURL = ui >= 0 ? args[ui + 1] : '';
const extraArgs = [];
args.forEach((a, i) => { if (a === '--arg') extraArgs.push(args[i + 1]); });

const root = path.join(__dirname, 'pages');
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// TW_CHROMIUM, else chromium on PATH.
function chromiumPath() {
  if (process.env.TW_CHROMIUM) return process.env.TW_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir.startsWith('/')) continue;
    const file = path.join(dir, 'chromium');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch (e) {
      // Not in this directory.
    }
  }
  return '/usr/bin/chromium';
}

function write(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

let browserContext = null;
let server = null;
let profile = null;
let ending = false;

async function end(code) {
  if (ending) return;
  ending = true;
  try {
    if (browserContext) await browserContext.close();
  } catch (e) {
    // The browser is gone already.
  }
  if (server) server.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  process.exit(code);
}

async function main() {
  server = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, 'http://127.0.0.1').pathname);
    const file = path.join(root, name);
    if (!fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(name)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = startURL || `http://127.0.0.1:${server.address().port}/${page}`;

  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-chromium-'));
  browserContext = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 800, height: 600 },
    hasTouch: true, // touchscreen input for pages that map touch
    args: [
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--disable-gpu',
      '--disable-quic',
      '--allow-loopback-in-peer-connection',
      // Real addresses instead of mDNS names, so no multicast query leaves the machine.
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--metrics-recording-only',
      ...extraArgs,
    ],
  });
  // With media permission Chromium lists every interface, loopback included (the switch above adds it);
  // without it only the default route's address would be offered.
  await browserContext.grantPermissions(['camera', 'microphone'], { origin: new URL(url).origin });
  const p = browserContext.pages()[0] || (await browserContext.newPage());
  p.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
  p.on('pageerror', (e) => process.stderr.write(`page error: ${e.message}\n`));
  await p.goto(url);
  write({ ready: true, url, pages: `http://127.0.0.1:${server.address().port}/` });

  let cdp = null;
  const rl = readline.createInterface({ input: process.stdin });
  // Commands run one after another, in order.
  let chain = Promise.resolve();
  rl.on('line', (line) => {
    chain = chain.then(async () => {
      let cmd;
      try {
        cmd = JSON.parse(line);
      } catch (e) {
        write({ error: 'bad command line' });
        return;
      }
      try {
        if (cmd.eval !== undefined) {
          const value = await p.evaluate(cmd.eval);
          write({ id: cmd.id, value: value === undefined ? null : value });
        } else if (cmd.wait !== undefined) {
          // Polled through evaluate (the DevTools protocol), which a page's Content-Security-Policy does not
          // govern, unlike waitForFunction's string predicates.
          const until = Date.now() + (cmd.ms || 10000);
          let last = null;
          for (;;) {
            try {
              last = await p.evaluate(`!!(${cmd.wait})`);
            } catch (e) {
              last = String(e && e.message ? e.message : e);  // between two documents, or a bad expression
            }
            if (last === true) break;
            if (Date.now() > until) throw new Error(`timed out waiting for ${cmd.wait} (${last})`);
            await new Promise((r) => setTimeout(r, 50));
          }
          write({ id: cmd.id, value: true });
        } else if (cmd.input !== undefined) {
          const [device, method] = cmd.input.split('.');
          if (!['mouse', 'keyboard', 'touchscreen'].includes(device) || typeof p[device][method] !== 'function') {
            throw new Error('unknown input ' + cmd.input);
          }
          await p[device][method](...(cmd.args || []));
          write({ id: cmd.id, value: true });
        } else if (cmd.cdp !== undefined) {
          if (!cdp) cdp = await browserContext.newCDPSession(p);
          write({ id: cmd.id, value: (await cdp.send(cmd.cdp, cmd.params || {})) || null });
        } else if (cmd.goto !== undefined) {
          await p.goto(cmd.goto);
          write({ id: cmd.id, value: p.url() });
        } else if (cmd.screenshot !== undefined) {
          await p.screenshot({ path: cmd.screenshot });
          write({ id: cmd.id, value: cmd.screenshot });
        } else {
          write({ id: cmd.id, error: 'unknown command' });
        }
      } catch (e) {
        write({ id: cmd.id, error: String(e && e.message ? e.message : e) });
      }
    });
  });
  rl.on('close', () => chain.then(() => end(0)));
}

process.on('SIGTERM', () => end(1));
process.on('SIGINT', () => end(1));
setTimeout(() => {
  process.stderr.write(`browser.js: time limit of ${limitSeconds} s reached\n`);
  end(2);
}, limitSeconds * 1000).unref();

main().catch((e) => {
  process.stderr.write(`browser.js: ${e && e.stack ? e.stack : e}\n`);
  end(1);
});
