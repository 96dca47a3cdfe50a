// Live playback: every GO, fire and executor press is carried out in order; a
// command that crosses another desk's save is carried out on the saved state; a
// fader drag is one live gesture, visible in the frames at once and saved once.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { watchedContext, connect, waitMessage, MSG, ABSENT_SETUP, openWorkspace, shot, eventually } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';
import { webRoot } from '../lib/load-web.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

const BUSY = 'Wait for the running request to finish.';

// Five numbered cues, each setting Par 1's dimmer to its own level.
function cueShow() {
  const par = fixture('Par 1', 'rgb-dimmer', 1);
  const cues = [10, 20, 30, 40, 50].map((level, i) => ({
    id: randomUUID().toUpperCase(), name: 'Look ' + (i + 1), cueNumber: i + 1,
    looks: [{ fixtureID: par.id, profile: par.profile, values: [0, 0, 0, level] }],
  }));
  return show([par, fixture('Par 2', 'rgb-dimmer', 5)], { cues });
}
const firedName = (s) => (s.patch.cueFire ? s.patch.cues.find((c) => c.id === s.patch.cueFire.cueID).name : null);

// Every text the desk message shows, kept in the page.
async function recordMessages(page) {
  await page.evaluate(() => {
    window.__messages = [];
    const el = document.querySelector('#desk-message');
    new MutationObserver(() => window.__messages.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
}

// Holds every PUT of the page for `ms`, counting them.
async function slowPuts(page, ms) {
  const seen = { puts: 0 };
  await page.route('**/api/lighting', async (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    seen.puts++;
    await new Promise((r) => setTimeout(r, ms));
    await route.continue();
  });
  return seen;
}

const goPresses = (vp) => ({
  name: `every GO press is carried out in order, and Space means GO after a Fire click (${vp.label})`,
  async run(env) {
    const base = await env.api.reset(cueShow());
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'playback');
      await recordMessages(page);
      const seen = await slowPuts(page, 250);

      // Two presses 50 ms apart while the first write is still running.
      await page.click('#strip-go');
      await page.waitForTimeout(50);
      await page.click('#strip-go');
      await eventually(async () => (await env.api.state()).revision === base.revision + 2, 'both GO presses to be saved');
      assert.equal(firedName(await env.api.state()), 'Look 2');

      // A cue's Fire button keeps the focus after the click; Space is still GO.
      await page.click('button[aria-label="Fire cue Look 3"]');
      await page.keyboard.press('Space');
      await page.keyboard.press('Space');
      const after = await eventually(async () => {
        const s = await env.api.state();
        return s.revision === base.revision + 5 && s;
      }, 'the fire and both Space presses to be saved');
      assert.equal(firedName(after), 'Look 5', 'Fire Look 3, then GO twice');
      assert.equal(seen.puts, 5, 'one write per press');

      // In a text field Space types.
      await openWorkspace(page, 'programmer');
      await page.click('.fixture-tile:has-text("Par 1")');
      await page.fill('#record-name', '');
      await page.focus('#record-name');
      await page.keyboard.press('Space');
      assert.equal(await page.inputValue('#record-name'), ' ');
      await page.waitForTimeout(400);
      assert.equal((await env.api.state()).revision, base.revision + 5);
      const messages = await page.evaluate(() => window.__messages);
      assert.ok(!messages.includes(BUSY), 'no press was turned away as busy');
      assert.equal(await page.textContent('#desk-message'), `Saved · revision ${base.revision + 5}`);
      await shot(env, page, `live-go-${vp.label}`);
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});

const conflictRetry = (vp) => ({
  name: `a GO that crosses another desk's save is carried out on the saved state; a second conflict is shown (${vp.label})`,
  async run(env) {
    await env.api.reset(cueShow());
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      // An open fixture draft, then another desk saves before this desk polls.
      await openWorkspace(page, 'patch');
      await page.click('button[aria-label="Edit Par 2"]');
      await page.fill('#edit-name', 'Draft name');
      await openWorkspace(page, 'mix');
      await page.focus('#mix-master'); // polling waits while a fader has the focus
      const other = await env.api.state();
      other.patch.fixtures[0].name = 'Renamed elsewhere';
      const saved = await env.api.put(other.patch);
      await page.keyboard.press('Space');
      const s = await eventually(async () => {
        const x = await env.api.state();
        return x.revision === saved.revision + 1 && x;
      }, 'the GO to be carried out on the other desk’s state');
      assert.equal(firedName(s), 'Look 1');
      assert.equal(s.patch.fixtures[0].name, 'Renamed elsewhere', 'the other desk’s save is kept');
      await waitMessage(page, `Saved · revision ${s.revision}`);
      assert.equal(await page.textContent('.strip-conn-text'), `Connected · rev ${s.revision}`);

      // The open draft is not replayed onto that save: it stays locked.
      await openWorkspace(page, 'patch');
      assert.equal(await page.inputValue('#edit-name'), 'Draft name');
      await page.click('.edit-form button[type="submit"]');
      await waitMessage(page, MSG.draftConflict);
      assert.equal((await env.api.state()).patch.fixtures[1].name, 'Par 2');

      // Two conflicts in a row: shown, and the desk stops.
      let puts = 0;
      await page.route('**/api/lighting', (route) => {
        if (route.request().method() !== 'PUT') return route.continue();
        puts++;
        return route.fulfill({ status: 409, contentType: 'text/plain', body: 'Revision changed; reload before editing\n' });
      });
      await page.click('#strip-go');
      await waitMessage(page, MSG.conflict);
      assert.equal(puts, 2, 'carried out once more, then shown');
      await shot(env, page, `live-conflict-${vp.label}`);
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }).filter((i) => !/status of 409/.test(i.text)), []);
    } finally {
      await w.close();
    }
  },
});

// Slot of a fixture's channel in universe 1 of the frames route.
async function frameSlot(env, address) {
  const r = await env.api.req('/api/lighting/frames');
  const u = r.json().frames.find((f) => f.universe === 1);
  return u ? u.slots[address - 1] : null;
}

const faderGesture = (vp) => ({
  name: `a fader drag is one live gesture: in the frames while held, saved once on release (${vp.label})`,
  async run(env) {
    const sample = JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8'));
    const house = sample.fixtures.find((f) => f.name === 'House Lights');
    house.values = [0];
    const base = await env.api.reset(sample);
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'programmer');
      await page.click('.fixture-tile:has-text("House Lights")');
      const sent = { puts: 0, perf: 0, bytes: 0 };
      page.on('request', (r) => {
        if (!r.url().endsWith('/api/lighting') && !r.url().endsWith('/api/lighting/performance')) return;
        if (r.method() === 'GET') return;
        if (r.method() === 'PUT') sent.puts++; else sent.perf++;
        sent.bytes += Buffer.byteLength(r.postData() || '');
      });
      const box = await page.locator('#prog-intensity').boundingBox();
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + 4, y);
      await page.mouse.down();
      for (let i = 1; i <= 8; i++) await page.mouse.move(box.x + 4 + (i * (box.width - 8)) / 16, y, { steps: 2 });
      // Still held: the frames show the level, nothing is saved yet.
      const held = Number(await page.inputValue('#prog-intensity'));
      assert.ok(held > 100 && held < 160, `fader half way (${held})`);
      await eventually(async () => (await frameSlot(env, house.address)) === held, 'the held level in the frames');
      const during = await env.api.req('/api/lighting');
      assert.equal(during.json().revision, base.revision, 'nothing saved while held');
      await page.mouse.up();
      const after = await eventually(async () => {
        const s = await env.api.state();
        return s.revision > base.revision && s;
      }, 'the gesture to be saved');
      assert.equal(after.revision, base.revision + 1, 'one revision per drag');
      assert.equal(after.patch.fixtures.find((f) => f.name === 'House Lights').values[0], held);
      assert.equal(sent.puts, 0, 'no whole show was sent');
      assert.ok(sent.bytes < 8000, `bytes sent per drag: ${sent.bytes}`);
      await waitMessage(page, `Saved · revision ${after.revision}`);
      console.log(`     fader drag (${vp.label}): ${sent.perf} gesture requests, ${sent.bytes} bytes, 1 revision`);

      // The grand master on the mix page: one revision per drag as well.
      await openWorkspace(page, 'mix');
      const gm = await page.locator('#mix-master').boundingBox();
      await page.mouse.move(gm.x + gm.width / 2, gm.y + 4);
      await page.mouse.down();
      await page.mouse.move(gm.x + gm.width / 2, gm.y + gm.height / 2, { steps: 8 });
      await page.mouse.up();
      const gmSaved = await eventually(async () => {
        const s = await env.api.state();
        return s.revision > after.revision && s;
      }, 'the master gesture to be saved');
      assert.equal(gmSaved.revision, after.revision + 1);
      assert.ok(gmSaved.patch.master > 0.2 && gmSaved.patch.master < 0.8, `master ${gmSaved.patch.master}`);
      await shot(env, page, `live-fader-${vp.label}`);
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});

export const tests = VIEWPORTS.flatMap((vp) => [goPresses(vp), conflictRetry(vp), faderGesture(vp)]);
