import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { watchedContext, connect, waitMessage, ABSENT_SETUP, openWorkspace, shot } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';
import { webRoot } from '../lib/load-web.mjs';

// The presets of the sample show, as a house show would carry them.
const samplePresets = () => JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8')).presets;
const levels = (snapshot, name) => {
  const f = snapshot.patch.fixtures.find((x) => x.name === name);
  return Object.fromEntries(f.profile.channels.map((c, i) => [c.id, f.values[i]]));
};
const presetStatus = (page) => page.textContent('.preset-status');

export const tests = [
  {
    name: 'presets apply to the selection, record from the first selected fixture and delete',
    async run(env) {
      const head = fixture('Head 1', 'generic-moving-rgbw-16', 1);
      const par = fixture('Par 1', 'rgb-dimmer', 20);
      par.values = [0, 200, 120, 255];
      const dim = fixture('Dim 1', 'dimmer', 30);
      const base = await env.api.reset(show([head, par, dim], { presets: samplePresets() }));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await openWorkspace(page, 'programmer');
        for (const kind of ['Dimmer', 'Colour', 'Position']) await page.waitForSelector(`.preset-group[aria-label="${kind} presets"]`);
        await page.click('.fixture-tile:has-text("Head 1")');
        await page.click('.fixture-tile:has-text("Par 1")', { modifiers: ['Control'] });
        await page.waitForSelector('.fixture-tile.selected:has-text("Par 1")');

        // Congo Blue: both take it, in one saved edit.
        await page.click('.preset-btn:has-text("Congo Blue")');
        await waitMessage(page, `Saved · revision ${base.revision + 1}`);
        let s = await env.api.state();
        assert.equal(s.revision, base.revision + 1);
        assert.deepEqual(levels(s, 'Head 1'), { pan: 128, panFine: 0, tilt: 128, tiltFine: 0, dimmer: 0, red: 60, green: 0, blue: 255, white: 0 });
        assert.deepEqual(levels(s, 'Par 1'), { red: 60, green: 0, blue: 255, dimmer: 255 });
        assert.equal(await presetStatus(page), 'Congo Blue taken by 2 of 2 selected fixtures.');

        // Centre Stage from the keyboard: only the head can move; the par is left
        // alone, and the key stays on the button through the redraw.
        await page.focus('.preset-btn:has-text("Centre Stage")');
        await page.keyboard.press('Enter');
        await waitMessage(page, `Saved · revision ${base.revision + 2}`);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Centre Stage');
        s = await env.api.state();
        assert.deepEqual(levels(s, 'Head 1'), { pan: 128, panFine: 0, tilt: 160, tiltFine: 40, dimmer: 0, red: 60, green: 0, blue: 255, white: 0 });
        assert.deepEqual(levels(s, 'Par 1'), { red: 60, green: 0, blue: 255, dimmer: 255 });
        assert.equal(await presetStatus(page), 'Centre Stage taken by 1 of 2 selected fixtures.');

        // Nothing selected: recording is refused before any write.
        await page.click('.chip:text-is("None")');
        await page.fill('#preset-name', 'Sea Green');
        await page.click('button:text-is("Record preset")');
        await waitMessage(page, 'Select the fixture to record the preset from.');
        assert.equal((await env.api.state()).revision, base.revision + 2);

        // The par (alone) gets a colour of its own and is recorded as a new colour preset.
        await page.click('.fixture-tile:has-text("Par 1")');
        await page.click('.swatch:has-text("Green")');
        await waitMessage(page, `Saved · revision ${base.revision + 3}`);
        await page.selectOption('#preset-kind', 'color');
        await page.fill('#preset-name', 'Sea Green');
        await page.press('#preset-name', 'Enter');
        await waitMessage(page, `Saved · revision ${base.revision + 4}`);
        s = await env.api.state();
        const made = s.patch.presets.find((p) => p.name === 'Sea Green');
        assert.equal(await presetStatus(page), 'Recorded colour preset Sea Green.');
        assert.ok(made, 'the new preset is stored');
        assert.equal(made.kind, 'color');
        assert.deepEqual(made.values, { red: 0, green: 255, blue: 0 });
        assert.match(made.id, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
        assert.equal(s.patch.presets.length, samplePresets().length + 1);
        await page.waitForSelector('.preset-group[aria-label="Colour presets"] .preset-btn:has-text("Sea Green")');

        // The same name in another case updates it after the confirmation.
        await page.click('.swatch:has-text("Cyan")');
        await waitMessage(page, `Saved · revision ${base.revision + 5}`);
        await page.fill('#preset-name', 'sea green');
        await page.click('button:text-is("Record preset")');
        await page.waitForSelector('.preset-record .confirm-text:has-text("Replace the colour preset Sea Green")');
        assert.equal((await env.api.state()).revision, base.revision + 5, 'nothing is written before the answer');
        await page.click('.preset-record button:text-is("Update preset")');
        await waitMessage(page, `Saved · revision ${base.revision + 6}`);
        s = await env.api.state();
        assert.equal(await presetStatus(page), 'Updated colour preset Sea Green.');
        assert.equal(s.patch.presets.length, samplePresets().length + 1);
        assert.deepEqual(s.patch.presets.find((p) => p.id === made.id).values, { red: 0, green: 255, blue: 255 });
        await shot(env, page, 'desk-programmer-presets');

        // Delete it: Edit shows the delete buttons, the confirmation asks first.
        await page.click('.presets-block .chip:text-is("Edit")');
        await page.focus('button[aria-label="Delete preset Sea Green"]');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.preset-confirm .confirm-text:text-is("Delete the colour preset Sea Green?")');
        await page.keyboard.press('Escape');
        // The confirmation closes and the focus goes back once the block has redrawn.
        await page
          .waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Delete preset Sea Green', null, { timeout: 3000 })
          .catch(() => {});
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Delete preset Sea Green', 'Escape returns to the button that asked');
        assert.equal((await env.api.state()).revision, base.revision + 6);
        await page.click('button[aria-label="Delete preset Sea Green"]');
        await page.click('.preset-confirm button:text-is("Delete")');
        await waitMessage(page, `Saved · revision ${base.revision + 7}`);
        s = await env.api.state();
        assert.deepEqual(s.patch.presets.map((p) => p.id), samplePresets().map((p) => p.id));
        assert.equal(await page.$('.preset-btn:has-text("Sea Green")'), null);
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
];
