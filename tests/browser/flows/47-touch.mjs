// The desk on a touch tablet: finger-sized controls everywhere, the programmer's
// tiles and Record in view while the channel controls are used, and one GO.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { watchedContext, connect, ABSENT_SETUP, openWorkspace, shot } from '../lib/harness.mjs';
import { webRoot } from '../lib/load-web.mjs';
import { VIEWPORTS } from '../lib/viewports.mjs';

const WORKSPACES = ['engine', 'patch', 'programmer', 'playback', 'studio', 'mix', 'frames', 'library', 'events', 'guide'];

// Visible controls smaller than 44 × 44 CSS pixels. A checkbox counts by its
// label, which takes the touch; links inside running text are not controls.
function smallControls() {
  const out = [];
  const seen = new Set();
  for (const el of document.querySelectorAll('button, input, select, textarea, a[href], [role="tab"], [tabindex="0"]')) {
    if (el.closest('p, li, .hint, dd') && el.tagName === 'A') continue;
    let target = el;
    if (el.type === 'checkbox' || el.type === 'radio') target = el.closest('label') || el;
    // A visually hidden input (the show file picker) is operated through its label.
    if (el.classList.contains('sr-only') && el.id) target = document.querySelector(`label[for="${el.id}"]`) || el;
    if (seen.has(target)) continue;
    seen.add(target);
    const r = target.getBoundingClientRect();
    if (r.bottom + scrollY <= 0 || r.right + scrollX <= 0) continue; // parked off the page (the skip link until focused)
    if (!r.width || !r.height || target.closest('[hidden]') || getComputedStyle(target).visibility === 'hidden') continue;
    if (r.width < 43.5 || r.height < 43.5) out.push(`${target.tagName.toLowerCase()}${target.id ? '#' + target.id : ''}.${String(target.className).split(' ')[0]} "${(target.textContent || target.getAttribute('aria-label') || '').trim().slice(0, 24)}" ${Math.round(r.width)}×${Math.round(r.height)}`);
  }
  return out;
}

const inView = (page, sel) => page.$eval(sel, (el) => {
  const r = el.getBoundingClientRect();
  const x = r.left + Math.min(r.width / 2, 20);
  const y = r.top + Math.min(r.height / 2, 20);
  return r.top >= 0 && r.bottom <= innerHeight && el.contains(document.elementFromPoint(x, y));
});

async function scrollLastFader(page) {
  for (let attempt = 1; ; attempt++) {
    const last = page.locator('.channel-faders input[type="range"]').last();
    try {
      await last.scrollIntoViewIfNeeded();
      return last;
    } catch (e) {
      if (attempt >= 5 || !/not attached/i.test(String(e))) throw e;
      await page.waitForTimeout(100);
    }
  }
}

export const tests = [
  {
    name: 'on a touch tablet every control is at least 44 × 44 and the programmer keeps tiles and Record in view',
    async run(env) {
      await env.api.reset(JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8')));
      const w = await watchedContext(env, VIEWPORTS[1].opts);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('touch')), true);
        const small = [];
        for (const ws of WORKSPACES) {
          await openWorkspace(page, ws);
          if (ws === 'programmer') await page.click('.chip:text-is("All")');
          for (const s of await page.evaluate(smallControls)) small.push(`${ws}: ${s}`);
        }
        if (small.length) console.log('     controls below 44 × 44:\n     ' + small.join('\n     '));
        assert.equal(small.length, 0, 'controls below 44 × 44 (listed above)');
        assert.equal(await page.locator('button:text-is("GO")').count(), 1, 'one GO button');

        // Using the last channel fader keeps the tiles and Record in view.
        await openWorkspace(page, 'programmer');
        const last = await scrollLastFader(page);
        await last.focus();
        await shot(env, page, 'touch-programmer-scrolled');
        assert.equal(await inView(page, '.channel-faders .channel-row:last-child input'), true);
        assert.equal(await inView(page, '.fixture-tile'), true, 'fixture tiles in view');
        assert.equal(await inView(page, '#record-cue'), true, 'Record in view');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
  {
    name: 'the laptop desk has one GO and the programmer keeps tiles and Record in view',
    async run(env) {
      await env.api.reset(JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8')));
      const w = await watchedContext(env, VIEWPORTS[0].opts);
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('touch')), false);
        await openWorkspace(page, 'programmer');
        await page.click('.chip:text-is("All")');
        // The programmer redraws its faders for the new selection; a fader
        // caught mid-redraw is detached, so the scroll is tried again.
        await scrollLastFader(page);
        assert.equal(await inView(page, '.fixture-tile'), true);
        assert.equal(await inView(page, '#record-cue'), true);
        for (const ws of ['playback', 'mix']) {
          await openWorkspace(page, ws);
          assert.equal(await page.locator('button:visible:text-is("GO")').count(), 1, `one GO on ${ws}`);
        }
        await shot(env, page, 'laptop-programmer-scrolled');
      } finally {
        await w.close();
      }
    },
  },
];
