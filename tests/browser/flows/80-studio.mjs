// The Studio: effect, chase and timeline drafts written whole under the revision
// check, and what happens when the engine or another desk gets in the way.
import assert from 'node:assert/strict';
import { watchedContext, connect, waitMessage, MSG, ABSENT_SETUP, openWorkspace, shot, eventually } from '../lib/harness.mjs';
import { fixture, show, models } from '../lib/engine-api.mjs';

const cue = (name, looks) => ({ id: models.newIdentifier(), name, looks });
const look = (f, values) => ({ fixtureID: f.id, profile: f.profile, values });

// Two pars, a group of both and two cues that colour them.
function rig() {
  const a = fixture('Par A', 'rgb-dimmer', 1);
  const b = fixture('Par B', 'rgb-dimmer', 5);
  a.values = [255, 0, 0, 200];
  b.values = [0, 0, 255, 200];
  const red = cue('Red', [look(a, [255, 0, 0, 255]), look(b, [255, 0, 0, 255])]);
  const blue = cue('Blue', [look(a, [0, 0, 255, 255]), look(b, [0, 0, 255, 255])]);
  return { a, b, red, blue, patch: show([a, b], { cues: [red, blue], groups: [{ id: models.newIdentifier(), name: 'Pars', fixtureIDs: [a.id, b.id] }] }) };
}

async function openStudio(page, tab) {
  await openWorkspace(page, 'studio');
  await page.click(`#studio-tab-${tab}`);
}
const note = (page) => page.textContent('#studio-editor .studio-note');

export const tests = [
  {
    name: 'studio: a new effect and a new chase are saved whole; a bad field is refused before sending',
    async run(env) {
      const r = rig();
      const base = await env.api.reset(r.patch);
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        let puts = 0;
        page.on('request', (q) => { if (q.method() === 'PUT') puts++; });

        await openStudio(page, 'effect');
        await page.click('#studio-new');
        await page.fill('#studio-name', 'Pulse');
        await page.selectOption('#studio-add-group', { label: 'Pars (2)' });
        await page.fill('#studio-rate', '0');
        await page.click('#studio-save');
        assert.equal(await note(page), 'Rate must be above 0 and at most 30 Hz.');
        assert.equal(puts, 0, 'nothing is sent for a draft the desk can tell is wrong');
        assert.equal(await page.textContent('.studio-dirty'), 'Unsaved draft');

        await page.fill('#studio-rate', '2');
        await page.fill('#studio-main-depth', '80');
        await page.check('#studio-run-on-save');
        await page.click('#studio-save');
        await waitMessage(page, `Saved · revision ${base.revision + 1}`);
        const saved = await env.api.state();
        assert.equal(saved.revision, base.revision + 1);
        const fx = saved.patch.effects[0];
        assert.deepEqual({ ...fx, id: 'ID' }, { id: 'ID', name: 'Pulse', waveform: 'sine', attribute: 'dimmer', rateHz: 2, depth: 80, phaseSpread: 0, fixtureIDs: [r.a.id, r.b.id], running: true });
        assert.match(fx.id, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
        assert.equal(await page.isVisible('.studio-dirty'), false);
        assert.equal(await page.textContent('#studio-list [aria-current="true"] .studio-item-name'), 'Pulse');

        await page.click('#studio-tab-chase');
        await page.click('#studio-new');
        await page.fill('#studio-name', 'Red Blue');
        await page.selectOption('#studio-add-step', { label: 'Red' });
        await page.selectOption('#studio-add-step', { label: 'Blue' });
        await page.selectOption('#studio-add-step', { label: 'Red' });
        await page.click('button[aria-label="Remove step 3"]');
        await page.fill('#studio-beats-per-step', '0.5');
        await page.selectOption('#studio-direction', '-1');
        await page.fill('#studio-fade', '0.1');
        await page.click('#studio-save');
        await waitMessage(page, `Saved · revision ${base.revision + 2}`);
        const chase = (await env.api.state()).patch.chases[0];
        assert.deepEqual({ ...chase, id: 'ID' }, { id: 'ID', name: 'Red Blue', cueIDs: [r.red.id, r.blue.id], beatsPerStep: 0.5, direction: -1, fadeMs: 100, running: false });
        await shot(env, page, 'desk-studio-chase');

        // Running is switched from the list, as its own write.
        await page.click(`button[data-run="${chase.id}"]`);
        await waitMessage(page, `Saved · revision ${base.revision + 3}`);
        assert.equal((await env.api.state()).patch.chases[0].running, true);
        assert.equal(puts, 3, 'one write per save or switch');

        if (env.kind === 'double') {
          console.log('     (frames not checked: the double renders the saved values only)');
        } else {
          // The effect runs in the engine: the two dimmer slots move without any edit.
          await openWorkspace(page, 'frames');
          const slots = await eventually(async () => {
            const read = () => page.$$eval('#desk-frames .slot-val', (els) => [els[3], els[7]].map((e) => Number(e.textContent)));
            const seen = new Set();
            for (let i = 0; i < 8; i++) { seen.add((await read()).join(',')); await page.waitForTimeout(150); }
            return seen.size > 2 && seen;
          }, 'the dimmer slots to move under the effect', 8000);
          assert.ok(slots.size > 2);
          await shot(env, page, 'desk-studio-frames');
        }
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'studio: a draft the engine refuses shows the engine’s text and stays visible',
    async run(env) {
      const r = rig();
      const base = await env.api.reset(r.patch);
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        // The desk checks what the engine checks; to reach the engine's own refusal
        // the written document is altered on its way out.
        await page.route('**/api/lighting', async (route) => {
          if (route.request().method() !== 'PUT') return route.continue();
          const body = JSON.parse(route.request().postData());
          body.patch.effects[0].rateHz = 31;
          await route.continue({ postData: JSON.stringify(body) });
        });
        await openStudio(page, 'effect');
        await page.click('#studio-new');
        await page.fill('#studio-name', 'Too fast');
        await page.selectOption('#studio-add-fixture', { label: 'Par B' });
        await page.click('#studio-save');
        await waitMessage(page, 'effect rate must be above 0 and at most 30 Hz');
        assert.equal(await note(page), 'effect rate must be above 0 and at most 30 Hz');
        assert.equal(await page.inputValue('#studio-name'), 'Too fast', 'the draft stays as typed');
        assert.equal(await page.$eval('#desk-studio fieldset', (el) => el.disabled), true, 'and cannot be sent again');
        assert.equal((await env.api.state()).revision, base.revision, 'nothing was stored');
        await shot(env, page, 'desk-studio-refused');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }).filter((i) => !/status of 400/.test(i.text)), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'studio: another desk’s save while a studio draft is open locks it, draft still visible',
    async run(env) {
      const r = rig();
      const fx = { id: models.newIdentifier(), name: 'Breathe', waveform: 'sine', attribute: 'dimmer', rateHz: 0.5, depth: 40, phaseSpread: 90, fixtureIDs: [r.a.id, r.b.id], running: false };
      await env.api.reset({ ...r.patch, effects: [fx] });
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await openStudio(page, 'effect');
        await page.click(`button[data-open="${fx.id}"]`);

        // An editor without changes follows what another desk saves.
        const first = await env.api.state();
        first.patch.effects[0].depth = 45;
        await env.api.put(first.patch);
        await page.waitForFunction(() => document.querySelector('#studio-main-depth')?.value === '45');
        await waitMessage(page, 'Saved · up to date');

        // A draft with changes is locked instead, and stays as typed.
        await page.fill('#studio-main-depth', '90');
        const before = await env.api.state();
        before.patch.fixtures[0].name = 'Renamed elsewhere';
        await env.api.put(before.patch);
        await waitMessage(page, MSG.draftConflict, 5000);
        assert.equal(await page.inputValue('#studio-main-depth'), '90', 'the draft stays visible');
        assert.equal(await note(page), MSG.draftConflict);
        assert.equal(await page.isDisabled('#studio-save'), true);
        const after = await env.api.state();
        assert.equal(after.revision, before.revision + 1, 'nothing was written from this desk');
        assert.equal(after.patch.effects[0].depth, 45);
        await shot(env, page, 'desk-studio-draft-conflict');

        // Reconnecting discards the draft and shows what is saved.
        await openWorkspace(page, 'engine');
        await page.click('#engine-connect');
        await page.waitForFunction(() => /^Connected · revision \d+$/.test(document.querySelector('#desk-message')?.textContent || ''));
        await openWorkspace(page, 'studio');
        assert.equal(await page.inputValue('#studio-main-depth'), '45');
        assert.equal(await page.isVisible('.studio-dirty'), false);

        // A draft never overwrites a change this desk itself saved meanwhile.
        await page.fill('#studio-main-depth', '70');
        assert.equal(await page.evaluate(() => Lumivar.lighting.changeLighting((p) => { p.effects[0].rateHz = 3; })), true);
        await page.click('#studio-save');
        assert.equal(await note(page), 'This effect was changed since you opened it. Revert to load the saved version, then make your change again.');
        const kept = (await env.api.state()).patch.effects[0];
        assert.deepEqual([kept.rateHz, kept.depth], [3, 45]);
        await page.click('#studio-revert');
        assert.equal(await page.inputValue('#studio-rate'), '3');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'studio: a timeline is built from clips, then plays, holds, continues and stops',
    async run(env) {
      const r = rig();
      const base = await env.api.reset(r.patch);
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await openStudio(page, 'timeline');
        await page.click('#studio-new');
        await page.fill('#studio-name', 'Walk-in');
        await page.click('#studio-add-clip');
        await page.click('#studio-add-clip');
        assert.deepEqual(await page.$$eval('.studio-clips tbody select:first-of-type', (els) => els.filter((s) => s.getAttribute('aria-label').startsWith('Cue')).map((s) => s.selectedOptions[0].textContent)), ['Red', 'Blue']);
        await page.fill('input[aria-label="Length of clip 2 in seconds"]', '2.5');
        await page.fill('input[aria-label="Fade of clip 2 in seconds"]', '3');
        await page.click('#studio-save');
        assert.equal(await note(page), 'Clip 2: the fade must be 0 s up to the clip’s length.');
        await page.fill('input[aria-label="Fade of clip 2 in seconds"]', '0.5');
        await page.check('#studio-loop');
        assert.equal(await page.isDisabled('#studio-play'), true, 'an unsaved timeline does not play');
        await page.click('#studio-save');
        await waitMessage(page, `Saved · revision ${base.revision + 1}`);
        const tl = (await env.api.state()).patch.timelines[0];
        assert.deepEqual(tl.clips.map((c) => [c.cueID, c.atMs, c.durationMs, c.fadeMs]), [[r.red.id, 0, 5000, 0], [r.blue.id, 5000, 2500, 500]]);
        assert.equal(tl.loop, true);

        const t0 = Date.now();
        await page.click('#studio-play');
        await waitMessage(page, `Saved · revision ${base.revision + 2}`);
        const play = (await env.api.state()).patch.timelinePlay;
        assert.equal(play.timelineID, tl.id);
        assert.ok(play.startedMs >= t0 - 1000 && play.startedMs <= Date.now() + 1000, 'started now, in wall-clock milliseconds');
        await page.waitForSelector('#studio-playhead:not([hidden])');
        assert.equal(await page.textContent('#studio-transport-state'), 'Playing');
        await shot(env, page, 'desk-studio-timeline');

        await page.click('#studio-pause');
        await waitMessage(page, `Saved · revision ${base.revision + 3}`);
        const held = (await env.api.state()).patch.timelinePlay;
        assert.ok(held.pausedMs >= held.startedMs);
        assert.equal(await page.textContent('#studio-transport-state'), 'Held');
        await page.waitForTimeout(600);
        await page.click('#studio-resume');
        await waitMessage(page, `Saved · revision ${base.revision + 4}`);
        const resumed = (await env.api.state()).patch.timelinePlay;
        assert.equal(resumed.pausedMs, undefined);
        assert.ok(resumed.startedMs >= held.startedMs + 500, 'the start moves on by the time held');
        await page.click('#studio-stop');
        await waitMessage(page, `Saved · revision ${base.revision + 5}`);
        assert.equal((await env.api.state()).patch.timelinePlay, undefined);
        assert.equal(await page.textContent('#studio-transport-state'), 'Stopped');

        // Deleting names what goes with it.
        await page.click('#studio-delete');
        assert.match(await page.textContent('.confirm-text'), /^Delete “Walk-in”\?$/);
        await page.click('.confirm button:text-is("Delete")');
        await waitMessage(page, `Saved · revision ${base.revision + 6}`);
        assert.deepEqual((await env.api.state()).patch.timelines, []);
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'studio: transport times are stamped on the engine’s clock when it differs from the browser’s',
    async run(env) {
      const r = rig();
      const tl = { id: models.newIdentifier(), name: 'Intro', loop: false, clips: [{ id: models.newIdentifier(), cueID: r.red.id, atMs: 0, durationMs: 60000, fadeMs: 0 }] };
      const base = await env.api.reset({ ...r.patch, timelines: [tl] });
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        // A Pi without network time: its status reports a clock 90 s ahead.
        await page.route('**/api/status', async (route) => {
          const res = await route.fetch();
          const status = await res.json();
          status.observedAt = new Date(Date.parse(status.observedAt) + 90000).toISOString();
          await route.fulfill({ response: res, json: status });
        });
        await connect(page, env.key);
        await openStudio(page, 'timeline');
        await page.click(`button[data-open="${tl.id}"]`);
        await page.waitForSelector('#studio-skew');
        assert.match(await page.textContent('#studio-skew'), /^The engine’s clock is 1:30 ahead of this device; transport times follow the engine\.$/);
        const t0 = Date.now();
        await page.click('#studio-play');
        await waitMessage(page, `Saved · revision ${base.revision + 1}`);
        const started = (await env.api.state()).patch.timelinePlay.startedMs;
        assert.ok(Math.abs(started - (t0 + 90000)) < 3000, `started at ${started - t0} ms from the browser’s now`);
        assert.match(await page.textContent('#studio-position'), /^(0|0\.\d+|1) s \/ 1:00$/, 'the playhead counts from the engine’s start');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
];
