import assert from 'node:assert/strict';
import { watchedContext, connect, waitMessage, ABSENT_SETUP, openWorkspace, shot } from '../lib/harness.mjs';
import { fixture, show } from '../lib/engine-api.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

export const tests = [
  {
    name: 'fixtures from the catalogue take the next free addresses',
    async run(env) {
      const base = await env.api.reset(show([fixture('Front', 'rgb-dimmer', 1), fixture('House', 'dimmer', 9)]));
      const w = await watchedContext(env);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await openWorkspace(page, 'patch');
        await page.selectOption('#add-profile', 'rgb-dimmer');
        await page.fill('#add-name', 'Wash');
        await page.fill('#add-quantity', '2');
        assert.equal(await page.textContent('#add-preview'), '2 × 4 ch from 1.005');
        await page.click('#add-fixtures');
        await waitMessage(page, `Added 2 × RGB + dimmer at 1.005 · revision ${base.revision + 1}`);
        const rows = await page.$$eval('.patch-table tbody tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[3].textContent]));
        assert.deepEqual(rows, [['Front', '1.001–004'], ['House', '1.009'], ['Wash 1', '1.005–008'], ['Wash 2', '1.010–013']]);
        const saved = (await env.api.state()).patch.fixtures;
        assert.deepEqual(saved.map((f) => [f.name, f.address, f.profile.id]), [['Front', 1, 'rgb-dimmer'], ['House', 9, 'dimmer'], ['Wash 1', 5, 'rgb-dimmer'], ['Wash 2', 10, 'rgb-dimmer']]);
        assert.match(saved[2].id, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
        await shot(env, page, 'desk-patch');

        // Refused in the browser: nothing is sent.
        const puts = [];
        page.on('request', (r) => { if (r.method() === 'PUT') puts.push(r.url()); });
        await page.fill('#add-quantity', '33');
        await page.click('#add-fixtures');
        await waitMessage(page, 'Add between 1 and 32 fixtures at a time.');
        await page.selectOption('#add-profile', 'oppsk-rgbw-strobe-bar-9');
        await page.fill('#add-quantity', '3');
        await page.fill('#add-address', '500');
        await page.click('#add-fixtures');
        await waitMessage(page, 'Not enough free DMX slots in this universe. Choose another universe or fewer fixtures.');
        assert.deepEqual(puts, []);
        assert.equal((await env.api.state()).revision, base.revision + 1);
      } finally {
        await w.close();
      }
    },
  },
];

// A taken address is refused where it was typed, with the next free one to take.
const overlapFlow = (vp) => ({
  name: `patching onto a taken address is refused and offers the next free address (${vp.label})`,
  async run(env) {
    const base = await env.api.reset(show([fixture('Front', 'rgb-dimmer', 1), fixture('House', 'dimmer', 9)]));
    const w = await watchedContext(env, vp.opts);
    try {
      const page = await w.page('/desk');
      await connect(page, env.key);
      await openWorkspace(page, 'patch');
      await page.selectOption('#add-profile', 'rgb-dimmer');
      await page.fill('#add-name', 'Wash');
      await page.fill('#add-address', '3');
      await page.click('#add-fixtures');
      const offer = '.add-form .address-offer';
      await page.waitForSelector(`${offer}:not([hidden])`);
      assert.equal(await page.textContent(`${offer} .offer-text`), 'Slots 1.003–1.006 overlap Front (1.001). The next free address is 1.005.');
      assert.equal((await env.api.state()).revision, base.revision, 'nothing sent');
      await page.click(`${offer} button:text-is("Use 1.005")`);
      assert.equal(await page.inputValue('#add-address'), '5');
      await page.click('#add-fixtures');
      await waitMessage(page, `Added 1 × RGB + dimmer at 1.005 · revision ${base.revision + 1}`);

      // Editing an address onto another fixture: the same refusal, and the fixture stays.
      await page.click('button[aria-label="Edit House"]');
      await page.fill('#edit-address', '2');
      await page.click('.edit-form button[type="submit"]');
      await page.waitForSelector('.edit-form .address-offer:not([hidden])');
      assert.equal(await page.textContent('.edit-form .offer-text'), 'Slot 1.002 overlaps Front (1.001). The next free address is 1.009.');
      await shot(env, page, `patch-overlap-${vp.label}`);
      await page.click('.edit-form .address-offer button');
      await page.click('.edit-form button[type="submit"]');
      await waitMessage(page, `Saved · revision ${base.revision + 2}`);
      const saved = (await env.api.state()).patch.fixtures;
      assert.deepEqual(saved.map((f) => [f.name, f.address]), [['Front', 1], ['House', 9], ['Wash', 5]]);
      assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
    } finally {
      await w.close();
    }
  },
});
tests.push(...VIEWPORTS.map(overlapFlow));
