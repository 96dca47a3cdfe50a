// Fixture definition files (.qxf) from Debian's qlcplus-data package become
// profiles of this show: converted in the page, checked by the show validator,
// and patched through the desk.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { watchedContext, connect, waitMessage, ABSENT_SETUP, openWorkspace, shot } from '../lib/harness.mjs';
import { show } from '../lib/engine-api.mjs';
import { validateLightingPatch } from '../lib/show-rules.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

const LIBRARY = '/usr/share/qlcplus/fixtures';
const file = (rel) => {
  const p = path.join(LIBRARY, rel);
  if (!existsSync(p)) assert.fail(`${p} is missing: install Debian's qlcplus-data (scripts/install-deps.sh)`);
  return readFileSync(p, 'utf8');
};

// [case, file, mode (null: the first), channel identities expected, or the refusal]
const CASES = [
  ['a dimmer pack', 'Proel/Proel-Analogue-Dimmer-6Ch.qxf', null, ['dimmer', 'dimmer2', 'dimmer3', 'dimmer4', 'dimmer5', 'dimmer6']],
  ['an RGB par', 'Generic/Generic-Generic-RGB.qxf', null, ['red', 'green', 'blue']],
  ['an RGBW par with strobe', 'Lixada/Lixada-12-RGBW-LED-Par-Light.qxf', null, ['dimmer', 'strobe', 'colorWheel', 'speed', 'red', 'green', 'blue', 'white']],
  ['a 16-bit moving head', 'American_DJ/American-DJ-Accu-Spot-Pro.qxf', '14 Channel',
    ['pan', 'panFine', 'tilt', 'tiltFine', 'colorWheel', 'gobo', 'gobo2', 'gobo3', 'prism', 'focus', 'strobe', 'dimmer', 'speed', 'lampOnOffResetInternalPrograms']],
  ['several modes (the third)', 'Generic/Generic-Generic-RGBW.qxf', 'RGBW Dimmer', ['red', 'green', 'blue', 'white', 'dimmer']],
  ['several modes (the second)', 'Generic/Generic-Generic-RGBW.qxf', 'WRGB', ['white', 'red', 'green', 'blue']],
];

const conversions = {
  name: 'fixture definitions of the qlcplus-data package convert into valid profiles, and a damaged one is refused',
  async run(env) {
    const inputs = CASES.map(([, rel, mode]) => ({ text: file(rel), mode }));
    const damaged = file('Generic/Generic-Generic-RGBW.qxf').slice(0, 900);
    const w = await watchedContext(env);
    try {
      const page = await w.page('/desk');
      await page.waitForFunction(() => window.Lumivar && window.Lumivar.fixtureSetup);
      const out = await page.evaluate(({ inputs, damaged }) => {
        const F = window.Lumivar.fixtureSetup;
        const convert = ({ text, mode }) => {
          try {
            const def = F.readQxf(text, DOMParser);
            return { modes: def.modes.map((m) => m.name), profile: F.profileFromQxf(def, mode || def.modes[0].name) };
          } catch (e) { return { error: e.message }; }
        };
        return { made: inputs.map(convert), damaged: convert({ text: damaged }), notXml: convert({ text: '{"fixtures": []}' }) };
      }, { inputs, damaged });
      CASES.forEach(([what, , , ids], i) => {
        const r = out.made[i];
        assert.equal(r.error, undefined, what);
        assert.deepEqual(r.profile.channels.map((c) => c.id), ids, what);
        const fixture = { id: '6D1A7E0C-3B1F-4C59-9A0E-3C2B8E5F1A01', name: what, universe: 1, address: 1, profile: r.profile, values: r.profile.channels.map((c) => c.defaultValue) };
        assert.equal(validateLightingPatch(show([fixture])), '', `${what} passes the show validator`);
      });
      assert.deepEqual(out.made[4].modes, ['RGBW', 'WRGB', 'RGBW Dimmer', 'WRGB Dimmer', 'Dimmer RGBW', 'Dimmer WRGB']);
      assert.equal(out.made[3].profile.channels[0].defaultValue, 128, 'pan rests in the middle');
      assert.equal(out.made[3].profile.name, 'American DJ ACCU Spot Pro · 14 Channel (14 ch)');
      assert.equal(out.damaged.error, 'This is not a readable fixture definition (the XML is damaged).');
      assert.equal(out.notXml.error, 'This is not a readable fixture definition (the XML is damaged).');
    } finally {
      await w.close();
    }
  },
};

const importFile = (vp) => ({
  name: `a .qxf file from the computer is patched in the chosen mode; a damaged one is refused (${vp.label})`,
  async run(env) {
    const base = await env.api.reset(show([]));
    const dir = mkdtempSync(path.join(os.tmpdir(), 'lumivar-qxf-'));
    const good = path.join(dir, 'Generic-Generic-RGBW.qxf');
    const bad = path.join(dir, 'broken.qxf');
    writeFileSync(good, file('Generic/Generic-Generic-RGBW.qxf'));
    writeFileSync(bad, file('Generic/Generic-Generic-RGBW.qxf').slice(0, 900));
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'patch');
      await page.setInputFiles('#qxf-file', bad);
      await page.waitForFunction(() => /^broken\.qxf: This is not a readable fixture definition/.test(document.querySelector('#qxf-message').textContent));
      await page.setInputFiles('#qxf-file', good);
      await page.waitForSelector('#qxf-mode:not([hidden])');
      await page.selectOption('#qxf-mode', 'RGBW Dimmer');
      assert.equal(await page.textContent('#qxf-message'), 'Generic Generic RGBW · RGBW Dimmer (5 ch): red, green, blue, white, dimmer');
      await page.fill('#add-name', 'Wash');
      await page.fill('#add-quantity', '2');
      await shot(env, page, `patch-qxf-${vp.label}`);
      await page.click('#add-fixtures');
      await waitMessage(page, `Added 2 × Generic Generic RGBW · RGBW Dimmer (5 ch) at 1.001 · revision ${base.revision + 1}`);
      const s = await env.api.state();
      assert.deepEqual(s.patch.fixtures.map((f) => [f.name, f.address, f.profile.channels.length]), [['Wash 1', 1, 5], ['Wash 2', 6, 5]]);
      // Chromium's XML parser writes its report on the damaged file as an element
      // with inline styles, which the page's policy blocks (and logs); nothing else.
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }).filter((i) => !/^Applying inline style violates/.test(i.text)), []);
    } finally {
      await w.close();
    }
  },
});

export const tests = [conversions, ...VIEWPORTS.map(importFile)];
