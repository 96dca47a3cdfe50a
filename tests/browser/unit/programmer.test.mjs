import test from 'node:test';
import assert from 'node:assert/strict';

// Values made inside the script sandbox belong to another realm; compare plain copies.
const plain = (x) => JSON.parse(JSON.stringify(x));
import { loadWeb } from '../lib/load-web.mjs';
import { validateLightingPatch } from '../lib/show-rules.mjs';

const L = loadWeb(['lighting-models.js', 'fixture-setup.js', 'desk.js', 'desk-programmer.js',
  'programmer-fixtures.js', 'programmer-attributes.js', 'programmer-presets.js', 'programmer-record.js']);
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

const preset = (kind, values, name = 'P') => ({ id: 'A0000000-0000-4000-8000-00000000000' + kind.length, name, kind, values });

test('a preset sets the channels each selected fixture has and leaves the rest alone', () => {
  const cases = [
    { what: 'colour: RGBW head takes all four, RGB par only red/green/blue, dimmer nothing',
      preset: preset('color', { red: 60, green: 0, blue: 255, white: 10 }), took: 2,
      after: { head8: [128, 128, 0, 60, 0, 255, 10], par: [60, 0, 255, 0], dim: [0] } },
    { what: 'dimmer: every fixture with a dimmer',
      preset: preset('dimmer', { dimmer: 200 }), took: 3,
      after: { head8: [128, 128, 200, 0, 0, 0, 0], par: [0, 0, 0, 200], dim: [200] } },
    { what: 'position with fine: the 8-bit head takes only the coarse channels',
      preset: preset('position', { pan: 10, panFine: 20, tilt: 30, tiltFine: 40 }), took: 1,
      after: { head8: [10, 30, 0, 0, 0, 0, 0], par: [0, 0, 0, 0], dim: [0] } },
  ];
  for (const c of cases) {
    const p = { fixtures: [mk('head8', 'generic-moving-rgbw-8'), mk('par', 'rgb-dimmer'), mk('dim', 'dimmer'), mk('other', 'rgb-dimmer')] };
    const before = plain(p.fixtures[3].values);
    assert.equal(L.programmer.applyPreset(p, ['HEAD8', 'par', 'dim'], c.preset), c.took, c.what);
    for (const f of p.fixtures.slice(0, 3)) assert.deepEqual(plain(f.values), c.after[f.id], `${c.what}: ${f.id}`);
    assert.deepEqual(plain(p.fixtures[3].values), before, `${c.what}: an unselected fixture is untouched`);
  }
});

test('a position preset on a 16-bit head: fine channels follow the preset, or clear when it has none', () => {
  const head = mk('h', 'generic-moving-rgbw-16', [1, 99, 2, 99, 50, 0, 0, 0, 0]);
  const p = { fixtures: [head] };
  assert.equal(L.programmer.applyPreset(p, ['h'], preset('position', { pan: 128, panFine: 7, tilt: 160 })), 1);
  assert.deepEqual(plain(head.values.slice(0, 5)), [128, 7, 160, 0, 50], 'tilt fine cleared so the head lands on the coarse value');
  // A fixture that has a fine channel but not its coarse one takes neither.
  const odd = { id: 'odd', name: 'odd', universe: 1, address: 1, values: [5, 6],
    profile: { id: 'x', name: 'x', channels: [{ id: 'panFine', name: 'Pan fine', defaultValue: 0 }, { id: 'tilt', name: 'Tilt', defaultValue: 0 }] } };
  assert.equal(L.programmer.applyPreset({ fixtures: [odd] }, ['odd'], preset('position', { pan: 1, panFine: 2, tilt: 3 })), 1);
  assert.deepEqual(plain(odd.values), [5, 3]);
});

test('recording a preset takes the kind’s channels of the first selected fixture', () => {
  const head16 = mk('h16', 'generic-moving-rgbw-16', [10, 11, 12, 13, 200, 1, 2, 3, 4]);
  const head8 = mk('h8', 'generic-moving-rgbw-8', [90, 91, 100, 5, 6, 7, 8]);
  const fineOnly = { id: 'fo', name: 'Fine only', universe: 1, address: 1, values: [5, 6],
    profile: { id: 'x', name: 'x', channels: [{ id: 'panFine', name: 'Pan fine', defaultValue: 0 }, { id: 'tilt', name: 'Tilt', defaultValue: 0 }] } };
  const cases = [
    [head16, 'position', { pan: 10, panFine: 11, tilt: 12, tiltFine: 13 }],
    [head16, 'color', { red: 1, green: 2, blue: 3, white: 4 }],
    [head16, 'dimmer', { dimmer: 200 }],
    [head8, 'position', { pan: 90, tilt: 91 }],
    [fineOnly, 'position', { tilt: 6 }],
  ];
  for (const [f, kind, want] of cases) assert.deepEqual(plain(L.programmer.presetValuesFrom(f, kind)), want, `${f.id} ${kind}`);
  assert.throws(() => L.programmer.presetValuesFrom(mk('d', 'dimmer'), 'color'), /has no colour channels/);
  assert.throws(() => L.programmer.presetValuesFrom(mk('par', 'rgb'), 'position'), /has no position channels/);

  // In the show: the first selected fixture in patch order is the source; the
  // new record passes the show's preset rules.
  const p = { fixtures: [mk('dim', 'dimmer'), head8, head16], cues: [], groups: [], presets: [], pilotPages: [] };
  const made = L.programmer.recordPreset(p, ['h16', 'h8'], 'position', '  Centre  ');
  assert.equal(made.name, 'Centre');
  assert.deepEqual(plain(made.values), { pan: 90, tilt: 91 });
  assert.ok(L.models.validUUID(made.id) && made.id === made.id.toUpperCase() && made.id[14] === '4');
  assert.equal(validateLightingPatch({ fixtures: [], cues: [], groups: [], presets: plain(p.presets), pilotPages: [] }), '');
});

test('recording refuses without a selection, a name or a channel, and updates a same-named preset of its kind', () => {
  const p = { fixtures: [mk('dim', 'dimmer'), mk('par', 'rgb-dimmer', [255, 0, 0, 255])],
    presets: [{ id: 'B0000000-0000-4000-8000-000000000001', name: 'Deep Red', kind: 'color', values: { red: 1 } }] };
  assert.throws(() => L.programmer.recordPreset(p, [], 'color', 'X'), /Select the fixture/);
  assert.throws(() => L.programmer.recordPreset(p, ['par'], 'color', '   '), /Name the preset/);
  assert.throws(() => L.programmer.recordPreset(p, ['dim', 'par'], 'color', 'X'), /dim has no colour channels/, 'the first selected fixture is the source');
  assert.equal(p.presets.length, 1, 'nothing was added by a refusal');

  assert.equal(L.programmer.findPreset(p, 'color', 'deep red ').id, p.presets[0].id);
  assert.equal(L.programmer.findPreset(p, 'dimmer', 'Deep Red'), null, 'names are per kind');
  const up = L.programmer.recordPreset(p, ['par'], 'color', 'DEEP RED');
  assert.equal(up.id, 'B0000000-0000-4000-8000-000000000001');
  assert.equal(p.presets.length, 1);
  assert.deepEqual(plain(p.presets[0].values), { red: 255, green: 0, blue: 0 });
  L.programmer.recordPreset(p, ['par'], 'dimmer', 'Deep Red');
  assert.equal(p.presets.length, 2, 'the same name in another kind is a new preset');

  L.programmer.deletePreset(p, 'b0000000-0000-4000-8000-000000000001');
  assert.deepEqual(plain(p.presets.map((x) => x.kind)), ['dimmer']);
  assert.throws(() => L.programmer.deletePreset(p, 'b0000000-0000-4000-8000-000000000001'), /no longer in the show/);
});

test('colour preset chips show the hue at full brightness; a wheel-only preset has none', () => {
  const chip = (values) => L.programmer.presetChipColour(preset('color', values));
  assert.equal(chip({ red: 255, green: 0, blue: 0, white: 0 }), 'rgb(255, 0, 0)');
  assert.equal(chip({ red: 40, green: 0, blue: 20 }), 'rgb(255, 0, 128)', 'a dim colour is still that colour');
  assert.equal(chip({ red: 255, green: 255, blue: 255, white: 255 }), 'rgb(255, 255, 255)');
  assert.equal(chip({ red: 255, green: 190, blue: 120, white: 160 }), 'rgb(255, 213, 167)', 'warm white reads warm');
  assert.equal(chip({ red: 0, green: 0, blue: 0 }), 'rgb(0, 0, 0)');
  assert.equal(chip({ colorWheel: 30 }), null);
});
