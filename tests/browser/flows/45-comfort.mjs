// Comfort and safety: a remembered control key, moving between Desk and Device
// without losing the connection, and unsaved changes that ask before they go.
import assert from 'node:assert/strict';
import { watchedContext, connect, waitMessage, ABSENT_SETUP, openWorkspace, shot } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

const CONNECTED = /^Connected · revision \d+$/;
const stored = (page) => page.evaluate(() => localStorage.getItem('lumivar.control-key'));

const rememberKey = (vp) => ({
  name: `the control key is remembered only when asked, Forget removes it, and Desk ↔ Device keeps the connection (${vp.label})`,
  async run(env) {
    await env.api.reset(show([fixture('Par 1', 'rgb-dimmer', 1)]));
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      // Not asked: nothing is kept, and a reload needs the key again.
      await connect(page, env.key);
      assert.equal(await stored(page), null);
      await page.reload();
      await waitMessage(page, 'Enter the control key to connect.');

      // Asked: kept, and the next visit connects by itself.
      await page.click('#tab-desk-engine');
      await page.fill('#engine-key', env.key);
      await page.check('#engine-remember');
      await page.click('#engine-connect');
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#desk-message').textContent), CONNECTED.source);
      assert.equal(await stored(page), env.key);
      assert.equal(await page.isVisible('.kept-note'), true);
      await page.reload();
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#desk-message').textContent), CONNECTED.source);

      // Device and back, inside the app: the same page, still connected, no new connection.
      const reads = [];
      page.on('request', (r) => { if (r.url().endsWith('/api/lighting') && r.method() === 'GET') reads.push(r.url()); });
      const before = await page.evaluate(() => window.Lumivar.lighting.state.snapshot.revision);
      await page.click('.shell-nav-link[data-nav="device"]');
      await page.waitForSelector('#device-view:not([hidden]) .check-item');
      assert.equal(new URL(page.url()).pathname, '/device');
      assert.equal(await page.isHidden('#desk-view'), true);
      await shot(env, page, `comfort-device-${vp.label}`);
      await page.click('.shell-nav-link[data-nav="desk"]');
      await page.waitForSelector('#desk-view:not([hidden])');
      assert.equal(new URL(page.url()).pathname, '/desk');
      assert.equal(await page.evaluate(() => window.Lumivar.lighting.state.conn), 'connected');
      assert.equal(await page.evaluate(() => window.Lumivar.lighting.state.snapshot.revision), before);
      assert.equal(await page.getAttribute('.shell-nav-link[data-nav="desk"]', 'aria-current'), 'page');
      // The browser's Back button goes between the views the same way.
      await page.goBack();
      await page.waitForSelector('#device-view:not([hidden])');
      await page.goForward();
      await page.waitForSelector('#desk-view:not([hidden])');
      assert.equal(await page.evaluate(() => window.Lumivar.lighting.state.conn), 'connected');
      assert.ok(reads.length <= 3, 'only the regular polling read the show');

      // Forget: gone from the device; the next visit asks for the key again.
      await openWorkspace(page, 'engine');
      await shot(env, page, `comfort-remembered-${vp.label}`);
      await page.click('#engine-forget');
      assert.equal(await stored(page), null);
      assert.equal(await page.isVisible('#engine-remember'), true);
      await page.reload();
      await waitMessage(page, 'Enter the control key to connect.');
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});

const unsavedAsks = (vp) => ({
  name: `unsaved changes ask before the page is left or another fixture is edited (${vp.label})`,
  async run(env) {
    await env.api.reset(show([fixture('Par 1', 'rgb-dimmer', 1), fixture('Par 2', 'rgb-dimmer', 5)]));
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'patch');
      await page.click('button[aria-label="Edit Par 1"]');
      await page.fill('#edit-name', 'Front left');

      // Switching the fixture being edited asks; Cancel keeps the draft.
      await page.click('button[aria-label="Edit Par 2"]');
      const question = '.switch-confirm .confirm-text';
      assert.equal(await page.textContent(question), 'Discard the unsaved changes to Par 1 and edit Par 2?');
      await shot(env, page, `comfort-switch-${vp.label}`);
      await page.click('.switch-confirm button:text-is("Cancel")');
      assert.equal(await page.inputValue('#edit-name'), 'Front left');

      // Leaving the page asks through the browser; staying keeps the draft.
      const dialogs = [];
      page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
      await page.evaluate(() => { location.href = '/pilot'; });
      await page.waitForTimeout(500);
      assert.deepEqual(dialogs, ['beforeunload']);
      assert.equal(new URL(page.url()).pathname, '/desk');
      assert.equal(await page.inputValue('#edit-name'), 'Front left');

      // Discarding edits the other fixture; nothing was saved.
      await page.click('button[aria-label="Edit Par 2"]');
      await page.click('.switch-confirm button:text-is("Discard changes")');
      assert.equal(await page.inputValue('#edit-name'), 'Par 2');
      assert.deepEqual((await env.api.state()).patch.fixtures.map((f) => f.name), ['Par 1', 'Par 2']);
      // With nothing unsaved, leaving does not ask.
      await page.click('.edit-form button:text-is("Cancel")');
      await page.evaluate(() => { location.href = '/device'; });
      await page.waitForURL('**/device');
      assert.deepEqual(dialogs, ['beforeunload']);
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});

export const tests = VIEWPORTS.flatMap((vp) => [rememberKey(vp), unsavedAsks(vp)]);
