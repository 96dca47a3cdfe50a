import assert from 'node:assert/strict';
import { watchedContext, connect, waitMessage, MSG, ABSENT_SETUP, openWorkspace, shot, eventually } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';

const badge = (page, sel) => page.textContent(sel);

export const tests = [
  {
    name: 'output: routes, arm, blackout, resume and stop',
    async run(env) {
      const par = fixture('Par 1', 'rgb-dimmer', 1);
      par.values = [255, 120, 0, 200];
      await env.api.reset(show([par, fixture('Spot', 'generic-moving-rgbw-16', 20)]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await page.click('#route-add');
        await page.fill('.routes-table tbody tr input[aria-label^="Node IPv4"]', '10.0.0.50');
        await page.press('.routes-table tbody tr input[aria-label^="Node IPv4"]', 'Tab');
        await page.click('#routes-save');
        await page.waitForFunction(() => document.querySelector('#output-message')?.textContent === 'Routes saved.');
        assert.deepEqual((await env.api.output()).routes, [{ id: 'node-1', universe: 1, destination: '10.0.0.50', portAddress: 0 }]);

        await page.click('#output-arm');
        assert.equal(await page.textContent('.confirm-text'), MSG.armQuestion);
        await page.click('text=Arm output');
        await page.waitForFunction(() => document.querySelector('#strip-output')?.textContent === 'Armed · live');
        assert.equal((await env.api.output()).armed, true);
        assert.equal(await page.isDisabled('.routes-table input'), true, 'routes are locked while armed');
        await shot(env, page, 'desk-armed');

        await page.click('#strip-blackout');
        await page.waitForFunction(() => document.querySelector('#strip-output')?.textContent === 'Blackout');
        const black = await env.api.output();
        assert.equal(black.armed && black.blackout, true);
        await shot(env, page, 'desk-blackout');

        await page.click('#output-resume');
        await page.click('.confirm button:text-is("Resume")');
        await page.waitForFunction(() => document.querySelector('#strip-output')?.textContent === 'Armed · live');
        assert.equal((await env.api.output()).blackout, false);

        // A refused armed edit names the engine's reason, not another client.
        await openWorkspace(page, 'patch');
        await page.click('button[aria-label="Edit Par 1"]');
        await page.fill('#edit-address', '2');
        await page.click('.edit-form button[type="submit"]');
        await waitMessage(page, 'stop output before changing a routed fixture, address or profile');
        assert.equal((await env.api.state()).patch.fixtures[0].address, 1);

        await page.click('#strip-stop');
        await page.waitForFunction(() => document.querySelector('#strip-output')?.textContent === 'Off');
        assert.equal((await env.api.output()).armed, false);
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }).filter((i) => !/status of 409/.test(i.text)), []);
      } finally {
        await w.close();
        await env.api.command('stop');
      }
    },
  },
];
