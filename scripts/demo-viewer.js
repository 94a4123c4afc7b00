// The demo's own look at the remote desktop: headless Chromium opens the portal's sign-in link, clicks its
// sign-in button, follows the home page's "Connect" to the viewer, is enrolled as a viewer, waits for decoded video and saves a
// screenshot. Then it disconnects, so the host is free for a person's browser.
//
// Usage: node scripts/demo-viewer.js <sign-in link> <certificate pin> <screenshot.png>
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', 'tests', 'web', 'node_modules', 'playwright-core'));

async function main() {
  const [link, pin, shot] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-demo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TW_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    // Headless Chromium offers no address of its own without media permission (a real browser offers its
    // interfaces behind mDNS names); with it, and without the mDNS names, it offers this computer's addresses.
    args: ['--disable-gpu', `--ignore-certificate-errors-spki-list=${pin}`, '--no-first-run',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  await context.grantPermissions(['camera', 'microphone'], { origin: new URL(link).origin });
  const timer = setTimeout(() => {
    process.stderr.write('demo-viewer: no picture within 90 s\n');
    process.exit(1);
  }, 90000);
  const page = context.pages()[0] || (await context.newPage());
  try {
    await page.goto(link);
    // Opening the link only shows the sign-in page; its button signs in.
    await Promise.all([page.waitForURL(new URL('/', link).href), page.click('#sign-in')]);
    await page.click('a.button');
    // The demo's portal approves this account's enrollments by itself (--auto-approve): the page's own
    // polling finds this browser approved, so the owner's "Approve" is not needed here.
    await page.waitForFunction(
      () => window.tidewellViewer && window.tidewellViewer.stats && window.tidewellViewer.stats.framesDecoded > 30,
      null, { timeout: 60000 });
    await page.screenshot({ path: shot });
    const v = await page.evaluate(() => [document.getElementById('video').videoWidth,
      document.getElementById('video').videoHeight]);
    process.stdout.write(`demo-viewer: ${v[0]}x${v[1]} video decoded in the browser\n`);
    await page.goto(new URL('/', link).href);  // ends the session
  } catch (e) {
    const state = await page.evaluate(() => JSON.stringify(window.tidewellViewer || null)).catch(() => 'unknown');
    throw new Error(`${e.message}; viewer state: ${state}`);
  } finally {
    clearTimeout(timer);
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((e) => {
  process.stderr.write(`demo-viewer: ${e.message}\n`);
  process.exit(1);
});
