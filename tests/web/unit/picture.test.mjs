import {test} from 'node:test';
import assert from 'node:assert/strict';
import {pictureSize, letterbox, listedMonitors, shownSize} from '../../../src/portal/web/picture.mjs';

test('the picture asked for keeps the screen\'s aspect within what the agent takes', () => {
  const cases = [
    // [screen, picture, kbps]
    [[1280, 720], [1280, 720], 2488], [[1920, 1080], [1280, 720], 2488], [[3840, 2160], [1280, 720], 2488],
    [[1024, 768], [1024, 768], 2123], [[1600, 1200], [1024, 768], 2123], [[800, 600], [800, 600], 1296],
    [[1920, 1200], [1204, 752], 2445] /* 1228x768 would pass level 3.1 */, [[3840, 1080], [1280, 360], 1244], [[1080, 1920], [432, 768], 896],
    [[641, 481], [640, 480], 829], [[320, 240], [320, 240], 500], [[300, 200], [1280, 720], 2488],
    [[2000, 100], [1280, 720], 2488],  // nothing fits that shape
  ];
  for (const [src, [width, height], kbps] of cases) {
    assert.deepEqual(pictureSize(src), {width, height, kbps}, src.join('x'));
    assert.ok(width % 2 === 0 && height % 2 === 0);
  }
});

test('the video is letterboxed in the stage at the screen\'s aspect', () => {
  const cases = [
    [1000, 1000, null, {left: 0, top: 218.75, width: 1000, height: 562.5}],
    [1600, 450, {width: 1280, height: 720}, {left: 400, top: 0, width: 800, height: 450}],
    // The picture was scaled to 16:9 for the encoder; the screen is 4:3.
    [1600, 900, {width: 1280, height: 720, sourceWidth: 1024, sourceHeight: 768}, {left: 200, top: 0, width: 1200, height: 900}],
    [800, 800, {width: 640, height: 480, sourceWidth: 0, sourceHeight: 0}, {left: 0, top: 100, width: 800, height: 600}],
  ];
  for (const [sw, sh, m, box] of cases) assert.deepEqual(letterbox(sw, sh, m), box, JSON.stringify([sw, sh, m]));
});

test('only well-formed monitors are listed, and a choice shows its monitor or the box of all', () => {
  const a = {name: 'DP-1', x: 0, y: 0, width: 1920, height: 1080, primary: true};
  const b = {name: 'HDMI-1', x: 1920, y: 120, width: 1280, height: 1024};
  const bad = [null, {...b, name: ''}, {...b, name: 5}, {...b, x: 1.5}, {...b, width: '1280'}, {name: 'X', x: 0, y: 0}];
  assert.deepEqual(listedMonitors({monitors: [a, ...bad, b]}), [a, b]);
  assert.deepEqual(listedMonitors({monitors: 'DP-1'}), []);
  assert.deepEqual(listedMonitors({}), []);
  assert.deepEqual(shownSize([a, b], ''), [3200, 1144]);
  assert.deepEqual(shownSize([a, b], 'HDMI-1'), [1280, 1024]);
  assert.equal(shownSize([a, b], 'gone'), null);
  assert.equal(shownSize([], ''), null);
});
