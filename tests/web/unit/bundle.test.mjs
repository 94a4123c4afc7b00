// The script the portal serves as /viewer.js: the modules joined by cmake/web_assets_gen.cmake.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync, readdirSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const web = fileURLToPath(new URL('../../../src/portal/web/', import.meta.url));
const bundlePath = process.env.TW_VIEWER_BUNDLE;

// The bundle puts every module's top-level names in one scope: two of one name would be a syntax error
// (const, let, class) or, for functions, the later one silently replacing the earlier one.
test('the modules\' top-level names are unique across the page', () => {
  const owner = new Map();
  for (const file of readdirSync(web).filter((f) => f.endsWith('.mjs'))) {
    const text = readFileSync(web + file, 'utf8');
    for (const m of text.matchAll(/^(?:export )?(?:async function|function|class|const|let) ([A-Za-z_$][\w$]*)/gm)) {
      assert.equal(owner.get(m[1]), undefined, `${m[1]} in ${file} and ${owner.get(m[1])}`);
      owner.set(m[1], file);
    }
  }
  assert.ok(owner.size > 40);
});

test('the bundle is one classic script of every module, no import or export left', {skip: !bundlePath &&
    'TW_VIEWER_BUNDLE names the built bundle (ctest sets it)'}, () => {
  const text = readFileSync(bundlePath, 'utf8');
  assert.doesNotThrow(() => new vm.Script(text, {filename: 'viewer.js'}));
  assert.doesNotMatch(text, /^\s*(import|export)[\s{*]/m);
  for (const file of readdirSync(web).filter((f) => f.endsWith('.mjs'))) {
    assert.match(text, new RegExp(`^// ---- ${file.replace('.', '\\.')} ----$`, 'm'), file);
  }
  assert.ok(text.indexOf('// ---- main.mjs ----') > text.indexOf('// ---- session.mjs ----'), 'the entry runs last');
  // Loaded where there is no page, it stops at the page's first element, not before: every module's own
  // top level ran.
  const sandbox = {TextEncoder, TextDecoder, document: {getElementById: () => null}};
  assert.throws(() => vm.runInNewContext(text, sandbox), /Cannot read properties of null \(reading 'dataset'\)/);
});
