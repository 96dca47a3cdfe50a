// Writes appliance/web/venue-library.json: the sample show of a small venue
// (front and back washes, an LED bar, house lights and two moving spots).
// Identities come from a fixed seed, so running this again gives the same file.
// Usage: node tests/browser/tools/make-venue-library.mjs
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { loadWeb, webRoot } from '../lib/load-web.mjs';

const L = loadWeb(['lighting-models.js']);
const M = L.models;

let seed = 0x4c756d69;
function rand() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
function uuid() {
  const b = Array.from({ length: 16 }, () => Math.floor(rand() * 256));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = b.map((x) => x.toString(16).padStart(2, '0')).join('').toUpperCase();
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// ---------- rig ----------
const rigPlan = [
  ['Front Wash L', 'rgb-dimmer', 1, { x: -3, y: 5, z: 4, heading: 180 }],
  ['Front Wash C', 'rgb-dimmer', 5, { x: 0, y: 5, z: 4, heading: 180 }],
  ['Front Wash R', 'rgb-dimmer', 9, { x: 3, y: 5, z: 4, heading: 180 }],
  ['Back Wash 1', 'rgb-dimmer', 13, { x: -4.5, y: 5, z: -3, heading: 0 }],
  ['Back Wash 2', 'rgb-dimmer', 17, { x: -1.5, y: 5, z: -3, heading: 0 }],
  ['Back Wash 3', 'rgb-dimmer', 21, { x: 1.5, y: 5, z: -3, heading: 0 }],
  ['Back Wash 4', 'rgb-dimmer', 25, { x: 4.5, y: 5, z: -3, heading: 0 }],
  ['LED Bar Upstage', 'oppsk-rgbw-strobe-bar-9', 31, { x: 0, y: 0.2, z: -3.8, heading: 0 }],
  ['House Lights', 'dimmer', 41, { x: 0, y: 5.5, z: 7, heading: 0 }],
  ['Spot SL', 'generic-moving-rgbw-16', 101, { x: -2.5, y: 5, z: -0.5, heading: 0 }],
  ['Spot SR', 'generic-moving-rgbw-16', 111, { x: 2.5, y: 5, z: -0.5, heading: 0 }],
];
const fixtures = rigPlan.map(([name, profileId, address]) => {
  const profile = M.catalogueProfile(profileId);
  return { id: uuid(), name, universe: 1, address, profile, values: profile.channels.map((c) => c.defaultValue) };
});
fixtures[10].panFlip = true; // hung mirrored on the truss
const F = Object.fromEntries(fixtures.map((f) => [f.name, f]));
const front = fixtures.slice(0, 3);
const back = fixtures.slice(3, 7);
const washes = fixtures.slice(0, 7);
const bar = F['LED Bar Upstage'];
const house = F['House Lights'];
const spots = [F['Spot SL'], F['Spot SR']];

// Channel values for one fixture from a description of the look.
function valuesFor(f, d) {
  return f.profile.channels.map((ch) => {
    switch (ch.id) {
      case 'dimmer': return d.dim ?? 0;
      case 'red': return d.rgb ? d.rgb[0] : 0;
      case 'green': return d.rgb ? d.rgb[1] : 0;
      case 'blue': return d.rgb ? d.rgb[2] : 0;
      case 'white': return d.w ?? 0;
      case 'pan': return Math.floor((d.pan ?? 32768) / 256);
      case 'panFine': return (d.pan ?? 32768) % 256;
      case 'tilt': return Math.floor((d.tilt ?? 32768) / 256);
      case 'tiltFine': return (d.tilt ?? 32768) % 256;
      default: return 0;
    }
  });
}
const look = (f, d) => ({ fixtureID: f.id, profile: structuredClone(f.profile), values: valuesFor(f, d) });

const C = {
  red: [255, 0, 0], blue: [0, 30, 255], congo: [60, 0, 255], amber: [255, 110, 0], warm: [255, 190, 120],
  white: [255, 255, 255], magenta: [255, 0, 160], green: [0, 255, 40], cyan: [0, 220, 255], lavender: [170, 110, 255],
  off: [0, 0, 0],
};
const CENTRE = { pan: 32768, tilt: 41000 };
const AUDIENCE = { pan: 32768, tilt: 20000 };

// One cue: per-fixture descriptions for the groups of the rig.
function cueLooks(s) {
  const out = [];
  const add = (list, d) => { if (d) for (const f of list) out.push(look(f, d)); };
  add(front, s.front);
  add(back, s.back);
  add([bar], s.bar);
  add([house], s.house);
  if (s.spots) spots.forEach((f, i) => out.push(look(f, Array.isArray(s.spots) ? s.spots[i] : s.spots)));
  return out;
}
const dark = { dim: 0, rgb: C.off };

// ---------- effects ----------
const E = {};
function effect(name, fields, list, extra = {}) {
  const e = { id: uuid(), name, waveform: fields.waveform, attribute: fields.attribute, rateHz: fields.rateHz ?? 1,
    depth: fields.depth ?? 100, phaseSpread: fields.phaseSpread ?? 0 };
  if (fields.beats) e.beats = fields.beats;
  if (fields.phaseDeg) e.phaseDeg = fields.phaseDeg;
  if (fields.fanMode) e.fanMode = fields.fanMode;
  if (fields.stepValues) e.stepValues = fields.stepValues;
  if (extra.oscillators) e.oscillators = extra.oscillators;
  e.fixtureIDs = list.map((f) => f.id);
  e.running = !!extra.running;
  E[name] = e;
  return e;
}
const ids = (list) => list.map((x) => x.id);
effect('Back Wash Breathe', { waveform: 'sine', attribute: 'dimmer', rateHz: 0.2, depth: 35, phaseSpread: 90 }, back, { running: true });
effect('Front Pulse', { waveform: 'sine', attribute: 'dimmer', rateHz: 1, depth: 60 }, front);
effect('Wash Wave L-R', { waveform: 'sine', attribute: 'dimmer', rateHz: 0.5, depth: 100, phaseSpread: 360 }, washes);
effect('Wash Wave Centre', { waveform: 'sine', attribute: 'dimmer', rateHz: 0.5, depth: 100, phaseSpread: 180, fanMode: 'symmetric' }, back);
effect('Wash Vee', { waveform: 'triangle', attribute: 'dimmer', rateHz: 0.5, depth: 100, phaseSpread: 180, fanMode: 'vee' }, back);
effect('Rainbow Washes', { waveform: 'ramp', attribute: 'hue', rateHz: 0.1, depth: 100, phaseSpread: 360 }, [...washes, bar]);
effect('Rainbow Slow', { waveform: 'ramp', attribute: 'hue', rateHz: 0.03, depth: 100, phaseSpread: 120 }, back);
effect('Red Flicker', { waveform: 'random', attribute: 'dimmer', rateHz: 8, depth: 50 }, back);
effect('Candle', { waveform: 'random', attribute: 'dimmer', rateHz: 4, depth: 30, fanMode: 'random', phaseSpread: 360 }, front);
effect('Strobe Square', { waveform: 'square', attribute: 'dimmer', rateHz: 10, depth: 100 }, [bar, ...back]);
effect('Stab Hits', { waveform: 'stab', attribute: 'dimmer', rateHz: 2, beats: 1, depth: 100 }, washes);
effect('Alternate Flash', { waveform: 'square', attribute: 'dimmer', rateHz: 2, beats: 1, depth: 100, phaseSpread: 180, fanMode: 'alternate' }, back);
effect('Saw Up', { waveform: 'ramp', attribute: 'dimmer', rateHz: 1, beats: 2, depth: 100, phaseSpread: 360 }, back);
effect('Saw Down', { waveform: 'ramp_down', attribute: 'dimmer', rateHz: 1, beats: 2, depth: 100, phaseSpread: 360 }, back);
effect('Triangle Sweep', { waveform: 'triangle', attribute: 'dimmer', rateHz: 0.5, depth: 80, phaseSpread: 180 }, washes);
effect('Step Four Count', { waveform: 'step', attribute: 'dimmer', rateHz: 2, beats: 1, depth: 100, stepValues: [255, 0, 0, 0] }, back);
effect('Step Build', { waveform: 'step', attribute: 'dimmer', rateHz: 1, beats: 4, depth: 100, stepValues: [64, 128, 192, 255] }, washes);
effect('Spot Circle', { waveform: 'sine', attribute: 'pan', rateHz: 0.2, depth: 30 }, spots,
  { oscillators: [{ waveform: 'sine', attribute: 'tilt', depth: 20, phaseSpread: 0, fanMode: 'linear', phaseDeg: 90, beatsMul: 1 }] });
effect('Spot Figure Eight', { waveform: 'sine', attribute: 'pan', rateHz: 0.15, depth: 35 }, spots,
  { oscillators: [{ waveform: 'sine', attribute: 'tilt', depth: 15, phaseSpread: 0, fanMode: 'linear', phaseDeg: 0, beatsMul: 0.5 }] });
effect('Spot Pan Sweep', { waveform: 'triangle', attribute: 'pan', rateHz: 0.1, depth: 60, phaseSpread: 180, fanMode: 'linear' }, spots);
effect('Spot Tilt Nod', { waveform: 'sine', attribute: 'tilt', rateHz: 0.5, beats: 2, depth: 25 }, spots);
effect('Ballyhoo', { waveform: 'random', attribute: 'pan', rateHz: 1, depth: 50, fanMode: 'random', phaseSpread: 360 }, spots,
  { oscillators: [{ waveform: 'random', attribute: 'tilt', depth: 30, phaseSpread: 360, fanMode: 'random', phaseDeg: 45, beatsMul: 1 }] });
effect('Spot Fan Out', { waveform: 'sine', attribute: 'pan', rateHz: 0.25, depth: 40, phaseSpread: 180, fanMode: 'vee' }, spots);
effect('Bar Red Pulse', { waveform: 'sine', attribute: 'red', rateHz: 1, beats: 1, depth: 100 }, [bar]);
effect('Blue Shimmer', { waveform: 'sine', attribute: 'blue', rateHz: 2, depth: 30, phaseSpread: 360 }, [...back, bar]);
effect('White Sparkle', { waveform: 'random', attribute: 'white', rateHz: 6, depth: 70, fanMode: 'random', phaseSpread: 360 }, [bar, ...spots]);

// ---------- cues ----------
const cues = [];
const K = {};
function cue(number, name, scene, extra = {}) {
  const c = { id: uuid(), name };
  if (number != null) c.cueNumber = number;
  if (extra.fadeMs) c.fadeMs = extra.fadeMs;
  if (extra.followMs != null) c.followMs = extra.followMs;
  if (extra.effects && extra.effects.length) c.effectIDs = extra.effects.map((n) => E[n].id);
  if (extra.stopChases) c.stopChases = true;
  c.looks = cueLooks(scene);
  cues.push(c);
  K[name] = c;
  return c;
}
cue(1, 'House Open', { front: dark, back: dark, bar: dark, house: { dim: 255 }, spots: { ...dark, ...CENTRE } }, { stopChases: true, effects: [] });
cue(2, 'Preshow', { front: dark, back: { dim: 90, rgb: C.blue }, bar: { dim: 60, rgb: C.blue }, house: { dim: 200 }, spots: { ...dark, ...CENTRE } }, { fadeMs: 3000, effects: ['Back Wash Breathe'] });
cue(3, 'House to Half', { house: { dim: 110 } }, { fadeMs: 5000 });
cue(4, 'House Out', { house: { dim: 0 }, back: { dim: 60, rgb: C.congo } }, { fadeMs: 4000, followMs: 2000 });
cue(4.5, 'Blackout', { front: dark, back: dark, bar: dark, house: { dim: 0 }, spots: { ...dark, ...CENTRE } }, { stopChases: true, effects: [] });
cue(5, 'Walk-in', { back: { dim: 110, rgb: C.blue }, bar: { dim: 80, rgb: C.congo }, spots: { dim: 70, rgb: C.blue, ...CENTRE } }, { fadeMs: 2000 });
cue(6, 'Song 1 Intro', { front: dark, back: { dim: 200, rgb: C.amber }, bar: { dim: 0 }, spots: { dim: 255, rgb: C.off, w: 255, ...CENTRE } }, { fadeMs: 1500 });
cue(7, 'Song 1 Verse', { front: { dim: 180, rgb: C.warm }, back: { dim: 160, rgb: C.amber }, spots: { dim: 150, rgb: C.amber, w: 60, ...CENTRE } }, { fadeMs: 1000 });
cue(8, 'Song 1 Chorus', { front: { dim: 255, rgb: C.warm }, back: { dim: 255, rgb: C.red }, bar: { dim: 255, rgb: C.red }, spots: { dim: 255, rgb: C.red, ...AUDIENCE } }, { fadeMs: 300 });
cue(9, 'Song 1 Bridge', { front: { dim: 100, rgb: C.lavender }, back: { dim: 180, rgb: C.congo }, bar: { dim: 120, rgb: C.congo }, spots: { dim: 120, rgb: C.lavender, ...CENTRE } }, { fadeMs: 2500 });
cue(10, 'Song 1 Out', { front: dark, back: dark, spots: { ...dark, ...CENTRE }, bar: { dim: 90, rgb: C.red } }, { fadeMs: 4000 });
cue(11, 'Song 2 Intro', { front: dark, back: { dim: 200, rgb: C.cyan }, bar: { dim: 150, rgb: C.cyan }, spots: { dim: 255, rgb: C.off, w: 255, ...AUDIENCE } }, { fadeMs: 800 });
cue(12, 'Song 2 Verse', { front: { dim: 170, rgb: C.white }, back: { dim: 150, rgb: C.cyan }, spots: { dim: 120, rgb: C.cyan, w: 40, ...CENTRE } }, { fadeMs: 1200 });
cue(13, 'Song 2 Chorus', { front: { dim: 255, rgb: C.white }, back: { dim: 255, rgb: C.magenta }, bar: { dim: 255, rgb: C.magenta }, spots: { dim: 255, rgb: C.magenta, ...AUDIENCE } }, { fadeMs: 200, effects: ['Spot Circle', 'Wash Wave L-R'] });
cue(14, 'Song 2 Breakdown', { front: { dim: 60, rgb: C.blue }, back: { dim: 255, rgb: C.blue }, bar: { dim: 255, rgb: C.white, w: 255 }, spots: { ...dark, ...CENTRE } }, { effects: ['Strobe Square'] });
cue(15, 'Song 2 Big Finish', { front: { dim: 255, rgb: C.white }, back: { dim: 255, rgb: C.white }, bar: { dim: 255, rgb: C.white, w: 255 }, spots: { dim: 255, rgb: C.white, w: 255, ...AUDIENCE } }, { effects: [] });
cue(16, 'Speech', { front: { dim: 230, rgb: C.warm }, back: { dim: 50, rgb: C.blue }, bar: dark, house: { dim: 0 }, spots: { ...dark, ...CENTRE } }, { fadeMs: 2000, effects: [], stopChases: true });
cue(17, 'Acoustic Set', { front: { dim: 150, rgb: C.warm }, back: { dim: 90, rgb: C.amber }, bar: dark, spots: { dim: 180, rgb: C.amber, w: 120, ...CENTRE } }, { fadeMs: 3000, effects: ['Candle'] });
cue(18, 'Ballad', { front: { dim: 120, rgb: C.lavender }, back: { dim: 160, rgb: C.congo }, bar: { dim: 70, rgb: C.congo }, spots: { dim: 140, rgb: C.lavender, w: 30, ...CENTRE } }, { fadeMs: 5000, effects: ['Back Wash Breathe', 'Spot Figure Eight'] });
cue(19, 'Dance Floor', { front: { dim: 80, rgb: C.magenta }, back: { dim: 255, rgb: C.red }, bar: { dim: 255, rgb: C.blue }, spots: { dim: 255, rgb: C.green, ...AUDIENCE } }, { fadeMs: 500, effects: ['Rainbow Washes', 'Ballyhoo'] });
cue(20, 'Interval', { front: dark, back: { dim: 120, rgb: C.blue }, bar: { dim: 60, rgb: C.blue }, house: { dim: 200 }, spots: { ...dark, ...CENTRE } }, { fadeMs: 4000, effects: ['Back Wash Breathe'], stopChases: true });
cue(21, 'Curtain Call', { front: { dim: 255, rgb: C.warm }, back: { dim: 255, rgb: C.white }, bar: { dim: 200, rgb: C.white, w: 200 }, house: { dim: 0 }, spots: { dim: 255, rgb: C.off, w: 255, ...CENTRE } }, { fadeMs: 1000, effects: [], stopChases: true });
cue(22, 'House Up', { front: { dim: 80, rgb: C.warm }, back: { dim: 60, rgb: C.blue }, house: { dim: 255 }, spots: { ...dark, ...CENTRE }, bar: dark }, { fadeMs: 3000, effects: [] });
cue(23, 'Walk-out', { front: dark, back: { dim: 100, rgb: C.blue }, bar: { dim: 60, rgb: C.blue }, house: { dim: 255 } }, { fadeMs: 5000, effects: ['Back Wash Breathe'] });
cue(24, 'Work Lights', { front: { dim: 255, rgb: C.white }, back: { dim: 255, rgb: C.white }, bar: { dim: 255, rgb: C.white, w: 255 }, house: { dim: 255 }, spots: { dim: 255, rgb: C.white, w: 255, ...CENTRE } }, { effects: [], stopChases: true });
// Chase steps live outside the main stack, numbered from 101.
cue(101, 'Step Red', { back: { dim: 255, rgb: C.red }, bar: { dim: 255, rgb: C.red } });
cue(102, 'Step Blue', { back: { dim: 255, rgb: C.blue }, bar: { dim: 255, rgb: C.blue } });
cue(103, 'Step Amber', { back: { dim: 255, rgb: C.amber }, bar: { dim: 255, rgb: C.amber } });
cue(104, 'Step Magenta', { back: { dim: 255, rgb: C.magenta }, bar: { dim: 255, rgb: C.magenta } });
cue(105, 'Step Green', { back: { dim: 255, rgb: C.green }, bar: { dim: 255, rgb: C.green } });
cue(111, 'Spot Left', { spots: [{ dim: 255, rgb: C.off, w: 255, pan: 22000, tilt: 40000 }, { dim: 0, rgb: C.off, pan: 22000, tilt: 40000 }] });
cue(112, 'Spot Right', { spots: [{ dim: 0, rgb: C.off, pan: 43000, tilt: 40000 }, { dim: 255, rgb: C.off, w: 255, pan: 43000, tilt: 40000 }] });

// The desk starts on the preshow look.
for (const l of K['Preshow'].looks) M.findById(fixtures, l.fixtureID).values = l.values.slice();

// ---------- chases ----------
const chases = [];
function chase(name, steps, fields) {
  const c = { id: uuid(), name, cueIDs: steps.map((n) => K[n].id), beatsPerStep: fields.beats ?? 1, direction: fields.direction ?? 1,
    fadeMs: fields.fadeMs ?? 0, running: false };
  chases.push(c);
  return c;
}
const colours = ['Step Red', 'Step Blue', 'Step Amber', 'Step Magenta'];
chase('Colour Bump', colours, { beats: 1 });
chase('Colour Fade', colours, { beats: 2, fadeMs: 400 });
chase('Colour Reverse', colours, { beats: 1, direction: -1 });
chase('Red Blue', ['Step Red', 'Step Blue'], { beats: 0.5 });
chase('Amber Green', ['Step Amber', 'Step Green'], { beats: 1, fadeMs: 200 });
chase('Spot Swap', ['Spot Left', 'Spot Right'], { beats: 2, fadeMs: 600 });
chase('Slow Wash Cycle', [...colours, 'Step Green'], { beats: 8, fadeMs: 3000 });
chase('Double Time', colours, { beats: 0.5 });

// ---------- groups, presets ----------
const groups = [
  { id: uuid(), name: 'Front Wash', fixtureIDs: ids(front) },
  { id: uuid(), name: 'Back Wash', fixtureIDs: ids(back) },
  { id: uuid(), name: 'Spots', fixtureIDs: ids(spots) },
];
const preset = (name, kind, values) => ({ id: uuid(), name, kind, values });
const presets = [
  preset('Full', 'dimmer', { dimmer: 255 }),
  preset('Half', 'dimmer', { dimmer: 128 }),
  preset('Open White', 'color', { red: 255, green: 255, blue: 255, white: 255 }),
  preset('Warm White', 'color', { red: 255, green: 190, blue: 120, white: 160 }),
  preset('Deep Red', 'color', { red: 255, green: 0, blue: 0, white: 0 }),
  preset('Congo Blue', 'color', { red: 60, green: 0, blue: 255, white: 0 }),
  preset('Amber', 'color', { red: 255, green: 110, blue: 0, white: 0 }),
  preset('Centre Stage', 'position', { pan: 128, panFine: 0, tilt: 160, tiltFine: 40 }),
  preset('Audience', 'position', { pan: 128, panFine: 0, tilt: 78, tiltFine: 32 }),
];

// ---------- executors, Pilot pages ----------
const executors = [
  { id: uuid(), slot: 1, name: 'Walk-in', color: '#2E6BFF', macro: false, actions: [{ kind: 'cue', targetID: K['Walk-in'].id }] },
  { id: uuid(), slot: 2, name: 'Rainbow Bump', color: '#FF3D7F', macro: true,
    actions: [{ kind: 'effect', targetID: E['Rainbow Washes'].id }, { kind: 'chase', targetID: chases[0].id }] },
];
const layout = {
  version: 1,
  showGrid: true,
  sections: [
    { kind: 'cues', span: 8 }, { kind: 'master', span: 4 }, { kind: 'dimmers', span: 8 }, { kind: 'colors', span: 4 },
    { kind: 'groups', span: 12 }, { kind: 'effects', span: 6 }, { kind: 'chases', span: 6 },
  ],
  canvas: [
    { kind: 'colors', x: 0, y: 0, width: 4, height: 6 }, { kind: 'master', x: 4, y: 0, width: 2, height: 6 },
    { kind: 'groups', x: 6, y: 0, width: 6, height: 6 }, { kind: 'dimmers', x: 0, y: 6, width: 6, height: 5 },
    { kind: 'cues', x: 6, y: 6, width: 6, height: 5 }, { kind: 'effects', x: 0, y: 11, width: 6, height: 4 },
    { kind: 'chases', x: 6, y: 11, width: 6, height: 4 },
  ],
};
const mainCues = cues.filter((c) => c.cueNumber < 100);
const pilotPages = [
  {
    id: uuid(), name: 'Show', cueIDs: ids(mainCues),
    dimmerFixtureIDs: ids(fixtures.filter((f) => M.hasChannel(f, 'dimmer'))),
    rgbFixtureIDs: ids(fixtures.filter((f) => M.hasRGB(f))),
    groupIDs: ids(groups), effectIDs: ids(Object.values(E)), chaseIDs: ids(chases), executorIDs: ids(executors),
    usesPerformanceSurface: true, surfaceLayout: layout,
  },
  {
    id: uuid(), name: 'Band', cueIDs: ids(mainCues.filter((c) => /^Song|Walk-in|Blackout/.test(c.name))),
    dimmerFixtureIDs: ids([...washes, bar]), rgbFixtureIDs: ids([...washes, bar, ...spots]), groupIDs: ids(groups),
    effectIDs: ids(['Rainbow Washes', 'Strobe Square', 'Stab Hits', 'Spot Circle', 'Ballyhoo'].map((n) => E[n])),
    chaseIDs: ids(chases.slice(0, 4)), executorIDs: ids(executors), columnCount: 2,
  },
];

const show = {
  fixtures, cues, groups, presets, pilotPages,
  rigRoom: {
    width: 12, depth: 16, height: 6,
    placements: fixtures.map((f, i) => ({ fixtureID: f.id, ...rigPlan[i][3] })),
  },
  executors,
  effects: Object.values(E),
  chases,
  // The desk opens on the preshow look: that cue is the last one fired.
  cueFire: { id: uuid(), cueID: K['Preshow'].id, paused: false },
  tempo: { bpm: 120 },
  master: 1,
};

// Two-space indentation, with number lists and channel records kept on one line.
function pretty(v, indent = '') {
  const inner = indent + '  ';
  if (Array.isArray(v)) {
    if (v.length === 0) return '[]';
    if (v.every((x) => typeof x !== 'object')) return JSON.stringify(v);
    return '[\n' + v.map((x) => inner + pretty(x, inner)).join(',\n') + '\n' + indent + ']';
  }
  if (v && typeof v === 'object') {
    const keys = Object.keys(v);
    if (keys.every((k) => typeof v[k] !== 'object' || v[k] === null) && keys.length <= 5) return JSON.stringify(v).replace(/":/g, '": ').replace(/,"/g, ', "');
    return '{\n' + keys.map((k) => inner + JSON.stringify(k) + ': ' + pretty(v[k], inner)).join(',\n') + '\n' + indent + '}';
  }
  return JSON.stringify(v);
}
const out = path.join(webRoot, 'venue-library.json');
writeFileSync(out, pretty(show) + '\n');
console.log(`wrote ${out}`);
