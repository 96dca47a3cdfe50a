// Cue editing and recording: times, name, number, update and delete; recording
// every changed fixture, Clear, and the question before a cue overwrites changes.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { watchedContext, connect, waitMessage, ABSENT_SETUP, openWorkspace, shot, eventually } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

const uuid = () => randomUUID().toUpperCase();

// Two pars, three cues on Par 1; a chase and an executor use Look 2.
function stackShow() {
  const pars = [fixture('Par 1', 'rgb-dimmer', 1), fixture('Par 2', 'rgb-dimmer', 5)];
  const cues = [1, 2, 3].map((n) => ({ id: uuid(), name: 'Look ' + n, cueNumber: n,
    looks: [{ fixtureID: pars[0].id, profile: pars[0].profile, values: [0, 0, 0, n * 50] }] }));
  const chases = [{ id: uuid(), name: 'Bump', cueIDs: [cues[0].id, cues[1].id], beatsPerStep: 1, direction: 1, fadeMs: 0, running: false }];
  const executors = [{ id: uuid(), slot: 1, name: 'Two', color: '#2E6BFF', macro: false, actions: [{ kind: 'cue', targetID: cues[1].id }] }];
  return show(pars, { cues, chases, executors });
}
const cueNamed = (s, name) => s.patch.cues.find((c) => c.name === name);
const lookOf = (cue, s, fixtureName) => {
  const f = s.patch.fixtures.find((x) => x.name === fixtureName);
  const l = cue.looks.find((x) => x.fixtureID === f.id);
  return l ? l.values : null;
};

async function level(page, fixtureName, button) {
  await openWorkspace(page, 'programmer');
  // Only this fixture selected (a tile click on the only selected one would drop it).
  await page.click('.chip:text-is("None")');
  await page.click(`.fixture-tile:has-text("${fixtureName}")`);
  const next = (await page.evaluate(() => window.Lumivar.lighting.state.snapshot.revision)) + 1;
  await page.click(`.prog-block button:text-is("${button}")`);
  await waitMessage(page, `Saved · revision ${next}`);
}

const editing = (vp) => ({
  name: `cues are edited, renumbered, updated from the programmer and deleted with their references (${vp.label})`,
  async run(env) {
    const base = await env.api.reset(stackShow());
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'playback');
      await page.click('button[aria-label="Edit cue Look 2"]');
      await page.fill('#cue-name', 'Look Two');
      await page.fill('#cue-number', '1');
      await page.fill('#cue-fade', '1.5');
      await page.fill('#cue-follow', '0');
      await page.click('.cue-form button[type="submit"]');
      await waitMessage(page, 'Cue number 1 is already Look 1.');
      assert.equal((await env.api.state()).revision, base.revision, 'nothing sent');
      await page.fill('#cue-number', '2.5');
      await page.click('.cue-form button[type="submit"]');
      await waitMessage(page, `Saved · revision ${base.revision + 1}`);
      let s = await env.api.state();
      const two = cueNamed(s, 'Look Two');
      assert.deepEqual([two.cueNumber, two.fadeMs, two.followMs], [2.5, 1500, 0]);
      assert.equal(await page.isHidden('#cue-editor'), true, 'the editor closes after saving');

      // Update: Par 2's new level is merged into the cue; Par 1's look stays.
      await level(page, 'Par 2', 'Full');
      await openWorkspace(page, 'playback');
      await page.click('button[aria-label="Edit cue Look Two"]');
      await page.click('#cue-update');
      assert.match(await page.textContent('#cue-editor .confirm-text'), /^Merge the current levels of 1 changed fixture into Look Two\?/);
      await page.click('#cue-editor button:text-is("Update cue")');
      await waitMessage(page, `Updated cue Look Two with 1 fixture · revision ${base.revision + 3}`);
      s = await env.api.state();
      assert.deepEqual(lookOf(cueNamed(s, 'Look Two'), s, 'Par 2'), [0, 0, 0, 255]);
      assert.deepEqual(lookOf(cueNamed(s, 'Look Two'), s, 'Par 1'), [0, 0, 0, 100]);

      // Delete asks, names what else loses the cue, and takes it out everywhere.
      await page.click('#cue-delete');
      assert.equal(await page.textContent('#cue-editor .confirm-text'), 'Delete cue Look Two? It is also taken out of 1 chase, 1 executor.');
      await shot(env, page, `cue-delete-${vp.label}`);
      await page.click('#cue-editor button:text-is("Delete")');
      await waitMessage(page, `Deleted cue Look Two · revision ${base.revision + 4}`);
      s = await env.api.state();
      assert.deepEqual(s.patch.cues.map((c) => c.name), ['Look 1', 'Look 3']);
      assert.deepEqual(s.patch.chases[0].cueIDs, [s.patch.cues[0].id]);
      assert.deepEqual(s.patch.executors, []);
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});

const recording = (vp) => ({
  name: `Record takes every changed fixture, asks on a known name, Clear forgets, and firing over changes asks first (${vp.label})`,
  async run(env) {
    const base = await env.api.reset(stackShow());
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await level(page, 'Par 1', 'Full');
      await level(page, 'Par 2', '50%'); // now only Par 2 is selected
      assert.equal(await page.textContent('.record-status'), '2 fixtures changed since the last record');
      await page.fill('#record-name', 'Both');
      await page.click('#record-cue');
      await waitMessage(page, `Recorded cue Both · revision ${base.revision + 3}`);
      let s = await env.api.state();
      assert.deepEqual(lookOf(cueNamed(s, 'Both'), s, 'Par 1'), [0, 0, 0, 255]);
      assert.deepEqual(lookOf(cueNamed(s, 'Both'), s, 'Par 2'), [0, 0, 0, 128]);
      assert.equal(await page.textContent('.record-status'), 'No changes since the last record');

      // A name that exists: update that cue, or a new one.
      await level(page, 'Par 2', 'Out');
      await page.fill('#record-name', 'look 1');
      await page.click('#record-cue');
      assert.equal(await page.textContent('.record-host .confirm-text'), 'A cue named Look 1 exists. Update it with these 1 fixtures, or record a new cue?');
      await shot(env, page, `record-known-name-${vp.label}`);
      await page.click('.record-host button:text-is("Update Look 1")');
      await waitMessage(page, `Updated cue Look 1 with 1 fixture · revision ${base.revision + 5}`);
      s = await env.api.state();
      assert.equal(s.patch.cues.length, 4);
      assert.deepEqual(lookOf(cueNamed(s, 'Look 1'), s, 'Par 2'), [0, 0, 0, 0]);

      // Clear forgets the changes, not the levels; then nothing is left to record.
      await level(page, 'Par 1', 'Out');
      await page.click('#record-clear');
      assert.equal(await page.textContent('.record-status'), 'No changes since the last record');
      await page.click('.chip:text-is("None")');
      await page.click('#record-cue');
      await waitMessage(page, 'Nothing to record: change some levels or select fixtures first.');
      assert.equal((await env.api.state()).revision, base.revision + 6);

      // GO over unrecorded changes asks; Cancel fires nothing, GO once more fires.
      await level(page, 'Par 2', 'Full');
      const before = (await env.api.state()).revision;
      await page.click('#strip-go');
      assert.equal(await page.textContent('#strip-ask .confirm-text'), '1 fixture has unrecorded programmer changes that the cue may overwrite. Fire anyway?');
      await page.click('#strip-ask button:text-is("Cancel")');
      await page.waitForTimeout(300);
      assert.equal((await env.api.state()).revision, before);
      await page.click('#strip-go');
      await page.keyboard.press('Space');
      const fired = await eventually(async () => { const x = await env.api.state(); return x.revision === before + 1 && x; }, 'the confirmed GO');
      assert.equal(fired.patch.cues.find((c) => c.id === fired.patch.cueFire.cueID).name, 'Look 1');
      assert.equal(await page.isHidden('#strip-ask .confirm'), true);
      assert.equal(await page.textContent('.record-status'), 'No changes since the last record');
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});

export const tests = VIEWPORTS.flatMap((vp) => [editing(vp), recording(vp)]);
