// Measures how fast a programmer fader move reaches "/api/lighting/frames" on
// the real processes with the sample show, and what one drag costs: saved
// revisions and bytes sent. Prints the figures; asserts nothing about time.
//
//   node tools/measure-fader.mjs [--steps N] [--from-ref REF]
//
// --from-ref serves the desk's scripts as they are in git REF (for example the
// branch before a change), so the same executable measures both versions.
// LUMIVAR_BIN names the executable (default: <repo>/build/lumivar).
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { readFileSync, mkdtempSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch } from '../lib/browser.mjs';
import { startReal } from '../lib/real-engine.mjs';
import { engineApi } from '../lib/engine-api.mjs';
import { webRoot } from '../lib/load-web.mjs';
import { connect, openWorkspace } from '../lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const arg = (name, dflt) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : dflt; };
const steps = Number(arg('--steps', '60'));
const ref = arg('--from-ref', '');

const pct = (xs, p) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]; };

const target = await startReal({ bin: process.env.LUMIVAR_BIN || path.join(repo, 'build', 'lumivar'), logDir: mkdtempSync(path.join(os.tmpdir(), 'lumivar-measure-')) });
const browser = await launch();
try {
  const api = engineApi(target.baseURL, target.key);
  const sample = JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8'));
  const house = sample.fixtures.find((f) => f.name === 'House Lights');
  house.values = [0];
  const base = await api.reset(sample);
  const context = await browser.newContext();
  if (ref) {
    await context.route(/\/[a-z-]+\.js$/, (route) => {
      const file = new URL(route.request().url()).pathname.slice(1);
      let body;
      try { body = execFileSync('git', ['-C', repo, 'show', `${ref}:appliance/web/${file}`]); } catch { return route.continue(); }
      return route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body });
    });
  }
  const page = await context.newPage();
  await page.goto(target.baseURL + '/desk');
  await connect(page, target.key);
  await openWorkspace(page, 'programmer');
  await page.click('.fixture-tile:has-text("House Lights")');
  let bytes = 0;
  page.on('request', (r) => { if (/\/api\/lighting(\/performance)?$/.test(r.url()) && r.method() !== 'GET') bytes += Buffer.byteLength(r.postData() || ''); });
  // One drag: `steps` moves 25 ms apart; each move's time until the frames show it.
  const times = await page.evaluate(async ({ steps, key, address }) => {
    const fader = document.querySelector('#prog-intensity');
    fader.focus();
    fader.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    const out = [];
    for (let i = 1; i <= steps; i++) {
      const v = 40 + ((i * 7) % 200);
      fader.value = String(v);
      const t0 = performance.now();
      fader.dispatchEvent(new Event('input', { bubbles: true }));
      for (;;) {
        const r = await fetch('/api/lighting/frames', { headers: { Authorization: 'Bearer ' + key }, cache: 'no-store' });
        const f = (await r.json()).frames.find((x) => x.universe === 1);
        if (f && f.slots[address - 1] === v) break;
        if (performance.now() - t0 > 5000) { out.push(NaN); break; }
      }
      out.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 25));
    }
    fader.dispatchEvent(new Event('change', { bubbles: true }));
    fader.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    return out.filter((x) => !Number.isNaN(x));
  }, { steps, key: target.key, address: house.address });
  await new Promise((r) => setTimeout(r, 1500));
  const after = await api.state();
  console.log(JSON.stringify({
    scripts: ref || 'working tree', moves: steps, seen: times.length,
    medianMs: Math.round(pct(times, 50) * 10) / 10, p99Ms: Math.round(pct(times, 99) * 10) / 10,
    revisionsSaved: after.revision - base.revision, bytesSent: bytes,
  }));
} finally {
  await browser.close();
  await target.close();
}
