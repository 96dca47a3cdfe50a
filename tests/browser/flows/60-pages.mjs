import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { watchedContext, connect, ABSENT_SETUP, openWorkspace, shot } from '../lib/harness.mjs';
import { webRoot } from '../lib/load-web.mjs';

const sample = () => JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8'));
const WORKSPACES = ['engine', 'patch', 'programmer', 'playback', 'mix', 'frames', 'rig', 'library', 'events', 'guide'];

export const tests = [
  {
    name: 'every page loads without console errors or requests to another origin',
    async run(env) {
      await env.api.reset(sample());
      const w = await watchedContext(env);
      try {
        for (const [p, name, ready] of [
          ['/', 'device', '.check-item'], ['/device', null, '.check-item'], ['/setup.html', 'setup', '#setup-message'],
          ['/kit.html', 'kit', '.kit-grid'], ['/screen', 'screen', '.screen-check'], ['/rig.html', null, '#rig-canvas'],
        ]) {
          const page = await w.page(p);
          await page.waitForSelector(ready);
          await page.waitForTimeout(300);
          if (name) await shot(env, page, name);
          await page.close();
        }
        const page = await w.page('/desk');
        await connect(page, env.key);
        for (const ws of WORKSPACES) {
          await openWorkspace(page, ws);
          if (ws === 'programmer') await page.click('.chip:text-is("Back Wash")');
          await page.waitForTimeout(ws === 'rig' || ws === 'frames' ? 900 : 250);
          await shot(env, page, `desk-${ws}`);
        }
        await page.click('[data-theme-toggle]');
        await openWorkspace(page, 'programmer');
        await shot(env, page, 'desk-programmer-light');
        await openWorkspace(page, 'playback');
        await shot(env, page, 'desk-playback-light');
        await page.setViewportSize({ width: 1024, height: 768 });
        await openWorkspace(page, 'programmer');
        await shot(env, page, 'tablet-programmer-light');
        await page.click('[data-theme-toggle]');
        await page.setViewportSize({ width: 820, height: 1180 });
        await openWorkspace(page, 'playback');
        await shot(env, page, 'tablet-portrait-playback');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'with storage blocked the theme still toggles and events are kept in memory',
    async run(env) {
      const w = await watchedContext(env);
      try {
        await w.context.addInitScript(() => {
          for (const name of ['localStorage', 'sessionStorage']) {
            Object.defineProperty(window, name, { get() { throw new DOMException('blocked', 'SecurityError'); } });
          }
        });
        const page = await w.page('/desk');
        assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
        await page.click('[data-theme-toggle]');
        assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
        await connect(page, env.key);
        await openWorkspace(page, 'events');
        // The output state is read just after connecting.
        await page.waitForSelector('.event-msg:text-is("Output is off.")');
        const events = await page.$$eval('.event-msg', (els) => els.map((e) => e.textContent));
        assert.deepEqual(events.slice(0, 3), ['Output is off.', 'Connected to the engine.', 'Connecting to the engine.']);
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'the theme follows in other tabs; the event history keeps codes and times only',
    async run(env) {
      const w = await watchedContext(env);
      try {
        const one = await w.page('/desk');
        const two = await w.page('/device');
        await one.click('[data-theme-toggle]');
        await two.waitForFunction(() => document.documentElement.dataset.theme === 'light');
        await connect(one, env.key);
        const stored = JSON.parse(await one.evaluate(() => sessionStorage.getItem('lumivar.browser-events.v1')));
        assert.equal(stored.schema, 1);
        assert.equal(stored.deviceId, (await env.api.state()).deviceId.toLowerCase());
        assert.ok(stored.entries.some((e) => e.code === 'connection.connected'));
        for (const e of stored.entries) assert.deepEqual(Object.keys(e).sort(), ['code', 'time']);
        assert.ok(!JSON.stringify(stored).includes(env.key), 'the key is never stored');
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'navigation: Settings goes to the desk engine over HTTP; old panel bookmarks move to the desk',
    async run(env) {
      const w = await watchedContext(env);
      try {
        const page = await w.page('/device');
        await page.waitForSelector('.shell-nav');
        assert.deepEqual(await page.$$eval('.shell-nav a', (as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('aria-current')])),
          [['Desk', '/desk', null], ['Pilot', '/pilot', null], ['Device', '/device', 'page'], ['Settings', '/desk#desk-engine', null]]);
        await page.goto(env.baseURL + '/#patch');
        await page.waitForURL(env.baseURL + '/desk#desk-patch');
        await page.waitForSelector('#desk-patch:not([hidden])');
        assert.equal(await page.getAttribute('.shell-nav a[aria-current="page"]', 'href'), '/desk');
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'the dashboard reports setup checks and byte counts the way people read them',
    async run(env) {
      const status = await (await fetch(env.baseURL + '/api/status')).json();
      const w = await watchedContext(env);
      try {
        const page = await w.page('/device');
        await page.waitForSelector('.check-item');
        const ready = status.setup.checks.filter((c) => c.ready).length;
        assert.equal(await page.textContent('.setup-count'), `${ready} of ${status.setup.checks.length} checks ready`);
        assert.equal(await page.textContent('.setup-state'), status.setup.ready ? 'Automatic setup complete.' : 'Setting itself up.');
        const details = await page.$$eval('.check-detail', (els) => els.map((e) => e.textContent));
        status.setup.checks.forEach((c, i) => assert.equal(details[i], c.ready ? c.detail : 'Waiting for this step to be confirmed'));
        if (typeof status.memoryTotalBytes === 'number') assert.match(await page.textContent('.meter-row .meter-text'), / MiB used of | GiB used of /);
        const plain = /^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*$/.test(status.hostname || '');
        if (plain) assert.equal(await page.textContent('#ssh-command'), `ssh lumivar-admin@${status.hostname.includes('.') ? status.hostname : status.hostname + '.local'}`);
      } finally {
        await w.close();
      }
    },
  },
];
