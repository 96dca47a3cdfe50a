import test from 'node:test';
import assert from 'node:assert/strict';

// Values made inside the script sandbox belong to another realm; compare plain copies.
const plain = (x) => JSON.parse(JSON.stringify(x));
import { loadWeb } from '../lib/load-web.mjs';

const L = loadWeb(['lighting-models.js', 'fixture-setup.js', 'desk.js', 'desk-programmer.js']);
const mk = (id, profileId, values) => {
  const profile = L.models.catalogueProfile(profileId);
  return { id, name: id, universe: 1, address: 1, profile, values: values || profile.channels.map((c) => c.defaultValue) };
};
const swatch = (n) => L.programmer.SWATCHES.find((s) => s.name === n);

test('colour swatches: white only on RGBW, folded into RGB elsewhere', () => {
  const p = { fixtures: [mk('head', 'generic-moving-rgbw-8'), mk('par', 'rgb-dimmer'), mk('dim', 'dimmer')] };
  assert.equal(L.programmer.deskSetColor(p, ['HEAD', 'par', 'dim'], swatch('White')), 2, 'the dimmer has no colour to set');
  assert.deepEqual(plain(p.fixtures[0].values), [128, 128, 0, 0, 0, 0, 255]);
  assert.deepEqual(plain(p.fixtures[1].values), [255, 255, 255, 0]);
  L.programmer.deskSetColor(p, ['head', 'par'], swatch('Amber'));
  assert.deepEqual(plain(p.fixtures[0].values.slice(3)), [255, 96, 0, 0]);
  assert.deepEqual(plain(p.fixtures[1].values), [255, 96, 0, 0]);
});

test('firing a cue writes its looks by channel, resets an unnamed fine channel and records the press', () => {
  const head = mk('head', 'generic-moving-rgbw-16', [10, 200, 20, 99, 0, 0, 0, 0, 0]);
  const lookProfile = L.models.catalogueProfile('generic-moving-rgbw-8');
  const fx = { id: 'FX', running: false };
  const other = { id: 'FX2', running: true };
  const chase = { id: 'CH', running: true };
  const p = {
    fixtures: [head], effects: [fx, other], chases: [chase], timelinePlay: { timelineID: 'T', startedMs: 1 },
    cues: [{ id: 'c1', name: 'Spot', effectIDs: ['fx'], stopChases: true,
      looks: [{ fixtureID: 'HEAD', profile: lookProfile, values: [100, 50, 255, 1, 2, 3, 4] }] }],
  };
  L.desk.fireCue(p, 'C1');
  assert.deepEqual(plain(head.values), [100, 0, 50, 0, 255, 1, 2, 3, 4], 'pan and tilt from the look, both fine channels 0');
  assert.deepEqual([fx.running, other.running, chase.running], [true, false, false]);
  assert.equal(p.timelinePlay, undefined);
  assert.equal(p.cueFire.cueID, 'c1');
  assert.equal(p.cueFire.paused, false);
  const first = p.cueFire.id;
  L.desk.fireCue(p, 'c1');
  assert.notEqual(p.cueFire.id, first, 'every press is new');
});

test('the stack runs in cue-number order and loops only when asked', () => {
  const cue = (id, n) => ({ id, name: id, cueNumber: n, looks: [] });
  const p = { fixtures: [], cues: [cue('b', 2), cue('a', 1), cue('c', 2.5)] };
  assert.equal(L.desk.nextCue(p).id, 'a');
  p.cueFire = { id: 'x', cueID: 'b', paused: false };
  assert.equal(L.desk.nextCue(p).id, 'c');
  assert.equal(L.desk.previousCue(p).id, 'a');
  p.cueFire.cueID = 'c';
  assert.equal(L.desk.nextCue(p), null);
  p.stackLoop = true;
  assert.equal(L.desk.nextCue(p).id, 'a');
});
