import test from 'node:test';
import assert from 'node:assert/strict';

// Values made inside the script sandbox belong to another realm; compare plain copies.
const plain = (x) => JSON.parse(JSON.stringify(x));
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadWeb, webRoot } from '../lib/load-web.mjs';
import { validateLightingPatch } from '../lib/show-rules.mjs';

const L = loadWeb(['lighting-models.js', 'fixture-setup.js', 'venue-import.js']);
const catalogue = JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8'));
const { importVenueShow, effectFromTemplate } = L.venueImport;

// A house rig of its own: twelve RGB pars and two 8-bit heads.
function houseRig() {
  const p = { fixtures: [], cues: [], groups: [], presets: [], pilotPages: [] };
  L.fixtureSetup.addLightingFixtures(p, { profile: L.models.catalogueProfile('rgb-dimmer'), name: 'Par', quantity: 12, universe: 2 });
  L.fixtureSetup.addLightingFixtures(p, { profile: L.models.catalogueProfile('generic-moving-rgbw-8'), name: 'Head', quantity: 2, universe: 2 });
  return p;
}
const ids = (list) => new Set((list || []).map((x) => x.id.toLowerCase()));

test('the import maps the sample rig onto this one and keeps every reference whole', () => {
  const target = houseRig();
  const r = importVenueShow(target, catalogue, false);
  assert.equal(validateLightingPatch(r.patch), '');
  assert.deepEqual(plain(r.mapping.slice(0, 3).map((m) => m.to)), [['Par 1'], ['Par 2'], ['Par 3']]);
  assert.deepEqual(plain(r.mapping[10].to), ['Head 1', 'Head 2'], 'the moving-head target takes every head');
  const fixtures = ids(r.patch.fixtures);
  const pars = new Set(r.patch.fixtures.slice(10, 12).map((f) => f.id.toLowerCase()));
  for (const c of r.patch.cues) for (const l of c.looks) {
    assert.ok(fixtures.has(l.fixtureID.toLowerCase()));
    assert.ok(!pars.has(l.fixtureID.toLowerCase()), 'pars 11 and 12 have no catalogue fixture');
  }
  const heads = r.patch.fixtures.filter((f) => f.name.startsWith('Head'));
  const spotCue = r.patch.cues.find((c) => c.name === 'Spot Left');
  const headLook = spotCue.looks.find((l) => l.fixtureID === heads[0].id);
  assert.deepEqual(plain(headLook.profile.channels.map((c) => c.id)), ['pan', 'tilt', 'dimmer', 'red', 'green', 'blue', 'white'], 'looks are re-laid in the target profile');
  // Executors are copied before the pages, so every page names only executors that exist.
  const execs = ids(r.patch.executors);
  assert.equal(execs.size, 2);
  for (const page of r.patch.pilotPages) {
    assert.ok(page.executorIDs.length > 0);
    for (const e of page.executorIDs) assert.ok(execs.has(e.toLowerCase()), `page ${page.name} names executor ${e}`);
    for (const c of page.cueIDs) assert.ok(ids(r.patch.cues).has(c.toLowerCase()));
  }
  for (const e of r.patch.effects) assert.equal(e.running, false);
  for (const c of r.patch.chases) for (const step of c.cueIDs) assert.ok(ids(r.patch.cues).has(step.toLowerCase()));
});

test('a second import adds nothing; with upgrade it updates changed cue playback', () => {
  const first = importVenueShow(houseRig(), catalogue, false).patch;
  const again = importVenueShow(first, catalogue, false);
  assert.equal(again.added, 0);
  assert.equal(again.updated, 0);
  const changed = JSON.parse(JSON.stringify(first));
  changed.cues.find((c) => c.name === 'Preshow').fadeMs = 100;
  assert.equal(importVenueShow(changed, catalogue, false).updated, 0);
  const up = importVenueShow(changed, catalogue, true);
  assert.equal(up.added, 0);
  assert.equal(up.updated, 1);
  assert.equal(up.patch.cues.find((c) => c.name === 'Preshow').fadeMs, 3000);
});

test('an executor whose slot is taken is skipped and no page points at it', () => {
  const target = houseRig();
  target.effects = [];
  target.executors = [{ id: L.models.newIdentifier(), slot: 1, name: 'House macro', color: '#FFFFFF', macro: false, actions: [{ kind: 'effect', targetID: L.models.newIdentifier() }] }];
  const r = importVenueShow(target, catalogue, false);
  assert.equal(validateLightingPatch(r.patch), '');
  assert.deepEqual(plain(r.patch.executors.map((x) => x.slot).sort()), [1, 2]);
  const copied = r.patch.executors.find((x) => x.slot === 2);
  for (const page of r.patch.pilotPages) assert.deepEqual(plain(page.executorIDs), [copied.id]);
});

test('an empty show gets the sample’s fixtures along with its cues and groups', () => {
  const r = importVenueShow({ fixtures: [], cues: [], groups: [], presets: [], pilotPages: [] }, catalogue, false);
  assert.equal(validateLightingPatch(r.patch), '');
  assert.equal(r.broughtFixtures, true);
  assert.deepEqual(plain(r.patch.fixtures.map((f) => [f.name, f.universe, f.address])), plain(catalogue.fixtures.map((f) => [f.name, f.universe, f.address])));
  assert.equal(r.patch.fixtures.some((f) => catalogue.fixtures.some((c) => c.id === f.id)), false, 'new identities');
  assert.deepEqual([r.patch.cues.length, r.patch.groups.length, r.patch.presets.length], [catalogue.cues.length, catalogue.groups.length, 9]);
  const fixtures = ids(r.patch.fixtures);
  for (const c of r.patch.cues) for (const l of c.looks) assert.ok(fixtures.has(l.fixtureID.toLowerCase()));
  assert.equal(r.lists.added.filter((x) => x.kind === 'fixture').length, catalogue.fixtures.length);
});

test('a mapping changed by hand is what the import uses', () => {
  const target = houseRig();
  const [first, , third] = catalogue.fixtures;
  const head = catalogue.fixtures[10];
  const par12 = target.fixtures.find((f) => f.name === 'Par 12');
  const chosen = { [first.id.toLowerCase()]: [par12.id], [third.id.toLowerCase()]: [], [head.id.toLowerCase()]: [target.fixtures.find((f) => f.name === 'Head 2').id] };
  const r = importVenueShow(target, catalogue, false, chosen);
  assert.equal(validateLightingPatch(r.patch), '');
  assert.deepEqual(plain(r.mapping.slice(0, 3).map((m) => m.to)), [['Par 12'], ['Par 2'], []]);
  assert.deepEqual(plain(r.mapping[10].to), ['Head 2']);
  const looksOn = (name) => r.patch.cues.filter((c) => c.looks.some((l) => l.fixtureID === target.fixtures.find((f) => f.name === name).id)).length;
  assert.ok(looksOn('Par 12') > 0);
  assert.equal(looksOn('Par 1'), 0, 'Par 1 was not chosen');
  assert.equal(looksOn('Head 1'), 0);
});

test('an effect template lands on the fixtures that can take its attributes', () => {
  const p = houseRig();
  L.fixtureSetup.addLightingFixtures(p, { profile: L.models.catalogueProfile('dimmer'), name: 'House', quantity: 1, universe: 3 });
  const byName = (n) => catalogue.effects.find((e) => e.name === n);
  const hue = effectFromTemplate(p, byName('Rainbow Washes'));
  assert.equal(hue.fixtureIDs.length, 14, 'hue needs red, green and blue: pars and heads, not the dimmer');
  assert.equal(hue.running, false);
  assert.notEqual(hue.id, byName('Rainbow Washes').id);
  assert.equal(effectFromTemplate(p, byName('Front Pulse')).fixtureIDs.length, 15, 'dimmer fits every fixture with a dimmer');
  assert.equal(effectFromTemplate(p, byName('Spot Circle')).fixtureIDs.length, 2, 'pan and tilt only on the heads');
});
