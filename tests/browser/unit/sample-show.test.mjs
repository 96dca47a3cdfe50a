import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { checkSampleShow } from '../check-sample-show.mjs';
import { webRoot } from '../lib/load-web.mjs';

const text = readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8');
const broken = (mutate) => { const s = JSON.parse(text); mutate(s); return checkSampleShow(JSON.stringify(s)); };

test('the embedded sample show passes every check', () => {
  assert.deepEqual(checkSampleShow(text), []);
});

test('the check catches the faults a hand edit would bring in', () => {
  assert.match(broken((s) => { s.fixtures[1].address = 3; }).join('\n'), /overlaps "Front Wash L" at 1\/3/);
  assert.match(broken((s) => { s.cues.pop(); }).join('\n'), /cues: expected 32, found 31/);
  assert.match(broken((s) => { s.chases[0].cueIDs.push('6F1C0E4A-9D3B-4C55-8E21-0A7B9C2D4E6F'); }).join('\n'), /chase "Colour Bump" points at missing/);
  assert.match(broken((s) => { s.effects[0].speed = 2; }).join('\n'), /document validation: invalid effects array/);
  assert.match(broken((s) => { s.pilotPages[0].executorIDs.push('6F1C0E4A-9D3B-4C55-8E21-0A7B9C2D4E6F'); }).join('\n'), /Pilot page "Show" executorIDs points at missing/);
  assert.match(broken((s) => { s.fixtures[7].profile.id = 'led-bar-rgb-7'; }).join('\n'), /needs checking/);
  assert.match(broken((s) => { s.presets[0].values = { pan: 3 }; }).join('\n'), /invalid preset channel/);
});
