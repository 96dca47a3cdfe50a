// The Engine workspace's tools: the output pump diagnostics and the Art-Net node
// scan, against whatever engine the run uses (and a real rehearsal engine).
import assert from 'node:assert/strict';
import { watchedContext, connect, ABSENT_SETUP, shot, eventually } from '../lib/harness.mjs';
import { engineApi, fixture, show } from '../lib/engine-api.mjs';

const text = (page, sel) => page.textContent(sel);

export const tests = [
  {
    name: 'pump diagnostics show the web service’s pump, and a refused node with the pump’s own error',
    async run(env) {
      const par = fixture('Par 1', 'rgb-dimmer', 1);
      await env.api.reset(show([par]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        const direct = await (await fetch(env.baseURL + '/api/output/pump')).json();
        await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.querySelector('#pump-facts dd.mono')?.textContent || ''));
        assert.equal(await text(page, '#pump-sending'), direct.sending ? 'Yes · packets went out in the last tick' : 'No');
        assert.equal(await text(page, '#pump-stale'), direct.stale ? 'Stale · fetches failing' : 'Fresh');
        if (!direct.hosts.length) {
          assert.equal(await text(page, '#pump-badge'), 'Idle');
          assert.equal(await page.isVisible('#pump-empty'), true);
        }
        if (env.kind === 'double') {
          console.log('     (no armed sending checked: the double has no pump)');
        } else {
          // 10.0.0.50 is on no network of the test machine: the pump refuses it
          // and lists the host as unreachable with its error.
          await env.api.command('routes', { routes: [{ id: 'far', universe: 1, destination: '10.0.0.50', portAddress: 0 }] });
          await env.api.command('arm');
          const row = await eventually(async () => {
            const t = await page.$eval('#pump-hosts', (el) => (el.hidden ? '' : el.querySelector('tr[data-host="10.0.0.50"]')?.innerText || '')).catch(() => '');
            return /Unreachable/.test(t) && t;
          }, 'the refused node in the pump table', 6000);
          assert.match(row, /controller is outside the attached unicast LAN/);
          assert.equal(await text(page, '#pump-badge'), 'Send errors');
          await page.waitForFunction(() => document.querySelector('#pump-message')?.textContent === 'Output is armed but no packet went out in the last tick. Check the nodes below and the routes.');
          await shot(env, page, 'desk-pump-errors');
          await env.api.command('stop');
          await openEvents(page);
          assert.ok((await page.$$eval('.event-msg', (els) => els.map((e) => e.textContent))).includes('The output pump reports send errors.'));
        }
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
        await env.api.command('stop');
        await env.api.command('routes', { routes: [] });
      }
    },
  },
  {
    name: 'node scan lists the web service’s interfaces; a found output drafts a route only while output is off',
    async run(env) {
      await env.api.reset(show([fixture('Par 1', 'rgb-dimmer', 1), fixture('Par 9', 'rgb-dimmer', 1, 2)]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        const adapters = JSON.parse((await env.api.req('/api/discovery')).text);
        await page.click('#scan-start');
        if (!adapters.length) {
          await page.waitForFunction(() => /^No usable interface/.test(document.querySelector('#scan-message')?.textContent || ''));
          assert.equal(await page.isDisabled('#scan-start'), true);
        } else {
          await page.waitForFunction((n) => document.querySelectorAll('#scan-adapter option').length === n, adapters.length);
          console.log(`     (this machine has ${adapters.length} private interfaces; their poll result is not asserted)`);
        }
        // A node output the scan would list becomes a route draft; the output panel
        // keeps it local until Save routes.
        // Routes can be drafted once the output state is read and off.
        await page.waitForFunction(() => document.querySelector('#strip-output')?.textContent === 'Off');
        const why = await page.evaluate(() => {
          const node = { address: '192.168.1.40', name: 'Truss Node', outputs: [3] };
          return Lumivar.lighting.routeDraft.add(Lumivar.desk.routeFromNode(Lumivar.lighting.routeDraft.routes(), Lumivar.lighting.viewPatch(), node, 3));
        });
        assert.equal(why, '');
        assert.equal(await page.inputValue('.routes-table tbody tr input[aria-label^="Route name"]'), 'truss-node-3');
        assert.equal(await page.inputValue('.routes-table tbody tr input[aria-label^="Universe"]'), '1');
        assert.equal(await page.inputValue('.routes-table tbody tr input[aria-label^="Art-Net port"]'), '3');
        const again = await page.evaluate(() => Lumivar.lighting.routeDraft.add({ id: 'x', universe: 2, destination: '192.168.1.40', portAddress: 3 }));
        assert.equal(again, 'A route to 192.168.1.40/3 is already in the list.');
        await page.click('#routes-save');
        await page.waitForFunction(() => document.querySelector('#output-message')?.textContent === 'Routes saved.');
        assert.deepEqual((await env.api.output()).routes, [{ id: 'truss-node-3', universe: 1, destination: '192.168.1.40', portAddress: 3 }]);
        await shot(env, page, 'desk-engine-tools');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
        await env.api.command('routes', { routes: [] });
      }
    },
  },
  {
    name: 'in the rehearsal the node scan shows the engine’s refusal and the pump panel says there is none',
    needs: 'rehearsal',
    async run(env) {
      const rehearsal = await env.startRehearsal();
      const renv = { ...env, baseURL: rehearsal.baseURL, key: rehearsal.key, api: engineApi(rehearsal.baseURL, rehearsal.key) };
      const w = await watchedContext(renv);
      try {
        const page = await w.page('/desk');
        await page.waitForFunction(() => /^Connected · revision \d+$/.test(document.querySelector('#desk-message')?.textContent || ''), null, { timeout: 8000 });
        await page.click('#scan-start');
        await page.waitForFunction(() => document.querySelector('#scan-message')?.textContent === 'Network discovery is unavailable in rehearsal mode');
        assert.equal(await text(page, '#pump-badge'), 'No pump');
        assert.equal(await text(page, '#pump-message'), 'The rehearsal never sends Art-Net, so there is no pump to watch.');
        await shot(env, page, 'rehearsal-engine-tools');
        assert.deepEqual(w.issues({ allow: [...ABSENT_SETUP, { path: '/api/discovery', status: 403 }] }), []);
        assert.deepEqual(w.failedResponses.filter((r) => r.url.includes('/api/output/pump')), [], 'the pump is never asked for');
      } finally {
        await w.close();
        await rehearsal.close();
      }
    },
  },
];

async function openEvents(page) {
  await page.click('#tab-desk-events');
  await page.waitForSelector('#desk-events:not([hidden])');
}
