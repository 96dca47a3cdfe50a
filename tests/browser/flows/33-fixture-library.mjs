// The patch view's fixture library on the device (Debian's qlcplus-data under
// /usr/share/qlcplus/fixtures, searched through the web service) and the small
// profile editor for a fixture that is in no library.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { watchedContext, connect, waitMessage, ABSENT_SETUP, openWorkspace, shot, eventually } from '../lib/harness.mjs';
import { show } from '../lib/engine-api.mjs';
import { validateLightingPatch } from '../lib/show-rules.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

const LIBRARY = '/usr/share/qlcplus/fixtures';

async function search(page, words) {
  await page.fill('#lib-query', words);
  await page.press('#lib-query', 'Enter');
}
// Visible controls inside `selector` smaller than a fingertip (44 × 44; inputs
// and selects only need the height).
const smallControls = (page, selector) => page.evaluate((sel) => Array.from(document.querySelectorAll(sel + ' :is(button, select, input)'))
  .filter((el) => el.offsetParent !== null)
  .map((el) => [el, el.getBoundingClientRect()])
  .filter(([el, r]) => r.height < 44 || (el.tagName === 'BUTTON' && r.width < 44))
  .map(([el, r]) => (el.id || el.getAttribute('aria-label') || el.textContent) + ' ' + Math.round(r.width) + '×' + Math.round(r.height)), selector);

const libMessage = (page, pattern) =>
  page.waitForFunction((p) => new RegExp(p).test(document.querySelector('#lib-message').textContent), pattern.source);

const fromLibrary = (vp) => ({
  name: `the device library is searched, a damaged definition is refused and a fixture is patched in the chosen mode (${vp.label})`,
  async run(env) {
    if (!existsSync(LIBRARY)) assert.fail(`${LIBRARY} is missing: install Debian's qlcplus-data (scripts/install-deps.sh)`);
    const base = await env.api.reset(show([]));
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'patch');
      await page.waitForSelector('#lib-panel:not([hidden])');

      await search(page, 'zzqx nothing');
      await libMessage(page, /^Nothing in the library matches “zzqx nothing”\.$/);
      await search(page, 'par');
      await libMessage(page, /^Showing 50 of \d+ matches\. Type more to narrow it down\.$/);
      assert.equal(await page.locator('#lib-results .lib-pick').count(), 50);
      if (vp.opts.hasTouch) assert.deepEqual(await smallControls(page, '#lib-panel'), []);

      // A definition that arrives damaged is refused, naming the fixture.
      const damaged = (route) => route.fulfill({ status: 200, contentType: 'application/xml; charset=utf-8',
        body: readFileSync(path.join(LIBRARY, 'Generic/Generic-Generic-RGBW.qxf'), 'utf8').slice(0, 900) });
      await w.context.route('**/api/fixture-library/definition**', damaged);
      await search(page, 'GENERIC rgbw');
      await page.click('#lib-results .lib-pick:text-is("Generic · Generic RGBW")');
      await page.waitForFunction(() => document.querySelector('#qxf-message').textContent ===
        'Generic Generic RGBW: This is not a readable fixture definition (the XML is damaged).');
      await w.context.unroute('**/api/fixture-library/definition**', damaged);

      // A moving head with 16-bit pan and tilt, then a fixture of several modes.
      await search(page, 'american dj accu spot pro');
      await libMessage(page, /^1 match\.$/);
      await page.click('#lib-results .lib-pick');
      await page.waitForSelector('#qxf-mode:not([hidden])');
      await page.selectOption('#qxf-mode', '14 Channel');
      await page.waitForFunction(() => /^American DJ ACCU Spot Pro · 14 Channel \(14 ch\): pan, panFine, tilt, tiltFine,/.test(document.querySelector('#qxf-message').textContent));

      await search(page, 'GENERIC rgbw');
      await page.click('#lib-results .lib-pick:text-is("Generic · Generic RGBW")');
      await page.waitForFunction(() => document.querySelector('#qxf-mode').options.length === 6);
      await page.selectOption('#qxf-mode', 'RGBW Dimmer');
      assert.equal(await page.textContent('#qxf-message'), 'Generic Generic RGBW · RGBW Dimmer (5 ch): red, green, blue, white, dimmer');
      assert.equal(await page.inputValue('#add-profile'), 'imported:qxf-genericGenericRGBWRGBWDimmer');
      await page.fill('#add-name', 'Wash');
      await page.fill('#add-quantity', '2');
      await shot(env, page, `patch-library-${vp.label}`);
      await page.click('#add-fixtures');
      await waitMessage(page, `Added 2 × Generic Generic RGBW · RGBW Dimmer (5 ch) at 1.001 · revision ${base.revision + 1}`);

      const s = await env.api.state();
      assert.deepEqual(s.patch.fixtures.map((f) => [f.name, f.address, f.profile.channels.map((c) => c.id).join(' ')]),
        [['Wash 1', 1, 'red green blue white dimmer'], ['Wash 2', 6, 'red green blue white dimmer']]);
      assert.equal(validateLightingPatch(s.patch), '');
      // Chromium's XML parser writes its report on the damaged definition as an
      // element with inline styles, which the page's policy blocks (and logs).
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }).filter((i) => !/^Applying inline style violates/.test(i.text)), []);
    } finally {
      await w.close();
    }
  },
});

const noLibrary = {
  name: 'without a fixture library the desk hides its search and keeps the file import',
  async run(env) {
    await env.api.reset(show([]));
    const w = await watchedContext(env);
    const asked = [];
    await w.context.route('**/api/fixture-library**', (route) => {
      asked.push(new URL(route.request().url()).pathname);
      return route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: 'No fixture library is installed on this device\n' });
    });
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'patch');
      await eventually(() => asked.length > 0, 'the library probe');
      assert.deepEqual(asked, ['/api/fixture-library'], 'the desk asks once, after the key was accepted');
      assert.equal(await page.isHidden('#lib-panel'), true);
      assert.equal(await page.isVisible('#qxf-open'), true);
      assert.deepEqual(w.issues({ allow: [...ABSENT_SETUP, { path: '/api/fixture-library', status: 404 }] }), []);
    } finally {
      await w.close();
    }
  },
};

const kindOf = (page, i) => page.locator('#profile-channels .profile-kind').nth(i);

const profileEditor = (vp) => ({
  name: `a profile for a fixture in no library is built, refused while wrong, saved and patched (${vp.label})`,
  async run(env) {
    const base = await env.api.reset(show([]));
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'patch');
      await page.click('#profile-new');
      await page.waitForSelector('#profile-editor:not([hidden])');

      // Refusals: no name, a custom channel without a name, a function twice.
      await page.click('#profile-save');
      assert.equal(await page.textContent('#profile-message'), 'Give the profile a name.');
      await page.fill('#profile-name', 'Fog machine');
      await page.click('#profile-add-channel');
      await page.click('#profile-save');
      assert.equal(await page.textContent('#profile-message'), 'Channel 2 needs a name with letters or digits.');
      await page.locator('#profile-channels .profile-custom').nth(1).fill('Fog output');
      await page.click('#profile-add-channel');
      await kindOf(page, 2).selectOption('red');
      await page.click('#profile-add-channel');
      await kindOf(page, 3).selectOption('red');
      await page.click('#profile-save');
      assert.equal(await page.textContent('#profile-message'), 'Channels 3 and 4 are both “red”. Give each channel its own function or name.');

      // Remove the second red, add a fan, move it up one slot.
      await page.click('[aria-label="Remove channel 4"]');
      await page.click('#profile-add-channel');
      await page.locator('#profile-channels .profile-custom').nth(3).fill('Fan speed');
      await page.click('[aria-label="Move channel 4 up"]');
      assert.deepEqual(await page.locator('#profile-channels .profile-kind').evaluateAll((s) => s.map((x) => x.value)),
        ['dimmer', 'custom', 'custom', 'red']);
      await shot(env, page, `patch-profile-editor-${vp.label}`);
      if (vp.opts.hasTouch) assert.deepEqual(await smallControls(page, '#profile-editor'), []);
      await page.click('#profile-save');
      await page.waitForSelector('#profile-editor', { state: 'hidden' });
      assert.equal(await page.textContent('#qxf-message'), 'Saved profile Fog machine (4 ch): dimmer, fogOutput, fanSpeed, red');
      assert.equal(await page.inputValue('#add-profile'), 'custom:custom-fogMachine');

      await page.fill('#add-name', 'Fog');
      await page.fill('#add-address', '20');
      await page.click('#add-fixtures');
      await waitMessage(page, `Added 1 × Fog machine (4 ch) at 1.020 · revision ${base.revision + 1}`);
      const s = await env.api.state();
      const fog = s.patch.fixtures[0];
      assert.deepEqual(fog.profile, {
        id: 'custom-fogMachine', name: 'Fog machine (4 ch)', channels: [
          { id: 'dimmer', name: 'Dimmer', defaultValue: 0 }, { id: 'fogOutput', name: 'Fog output', defaultValue: 0 },
          { id: 'fanSpeed', name: 'Fan speed', defaultValue: 0 }, { id: 'red', name: 'Red', defaultValue: 0 }],
      });
      assert.equal(validateLightingPatch(s.patch), '');
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});

export const tests = [...VIEWPORTS.map(fromLibrary), noLibrary, ...VIEWPORTS.map(profileEditor)];
