import assert from 'node:assert/strict';
import { watchedContext, connect, waitMessage, MSG, ABSENT_SETUP, openWorkspace, shot, eventually } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';

const dimmerOf = (snapshot, name) => {
  const f = snapshot.patch.fixtures.find((x) => x.name === name);
  return f.values[f.profile.channels.findIndex((c) => c.id === 'dimmer')];
};

async function selectTile(page, name) {
  await openWorkspace(page, 'programmer');
  await page.click(`.fixture-tile:has-text("${name}")`);
  await page.waitForSelector(`.fixture-tile.selected:has-text("${name}")`);
}

export const tests = [
  {
    name: 'editing a level saves it and shows the new revision',
    async run(env) {
      const par = fixture('Par 1', 'rgb-dimmer', 1);
      par.values = [255, 0, 0, 40];
      const base = await env.api.reset(show([par, fixture('Par 2', 'rgb-dimmer', 5)]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await selectTile(page, 'Par 1');
        await page.click('.prog-block button:text-is("Full")');
        await waitMessage(page, `Saved · revision ${base.revision + 1}`);
        const after = await env.api.state();
        assert.equal(after.revision, base.revision + 1);
        assert.equal(dimmerOf(after, 'Par 1'), 255);
        assert.equal(dimmerOf(after, 'Par 2'), 0, 'only the selection changes');
        assert.deepEqual(after.patch.fixtures[0].values, [255, 0, 0, 255]);

        // A fader drag sends only what is needed and ends on the last value.
        await page.focus('#prog-intensity');
        for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
        // (While the fader's live gesture runs, the engine shows its level under
        // the old revision; the save comes after.)
        const final = await eventually(async () => {
          const s = await env.api.state();
          return dimmerOf(s, 'Par 1') === 250 && s.revision > after.revision && s;
        }, 'the last fader value to be saved');
        assert.ok(final.revision > after.revision && final.revision <= after.revision + 5);
        await shot(env, page, 'desk-programmer');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'a write that crosses another desk’s save ends in the conflict message with the draft still visible',
    async run(env) {
      const par = fixture('Par 1', 'rgb-dimmer', 1);
      par.values = [0, 0, 255, 128];
      await env.api.reset(show([par]));
      const a = await watchedContext(env);
      const b = await watchedContext(env);
      try {
        const pa = await a.page('/desk');
        const pb = await b.page('/desk');
        await connect(pa, env.key);
        await connect(pb, env.key);
        await selectTile(pa, 'Par 1');
        await selectTile(pb, 'Par 1');
        // B holds its fader (polling pauses while a fader has the focus) ...
        await pb.focus('#prog-intensity');
        // ... while A saves first; B's edit (not a live fader gesture, which goes
        // on from the saved state) then crosses A's save.
        const before = (await env.api.state()).revision;
        await pa.click('.prog-block button:text-is("Out")');
        await waitMessage(pa, `Saved · revision ${before + 1}`);
        await pb.click('.prog-block button:text-is("Full")');
        await waitMessage(pb, MSG.conflict);
        assert.equal(await pb.textContent('#engine-message'), MSG.conflict);
        assert.equal(await pb.inputValue('#prog-intensity'), '255', 'B’s fader stays where B put it');
        assert.equal(await pb.textContent('.level-row output'), '100%');
        assert.equal(await pb.$eval('#desk-programmer fieldset', (el) => el.disabled), true, 'the draft cannot be sent');
        assert.match(await pb.textContent('.offline-banner'), /still shown but was not saved/);
        assert.equal(dimmerOf(await env.api.state(), 'Par 1'), 0, 'the engine kept A’s save');
        await shot(env, pb, 'desk-conflict');

        // Reconnecting drops the draft and shows what was saved.
        await openWorkspace(pb, 'engine');
        await pb.click('#engine-connect');
        await pb.waitForFunction(() => /^Connected · revision \d+$/.test(document.querySelector('#desk-message')?.textContent || ''));
        await openWorkspace(pb, 'programmer');
        assert.equal(await pb.inputValue('#prog-intensity'), '0');
        assert.deepEqual(a.issues({ allow: ABSENT_SETUP }), []);
        assert.deepEqual(b.issues({ allow: ABSENT_SETUP }).filter((i) => !/status of 409/.test(i.text)), []);
      } finally {
        await a.close();
        await b.close();
      }
    },
  },
  {
    name: 'an open fixture draft is locked, not replayed, when another desk saves',
    async run(env) {
      await env.api.reset(show([fixture('Par 1', 'rgb-dimmer', 1), fixture('Par 2', 'rgb-dimmer', 5)]));
      const b = await watchedContext(env);
      try {
        const page = await b.page('/desk');
        await connect(page, env.key);
        await openWorkspace(page, 'patch');
        await page.click('button[aria-label="Edit Par 1"]');
        await page.fill('#edit-name', 'Renamed here');
        const before = await env.api.state();
        before.patch.fixtures[1].name = 'Renamed elsewhere';
        await env.api.put(before.patch);
        await waitMessage(page, MSG.draftConflict, 5000);
        assert.equal(await page.inputValue('#edit-name'), 'Renamed here', 'the draft stays visible');
        assert.equal(await page.isDisabled('.edit-form button[type="submit"]'), true);
        const after = await env.api.state();
        assert.equal(after.revision, before.revision + 1, 'nothing was written from this desk');
        assert.deepEqual(after.patch.fixtures.map((f) => f.name), ['Par 1', 'Renamed elsewhere']);
        await shot(env, page, 'desk-draft-conflict');
      } finally {
        await b.close();
      }
    },
  },
  {
    name: 'failed writes name their cause, are never sent twice, and need a reconnect',
    async run(env) {
      await env.api.reset(show([fixture('Par 1', 'rgb-dimmer', 1)]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await selectTile(page, 'Par 1');
        let puts = 0;
        let answer = null;
        await page.route('**/api/lighting', async (route) => {
          if (route.request().method() !== 'PUT') return route.continue();
          puts++;
          await answer(route);
        });
        const attempt = async (how, message) => {
          answer = how;
          await page.click('.prog-block button:text-is("50%")');
          await waitMessage(page, message, 10000);
          assert.equal(await page.$eval('#desk-programmer fieldset', (el) => el.disabled), true);
          await openWorkspace(page, 'engine');
          await page.click('#engine-connect');
          await page.waitForFunction(() => /^Connected · revision \d+$/.test(document.querySelector('#desk-message')?.textContent || ''));
          await openWorkspace(page, 'programmer');
        };
        await attempt((r) => r.abort('connectionreset'), 'Connection lost. Reconnect to load the engine’s saved state.');
        await attempt((r) => r.fulfill({ status: 401, contentType: 'text/plain', body: 'Control key required\n' }), 'The control key was rejected.');
        await attempt((r) => r.fulfill({ status: 400, contentType: 'text/plain', body: 'invalid fixture universe/address\n' }), 'invalid fixture universe/address');
        await attempt(async (r) => { await new Promise((res) => setTimeout(res, 7000)); await r.abort('timedout').catch(() => {}); },
          'Engine request timed out. Reconnect before editing.');
        assert.equal(puts, 4, 'one request per edit, none repeated');

        // While another controller performs, nothing is sent at all.
        await page.unroute('**/api/lighting');
        await page.route('**/api/lighting', async (route) => {
          if (route.request().method() === 'PUT') { puts++; return route.abort(); }
          const res = await route.fetch();
          await route.fulfill({ response: res, headers: { ...res.headers(), 'x-performance-state': 'live' } });
        });
        await page.waitForFunction(() => document.querySelector('#desk-message')?.textContent === 'Live · another controller is performing', null, { timeout: 5000 });
        await page.click('.prog-block button:text-is("Full")');
        await waitMessage(page, 'Another controller is performing. Wait for the gesture to finish.');
        assert.equal(puts, 4);
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }).filter((i) => !/status of (400|401)|ERR_|net::/.test(i.text)), []);
      } finally {
        await w.close();
      }
    },
  },
];
