// The rehearsal engine: each flow starts a real `lumivar --web-preview` of its
// own (the sample show at revision 0, kept in memory) and drives its desk.
import assert from 'node:assert/strict';
import { watchedContext, waitMessage, MSG, ABSENT_SETUP, openWorkspace, shot, eventually } from '../lib/harness.mjs';
import { engineApi } from '../lib/engine-api.mjs';

const CONNECTED = /^Connected · revision \d+$/;

// A fresh rehearsal engine, a watched browser context on it and its API.
async function withRehearsal(env, fn) {
  const rehearsal = await env.startRehearsal();
  const renv = { ...env, baseURL: rehearsal.baseURL, key: rehearsal.key, api: engineApi(rehearsal.baseURL, rehearsal.key) };
  const w = await watchedContext(renv);
  try {
    const page = await w.page('/desk');
    // No key is typed: the page sees the rehearsal engine and connects itself.
    await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('#desk-message')?.textContent || ''), CONNECTED.source, { timeout: 8000 });
    await fn({ page, w, renv, sample: await (await fetch(rehearsal.baseURL + '/venue-library.json')).json() });
  } finally {
    await w.close();
    await rehearsal.close();
  }
}

// The 512 values the frames view shows for its universe.
const slotValues = (page) => page.$$eval('#desk-frames .slot-val', (els) => els.map((e) => Number(e.textContent)));

// DMX slots (1-based) of the channel with this id in each of the fixtures.
function channelSlots(show, fixtureIDs, channelId) {
  const ids = new Set(fixtureIDs.map((id) => id.toLowerCase()));
  return show.fixtures.filter((f) => ids.has(f.id.toLowerCase()))
    .map((f) => f.address + f.profile.channels.findIndex((c) => c.id === channelId));
}

// Pixels of the rig canvas: how many differ from the background and how many
// are lit by a warm (red over blue) or a cool (blue over red) beam; null while
// the canvas has no size yet.
function rigPixels(frame) {
  return frame.evaluate(() => {
    // Read a copy, so the page's own canvas is never read back.
    const src = document.getElementById('rig-canvas');
    // Not laid out yet (the workspace has only just been shown): no reading.
    if (!src || !src.width || !src.height) return null;
    const c = document.createElement('canvas');
    c.width = src.width;
    c.height = src.height;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(src, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    const bg = [d[0], d[1], d[2]];
    let drawn = 0;
    let warm = 0;
    let cool = 0;
    for (let i = 0; i < d.length; i += 4) {
      const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
      if (Math.abs(r - bg[0]) + Math.abs(g - bg[1]) + Math.abs(b - bg[2]) > 24) drawn++;
      if (r > 80 && r - b >= 20) warm++;
      if (b > 45 && b - r >= 30) cool++;
    }
    return { total: d.length / 4, drawn, warm, cool };
  });
}

export const tests = [
  {
    name: 'the rehearsal engine connects by itself with the sample show, keeps routes and refuses to arm',
    needs: 'rehearsal',
    async run(env) {
      await withRehearsal(env, async ({ page, w, renv, sample }) => {
        assert.equal(await page.textContent('#desk-message'), 'Connected · revision 0');
        assert.equal(await page.textContent('.engine-card .card-title'), 'Rehearsal engine');
        assert.equal(await page.textContent('#output-inhibited'), 'Rehearsal · physical output disabled');

        await openWorkspace(page, 'patch');
        const names = await page.$$eval('.patch-table tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
        assert.equal(sample.fixtures.length, 11);
        assert.deepEqual(names, sample.fixtures.map((f) => f.name));

        // Routes can be set up as on a Pi ...
        await openWorkspace(page, 'engine');
        await page.click('#route-add');
        await page.fill('.routes-table tbody tr input[aria-label^="Node IPv4"]', '10.0.0.50');
        await page.press('.routes-table tbody tr input[aria-label^="Node IPv4"]', 'Tab');
        await page.click('#routes-save');
        await page.waitForFunction(() => document.querySelector('#output-message')?.textContent === 'Routes saved.');
        assert.deepEqual((await renv.api.output()).routes, [{ id: 'node-1', universe: 1, destination: '10.0.0.50', portAddress: 0 }]);

        // ... but arming never gets through.
        await page.click('#output-arm');
        assert.equal(await page.textContent('.confirm-text'), MSG.armQuestion);
        await page.click('text=Arm output');
        await page.waitForFunction(() => document.querySelector('#output-message')?.textContent === 'Unavailable in the disposable rehearsal');
        assert.equal((await renv.api.output()).armed, false);
        assert.equal(await page.textContent('#strip-output'), 'Off');
        await shot(env, page, 'rehearsal-desk');
        assert.deepEqual(w.issues({ allow: [...ABSENT_SETUP, { path: '/api/output', status: 403 }] }), []);
      });
    },
  },
  {
    name: 'in the rehearsal, running effects move the frames and the rig preview draws the show',
    needs: 'rehearsal',
    async run(env) {
      await withRehearsal(env, async ({ page, w, sample }) => {
        const running = sample.effects.filter((e) => e.running);
        assert.ok(running.length > 0, 'the sample show has a running effect');
        const moving = new Set(running.flatMap((e) => channelSlots(sample, e.fixtureIDs, e.attribute)));

        await openWorkspace(page, 'frames');
        await page.waitForFunction(() => /^Revision 0 · universe 1$/.test(document.querySelector('#desk-frames .ws-summary')?.textContent || ''));
        const first = await slotValues(page);
        assert.equal(first.length, 512);
        // House Lights hold their saved level: the frames are the show's.
        const house = sample.fixtures.find((f) => f.name === 'House Lights');
        assert.equal(first[house.address - 1], house.values[0]);
        await page.waitForTimeout(1200);
        const second = await slotValues(page);
        const changed = first.map((v, i) => (v !== second[i] ? i + 1 : 0)).filter(Boolean);
        assert.ok(changed.length > 0, 'levels move between two reads without any edit');
        assert.deepEqual(changed.filter((s) => !moving.has(s)), [], `only the running effect's channels move (${changed})`);
        await shot(env, page, 'rehearsal-frames');

        await openWorkspace(page, 'rig');
        const frame = await (await page.waitForSelector('#rig-frame')).contentFrame();
        await frame.waitForSelector('#rig-empty', { state: 'hidden' });
        const px = await eventually(async () => {
          const p = await rigPixels(frame);
          return p && p.drawn > p.total * 0.05 && p.cool > 5000 && p.warm > 2000 && p;
        }, 'the rig to draw the room, the warm house light and the blue back wash', 5000);
        assert.ok(px.total > 100000, `a canvas of real size (${px.total} pixels)`);
        assert.equal(await page.textContent('#desk-rig .ws-summary'), '11 fixtures · revision 0');
        await shot(env, page, 'rehearsal-rig');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      });
    },
  },
  {
    name: 'an edit in the rehearsal is saved in memory and reaches the frames and the rig',
    needs: 'rehearsal',
    async run(env) {
      await withRehearsal(env, async ({ page, w, renv, sample }) => {
        const house = sample.fixtures.find((f) => f.name === 'House Lights');
        await openWorkspace(page, 'rig');
        const frame = await (await page.waitForSelector('#rig-frame')).contentFrame();
        await frame.waitForSelector('#rig-empty', { state: 'hidden' });
        const lit = await eventually(async () => { const p = await rigPixels(frame); return p && p.warm > 2000 && p; }, 'the warm house light');

        await openWorkspace(page, 'programmer');
        await page.click('.fixture-tile:has-text("House Lights")');
        await page.waitForSelector('.fixture-tile.selected:has-text("House Lights")');
        await page.click('.prog-block button:text-is("Out")');
        await waitMessage(page, 'Saved · revision 1');
        const saved = await renv.api.state();
        assert.equal(saved.revision, 1);
        assert.deepEqual(saved.patch.fixtures.find((f) => f.id === house.id).values, [0]);
        assert.deepEqual(saved.patch.fixtures.filter((f) => f.id !== house.id), sample.fixtures.filter((f) => f.id !== house.id), 'only the selection changed');

        await openWorkspace(page, 'frames');
        await page.waitForFunction((slot) => document.querySelectorAll('#desk-frames .slot-val')[slot - 1]?.textContent === '0'
          && /^Revision 1 /.test(document.querySelector('#desk-frames .ws-summary')?.textContent || ''), house.address);

        await openWorkspace(page, 'rig');
        const dark = await eventually(async () => { const p = await rigPixels(frame); return p && p.warm < lit.warm / 4 && p; }, 'the house light to go dark in the rig');
        assert.ok(dark.cool > 5000, 'the back wash still shines');
        await shot(env, page, 'rehearsal-edit-rig');

        // The show lives on in the process: a new page finds the edit.
        const again = await w.page('/desk');
        await again.waitForFunction(() => document.querySelector('#desk-message')?.textContent === 'Connected · revision 1', null, { timeout: 8000 });
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      });
    },
  },
];
