import assert from 'node:assert/strict';
import { watchedContext, connect, waitMessage, MSG, ABSENT_SETUP, openWorkspace, shot } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';
import { validateLightingPatch } from '../lib/show-rules.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

export const tests = [
  {
    name: 'the sample show imports onto this rig once, with every reference rebound',
    async run(env) {
      const pars = Array.from({ length: 10 }, (_, i) => fixture(`Par ${i + 1}`, 'rgb-dimmer', 1 + 4 * i));
      const heads = [fixture('Head L', 'generic-moving-rgbw-8', 101), fixture('Head R', 'generic-moving-rgbw-8', 108)];
      const base = await env.api.reset(show([...pars, ...heads]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await openWorkspace(page, 'library');
        await page.click('#import-preview');
        await page.waitForSelector('#import-summary');
        assert.match(await page.textContent('#import-summary'), /^\d+ to add · 0 to update · \d+ already here or without fixtures$/);
        const mapped = (from) => page.$eval(`select[aria-label="Map ${from} to"]`, (el) => el.selectedOptions[0].textContent);
        assert.equal(await mapped('Spot SR'), 'Head L, Head R');
        assert.equal(await mapped('Front Wash L'), 'Par 1 · 1.001');
        assert.equal(await mapped('House Lights'), 'Par 9 · 1.033', 'the first ten take the next pars of that profile');
        await shot(env, page, 'desk-library-preview');
        await page.click('#import-confirm');
        await page.waitForFunction(() => /^Imported: \d+ added/.test(document.querySelector('#import-message')?.textContent || ''), null, { timeout: 8000 });

        const after = await env.api.state();
        assert.equal(after.revision, base.revision + 1, 'one write for the whole import');
        assert.equal(validateLightingPatch(after.patch), '');
        const p = after.patch;
        assert.equal(p.fixtures.length, 12, 'the rig itself is not replaced');
        assert.deepEqual([p.cues.length, p.groups.length, p.presets.length, p.effects.length, p.chases.length, p.executors.length, p.pilotPages.length],
          [32, 3, 9, 26, 8, 2, 2]);
        const ids = (list) => new Set(list.map((x) => x.id.toLowerCase()));
        const execs = ids(p.executors); const fixtures = ids(p.fixtures);
        for (const page0 of p.pilotPages) for (const e of page0.executorIDs) assert.ok(execs.has(e.toLowerCase()), `Pilot page ${page0.name} names a missing executor`);
        for (const e of p.effects) for (const f of e.fixtureIDs) assert.ok(fixtures.has(f.toLowerCase()));

        await page.click('#import-preview');
        await page.waitForFunction((t) => document.querySelector('#import-message')?.textContent === t, MSG.alreadyImported);
        assert.equal((await env.api.state()).revision, after.revision, 'nothing written the second time');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
];

const sampleInto = (vp) => ({
  name: `the sample show brings its fixtures into an empty show, and a changed mapping is what gets imported (${vp.label})`,
  async run(env) {
    const base = await env.api.reset(show([]));
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'library');
      await page.click('#import-preview');
      await page.waitForSelector('#import-brings');
      assert.match(await page.textContent('#import-brings'), /^This show has no fixtures yet: the sample’s 11 fixtures come along/);
      await page.click('#import-confirm');
      await page.waitForFunction(() => /^Imported: \d+ added/.test(document.querySelector('#import-message')?.textContent || ''), null, { timeout: 8000 });
      let s = await env.api.state();
      assert.equal(s.revision, base.revision + 1);
      assert.equal(validateLightingPatch(s.patch), '');
      assert.deepEqual([s.patch.fixtures.length, s.patch.cues.length], [11, 32]);

      // A rig of its own, with the mapping changed by hand before importing.
      const pars = Array.from({ length: 10 }, (_, i) => fixture(`Par ${i + 1}`, 'rgb-dimmer', 1 + 4 * i));
      const heads = [fixture('Head L', 'generic-moving-rgbw-8', 101), fixture('Head R', 'generic-moving-rgbw-8', 108)];
      await env.api.reset(show([...pars, ...heads]));
      await page.goto(env.baseURL + '/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'library');
      await page.click('#import-preview');
      await page.waitForSelector('#import-summary');
      await page.selectOption('select[aria-label="Map Spot SR to"]', heads[1].id);
      await page.selectOption('select[aria-label="Map Front Wash L to"]', '');
      await page.waitForFunction(() => document.querySelector('select[aria-label="Map Spot SR to"]')?.selectedOptions[0]?.textContent.startsWith('Head R'));
      await shot(env, page, `library-mapping-${vp.label}`);
      await page.click('#import-confirm');
      await page.waitForFunction(() => /^Imported: \d+ added/.test(document.querySelector('#import-message')?.textContent || ''), null, { timeout: 8000 });
      s = await env.api.state();
      assert.equal(validateLightingPatch(s.patch), '');
      const onFixture = (id) => s.patch.cues.filter((c) => c.looks.some((l) => l.fixtureID === id)).length;
      assert.ok(onFixture(heads[1].id) > 0, 'Head R takes the spot');
      assert.equal(onFixture(heads[0].id), 0, 'Head L was taken out of the mapping');
      assert.equal(onFixture(pars[0].id), 0, 'Front Wash L maps to nothing');
      assert.ok(onFixture(pars[1].id) > 0);
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});
tests.push(...VIEWPORTS.map(sampleInto));
