import assert from 'node:assert/strict';
import { watchedContext, connect, waitMessage, MSG, ABSENT_SETUP } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';

export const tests = [
  {
    name: 'a 63-character key is refused before any request; the right key connects',
    async run(env) {
      await env.api.reset(show([fixture('Par 1', 'rgb-dimmer', 1)]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        const lightingRequests = [];
        page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/lighting')) lightingRequests.push(r.url()); });
        await page.waitForSelector('#engine-key');
        await page.fill('#engine-key', env.key.slice(0, 63));
        await page.click('#engine-connect');
        await waitMessage(page, MSG.badKey);
        assert.equal(await page.textContent('#engine-message'), MSG.badKey);
        await page.fill('#engine-key', 'g'.repeat(64));
        await page.press('#engine-key', 'Enter');
        await waitMessage(page, MSG.badKey);
        assert.deepEqual(lightingRequests, [], 'no request may leave for a malformed key');
        assert.equal(await page.$eval('#desk-patch fieldset', (el) => el.disabled), true, 'editing stays off');

        await connect(page, env.key);
        const { revision } = await env.api.state();
        assert.equal(await page.textContent('#desk-message'), `Connected · revision ${revision}`);
        assert.equal(await page.inputValue('#engine-key'), '', 'the key field is cleared');
        assert.equal(await page.$eval('#desk-patch fieldset', (el) => el.disabled), false);
        assert.match(await page.textContent('#conn-indicator'), /Connected/);
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'an answer from another device after reconnecting is a protocol failure',
    async run(env) {
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await page.route('**/api/lighting', async (route) => {
          const res = await route.fetch();
          const body = await res.json();
          body.deviceId = body.deviceId.replace(/^./, (c) => (c === 'a' ? 'b' : 'a'));
          await route.fulfill({ response: res, json: body });
        });
        await page.click('#engine-connect');
        await waitMessage(page, 'A different engine answered than the one this page was connected to. Reload the page to work with it.');
        assert.equal(await page.textContent('.engine-card .state-badge'), 'Protocol error');
        assert.equal(await page.$eval('#desk-programmer fieldset', (el) => el.disabled), true);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'reboot: the desk waits for the Pi to go away and come back',
    async run(env) {
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        let rebootBody = null;
        await page.route('**/api/system/reboot', async (route) => {
          rebootBody = route.request().postDataJSON();
          await route.fulfill({ status: 202, contentType: 'application/json', body: JSON.stringify({ deviceId: rebootBody.deviceId, rebooting: true }) + '\n' });
        });
        let probes = 0;
        await page.route('**/api/health', async (route) => {
          probes++;
          if (probes === 1) await route.abort('connectionrefused');
          else await route.continue();
        });
        await page.click('#reboot-pi');
        await page.click('text=Reboot now');
        await page.waitForFunction((t) => document.querySelector('#reboot-message')?.textContent === t, MSG.piBack, { timeout: 12000 });
        const { deviceId } = await env.api.state();
        assert.deepEqual(rebootBody, { deviceId });
        assert.equal(probes, 2);
        assert.equal(await page.$eval('#desk-patch fieldset', (el) => el.disabled), true, 'no edits until reconnected');
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'a refused reboot shows the engine’s own text',
    async run(env) {
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        const text = 'This Pi does not allow Lumivar to reboot it yet. Install the reboot permission described in PI-APPLIANCE-HANDOFF.md.';
        await page.route('**/api/system/reboot', (route) => route.fulfill({ status: 503, contentType: 'text/plain; charset=utf-8', body: text + '\n' }));
        await page.click('#reboot-pi');
        await page.click('text=Reboot now');
        await page.waitForFunction((t) => document.querySelector('#reboot-message')?.textContent === t, text, { timeout: 5000 });
        assert.match(await page.textContent('#desk-message'), /^Connected · revision \d+$/, 'still connected');
      } finally {
        await w.close();
      }
    },
  },
];
