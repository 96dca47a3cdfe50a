import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadWeb, webRoot } from '../lib/load-web.mjs';
import { validateLightingPatch } from '../lib/show-rules.mjs';

// Values made inside the script sandbox belong to another realm; compare plain copies.
const plain = (x) => JSON.parse(JSON.stringify(x));
const L = loadWeb(['lighting-models.js', 'lighting.js', 'engine-connection.js', 'engine-output.js', 'playback-studio.js',
  'studio-parts.js', 'studio-effect-editor.js', 'studio-chase-editor.js', 'studio-timeline-editor.js', 'studio-editor-frame.js',
  'desk.js', 'desk-tools.js']);
const ST = L.studio;
const sample = () => JSON.parse(readFileSync(path.join(webRoot, 'venue-library.json'), 'utf8'));
const FX = '3F2504E0-4F89-41D3-9A0C-0305E82C3301';
const CUE = '6F1C0E4A-9D3B-4C55-8E21-0A7B9C2D4E6F';

// A show with one stored record of the kind, checked the way the engine checks it.
function verdict(kind, record) {
  const s = sample();
  s[{ effect: 'effects', chase: 'chases', timeline: 'timelines' }[kind]] = [record];
  delete s.executors;
  delete s.executorFire;
  return validateLightingPatch(JSON.stringify(s));
}

test('new records are stored in the form the engine accepts, optional fields only when they say something', () => {
  const e = ST.newEffect('Breathe');
  e.fixtureIDs.push(sample().fixtures[0].id);
  const r = plain(ST.effectRecord(e));
  assert.deepEqual(Object.keys(r), ['id', 'name', 'waveform', 'attribute', 'rateHz', 'depth', 'phaseSpread', 'fixtureIDs', 'running']);
  assert.match(r.id, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/, 'an upper-case version-4 UUID');
  assert.equal(verdict('effect', r), '');

  const full = Object.assign(ST.newEffect('Full'), { waveform: 'step', stepValues: [0, 255], beats: 2, phaseDeg: 90, fanMode: 'vee', rateScale: 0.5, depthScale: 0.8 });
  full.oscillators.push(Object.assign(ST.newLeg(), { attribute: 'pan', phaseDeg: 45, beatsMul: 2 }));
  const f = plain(ST.effectRecord(full));
  assert.deepEqual(Object.keys(f), ['id', 'name', 'waveform', 'attribute', 'rateHz', 'beats', 'depth', 'phaseSpread', 'phaseDeg', 'fanMode', 'stepValues', 'oscillators', 'fixtureIDs', 'running', 'rateScale', 'depthScale']);
  assert.deepEqual(f.oscillators[0], { waveform: 'sine', attribute: 'pan', depth: 50, phaseSpread: 0, fanMode: 'linear', phaseDeg: 45, beatsMul: 2 });
  assert.equal(verdict('effect', f), '');
  // Step values are kept only for a step sequence.
  assert.equal('stepValues' in plain(ST.effectRecord(Object.assign(ST.newEffect('x'), { stepValues: [1, 2] }))), false);

  const c = plain(ST.chaseRecord(Object.assign(ST.newChase('Bump'), { cueIDs: [CUE, CUE], direction: -1, fadeMs: 250 })));
  assert.deepEqual(c, { id: c.id, name: 'Bump', cueIDs: [CUE, CUE], beatsPerStep: 1, direction: -1, fadeMs: 250, running: false });
  assert.equal(verdict('chase', c), '');

  const t = ST.newTimeline('Walk-in');
  t.notes = 'kept';
  t.clips.push({ id: ST.newEffect().id, cueID: CUE, atMs: 5000, durationMs: 1000, fadeMs: 0, effectID: '' });
  t.clips.push(ST.newClip({ clips: [] }, CUE));
  const tr = plain(ST.timelineRecord(t));
  assert.deepEqual(tr.clips.map((x) => x.atMs), [0, 5000], 'clips are stored in time order');
  assert.equal('effectID' in tr.clips[1], false, 'no effect means no key');
  assert.equal(tr.notes, 'kept', 'members this desk does not know stay');
  assert.equal(verdict('timeline', tr), '');
});

// Each case breaks one field; the desk must refuse exactly what the engine refuses.
test('the desk refuses a draft exactly where the engine would, and names the field', () => {
  const fixture = sample().fixtures[0].id;
  const base = () => Object.assign(ST.newEffect('E'), { fixtureIDs: [fixture] });
  const leg = () => Object.assign(ST.newLeg(), { beatsMul: 1 });
  const effects = [
    [(e) => { e.name = '  '; }, /name/],
    [(e) => { e.rateHz = 0; }, /Rate/],
    [(e) => { e.rateHz = 30.5; }, /Rate/],
    [(e) => { e.rateHz = ST.parseNumber(''); }, /Rate/],
    [(e) => { e.beats = 0.05; }, /Beats per cycle/],
    [(e) => { e.beats = 64; }, null],
    [(e) => { e.fixtureIDs.push(fixture.toLowerCase()); }, /twice/],
    [(e) => { e.attribute = 'pan-fine'; }, /Main leg: the attribute/],
    [(e) => { e.attribute = 'a'.repeat(33); }, /attribute/],
    [(e) => { e.depth = 100.5; }, /depth/],
    [(e) => { e.phaseSpread = 1441; }, /spread/],
    [(e) => { e.phaseDeg = 361; }, /offset/],
    [(e) => { e.waveform = 'step'; }, /needs step values/],
    [(e) => { e.waveform = 'step'; e.stepValues = ST.parseSteps('0 256'); }, /whole numbers/],
    [(e) => { e.waveform = 'step'; e.stepValues = ST.parseSteps('0, 12.5'); }, /whole numbers/],
    [(e) => { e.waveform = 'step'; e.stepValues = new Array(33).fill(1); }, /at most 32/],
    [(e) => { e.waveform = 'step'; e.attribute = 'hue'; e.stepValues = [1]; }, /hue cannot/],
    [(e) => { e.oscillators = [leg(), leg(), leg(), leg()]; }, /at most 3/],
    [(e) => { e.oscillators = [leg(), Object.assign(leg(), { beatsMul: 0.05 })]; }, /Leg 3: the speed multiplier/],
    [(e) => { e.oscillators = [Object.assign(leg(), { fanMode: 'spiral' })]; }, /Leg 2: choose a fan mode/],
    [(e) => { e.rateScale = 4.5; }, /Speed trim/],
    [(e) => { e.depthScale = 1.01; }, /Size trim/],
    [(e) => { e.depthScale = 0; e.rateScale = 0.1; }, null],
  ];
  for (const [mutate, expected] of effects) {
    const d = base();
    mutate(d);
    const r = ST.effectRecord(d);
    const desk = ST.effectProblem(r);
    const engine = verdict('effect', plain(r));
    if (expected) assert.match(desk, expected, mutate.toString());
    else assert.equal(desk, '', mutate.toString());
    assert.equal(engine === '', desk === '', `${mutate}: desk "${desk}", engine "${engine}"`);
  }

  const chases = [
    [(c) => { c.beatsPerStep = 0.04; }, /Beats per step/],
    [(c) => { c.beatsPerStep = 64; }, null],
    [(c) => { c.fadeMs = 60001; }, /Crossfade/],
    [(c) => { c.fadeMs = NaN; }, /Crossfade/],
    [(c) => { c.cueIDs = new Array(257).fill(CUE); }, /256 steps/],
    [(c) => { c.name = ''; }, /name/],
  ];
  for (const [mutate, expected] of chases) {
    const d = Object.assign(ST.newChase('C'), { cueIDs: [CUE] });
    mutate(d);
    const r = ST.chaseRecord(d);
    const desk = ST.chaseProblem(r);
    if (expected) assert.match(desk, expected); else assert.equal(desk, '');
    assert.equal(verdict('chase', JSON.parse(JSON.stringify(r))) === '', desk === '', `${mutate}: desk "${desk}"`);
  }

  const clip = (at, extra) => Object.assign({ id: ST.newEffect().id, cueID: CUE, atMs: at, durationMs: 1000, fadeMs: 0 }, extra || {});
  const timelines = [
    [[clip(0), clip(0)], /Clip 2: another clip already starts at 0 s/],
    [[clip(0, { fadeMs: 1001 })], /Clip 1: the fade/],
    [[clip(0, { durationMs: 0 })], /length/],
    [[clip(86400001)], /start/],
    [[clip(0, { cueID: '' })], /Clip 1: choose a cue/],
    [[clip(0, { effectID: FX }), clip(500, { fadeMs: 1000 })], null],
  ];
  for (const [clips, expected] of timelines) {
    const r = ST.timelineRecord(Object.assign(ST.newTimeline('T'), { clips }));
    const desk = ST.timelineProblem(r);
    if (expected) assert.match(desk, expected); else assert.equal(desk, '');
    assert.equal(verdict('timeline', plain(r)) === '', desk === '', `desk "${desk}"`);
  }
});

test('saving keeps the running state of a stored record; a new one is appended', () => {
  const s = sample();
  const stored = s.effects[0];
  assert.equal(stored.running, true);
  const d = ST.effectDraft(stored);
  d.running = false;
  d.depth = 20;
  ST.putRecord(s, 'effect', ST.effectRecord(d));
  assert.equal(s.effects[0].depth, 20);
  assert.equal(s.effects[0].running, true, 'the list switches running, not the draft');
  const fresh = Object.assign(ST.newChase('New'), { running: true });
  ST.putRecord(s, 'chase', ST.chaseRecord(fresh));
  assert.equal(s.chases[s.chases.length - 1].id, fresh.id);
  assert.equal(validateLightingPatch(JSON.stringify(s)), '');
  // An effect draft of a stored record round-trips unchanged.
  for (const e of sample().effects) {
    assert.deepEqual(plain(ST.effectRecord(ST.effectDraft(e))), plain(Object.assign({}, e, e.fanMode === 'linear' ? { fanMode: undefined } : {})), e.name);
  }
});

test('deleting removes every reference, and the show stays valid', () => {
  const s = sample();
  const fx = s.effects.find((e) => s.cues.some((c) => (c.effectIDs || []).includes(e.id)) && (s.executors || []).some((x) => x.actions.length > 1 && x.actions.some((a) => a.targetID === e.id)));
  assert.ok(fx, 'the sample show has an effect used by a cue and by a macro executor');
  const macro = s.executors.find((x) => x.actions.some((a) => a.targetID === fx.id));
  s.executors.push({ id: ST.newEffect().id, slot: 999, name: 'Only this', color: '#FF0000', macro: false, actions: [{ kind: 'effect', targetID: fx.id }] });
  const tl = { id: ST.newEffect().id, name: 'T', loop: true, clips: [{ id: ST.newEffect().id, cueID: s.cues[0].id, atMs: 0, durationMs: 1000, fadeMs: 0, effectID: fx.id }] };
  s.timelines = [tl];
  s.timelinePlay = { timelineID: tl.id, startedMs: 1000 };
  s.executorFire = { id: ST.newEffect().id, executorID: s.executors[0].id, restartIDs: [fx.id.toLowerCase()] };
  const uses = ST.usesOf(s, 'effect', fx.id.toLowerCase());
  assert.ok(uses.some((u) => u.startsWith('cue ')) && uses.some((u) => u.startsWith('executor ')) && uses.includes('timeline “T”'), uses.join(', '));
  const executorsBefore = s.executors.length;
  ST.removeRecord(s, 'effect', fx.id);
  assert.equal(s.effects.some((e) => e.id === fx.id), false);
  assert.equal(JSON.stringify(s).includes(fx.id), false, 'no reference is left behind');
  assert.equal(s.executors.length, executorsBefore - 1, 'an executor whose only action it was goes too');
  assert.ok(s.executors.some((x) => x.id === macro.id && x.actions.length >= 1), 'a macro keeps its other actions');
  assert.ok(s.executors.every((x) => x.actions.length >= 1));
  assert.equal(validateLightingPatch(JSON.stringify(s)), '');

  ST.removeRecord(s, 'timeline', tl.id.toLowerCase());
  assert.equal(s.timelinePlay, undefined, 'a deleted timeline stops playing');
  assert.equal(validateLightingPatch(JSON.stringify(s)), '');
  assert.throws(() => ST.removeRecord(s, 'timeline', tl.id), /no longer exists/);
});

test('the transport holds, continues from the held position and reports where it stands', () => {
  const s = sample();
  const clip = (at, dur, cue) => ({ id: ST.newEffect().id, cueID: s.cues[cue].id, atMs: at, durationMs: dur, fadeMs: 0 });
  const t = { id: ST.newEffect().id, name: 'T', loop: false, clips: [clip(1000, 1000, 1), clip(0, 1000, 0)] };
  s.timelines = [t];
  assert.throws(() => ST.playTimeline({ timelines: [{ id: t.id, clips: [] }] }, t.id, 5), /Add a clip/);
  ST.playTimeline(s, t.id.toLowerCase(), 10000);
  assert.deepEqual(plain(s.timelinePlay), { timelineID: t.id, startedMs: 10000 });
  const at = ST.transportAt(s, 11250);
  assert.equal(at.position, 1250);
  assert.equal(at.clip.cueID, s.cues[1].id);
  assert.equal(ST.transportAt(s, 15000).ended, true);
  assert.equal(ST.transportAt(s, 15000).position, 2000, 'a timeline that does not loop rests at its end');

  ST.pauseTimeline(s, 10300);
  assert.equal(ST.transportAt(s, 99999).position, 300, 'held where it was paused');
  ST.pauseTimeline(s, 10500);
  assert.equal(s.timelinePlay.pausedMs, 10300, 'holding twice keeps the first moment');
  assert.equal(validateLightingPatch(JSON.stringify(s)), '');
  ST.resumeTimeline(s, 20000);
  assert.deepEqual(plain(s.timelinePlay), { timelineID: t.id, startedMs: 19700 });
  assert.equal(ST.transportAt(s, 20000).position, 300);
  t.loop = true;
  assert.equal(ST.transportAt(s, 19700 + 4500).position, 500);
  ST.stopTimeline(s);
  assert.equal(ST.transportAt(s, 20000), null);
});

test('a found node output fills a route: the first unrouted universe, a free id, the port address', () => {
  assert.equal(L.desk.portLabel(291), '1:2:3');
  assert.equal(L.desk.portLabel(32767), '127:15:15');
  const patch = { fixtures: [{ universe: 1 }, { universe: 3 }, { universe: 2 }] };
  const node = { address: '192.168.1.40', name: 'Stage Left #1', outputs: [0, 1] };
  const r1 = L.desk.routeFromNode([{ id: 'a', universe: 1, destination: '192.168.1.9', portAddress: 0 }], patch, node, 1);
  assert.deepEqual(plain(r1), { id: 'stage-left-1-1', universe: 2, destination: '192.168.1.40', portAddress: 1 });
  const r2 = L.desk.routeFromNode([r1, { id: 'b', universe: 1 }, { id: 'c', universe: 3 }], patch, node, 1);
  assert.deepEqual([r2.id, r2.universe], ['stage-left-1-1-2', 4], 'all universes routed: the next one; the id stays unique');
  assert.deepEqual(plain(L.desk.routeFromNode([], { fixtures: [] }, { address: '10.0.0.5', name: '' }, 7)), { id: 'node-7', universe: 1, destination: '10.0.0.5', portAddress: 7 });
});

test('pump diagnostics: health, packet rates and host order', () => {
  const T = L.tools;
  const host = (h, packets, extra) => Object.assign({ host: h, packets, unreachable: false }, extra || {});
  const st = (hosts, extra) => Object.assign({ sending: true, stale: false, hosts }, extra || {});
  const cases = [
    [null, 'diagnostics.unavailable'],
    [st([], { sending: false }), 'diagnostics.healthy', 'Idle'],
    [st([host('10.0.0.5', 3)]), 'diagnostics.healthy', 'Sending'],
    [st([host('10.0.0.5', 3)], { stale: true }), 'diagnostics.stale'],
    [st([host('10.0.0.5', 3, { lastError: 'controller is outside the attached unicast LAN' })]), 'diagnostics.healthy', 'Sending'],
    [st([host('10.0.0.5', 3, { unreachable: true })]), 'diagnostics.errors'],
  ];
  for (const [status, code, label] of cases) {
    const hl = T.pumpHealth(status);
    assert.equal(hl.code, code);
    if (label) assert.equal(hl.label, label);
  }
  assert.equal(T.validPump(st([host('10.0.0.5', 3)])), true);
  assert.equal(T.validPump(st([host('10.0.0.5', -1)])), false);
  assert.equal(T.validPump({ sending: true, stale: false }), false);
  const rates = plain(T.packetRates(st([host('10.0.0.5', 100), host('10.0.0.6', 500)]), st([host('10.0.0.5', 130), host('10.0.0.6', 10), host('10.0.0.7', 4)]), 1));
  assert.deepEqual(rates, { '10.0.0.5': 30 }, 'a counter that went back or a new host gives no rate');
  assert.deepEqual(T.sortHosts([host('10.0.0.10', 0), host('10.0.0.9', 0), host('10.0.0.100', 0)]).map((x) => x.host), ['10.0.0.9', '10.0.0.10', '10.0.0.100']);
});

test('the engine clock offset comes from the status time against the middle of the request', () => {
  const t0 = Date.parse('2026-12-15T08:00:00.000Z');
  const cases = [
    ['2026-12-15T08:00:30.000Z', t0, t0 + 200, 29900],
    ['2026-12-15T07:58:00.5Z', t0, t0 + 1000, -120000],
    ['2026-12-15T08:00:01.500Z', t0, t0 + 200, 0],
    ['2026-12-15T08:00:05Z', t0, t0 + 12000, 0],
    ['not a time', t0, t0 + 10, 0],
    [undefined, t0, t0 + 10, 0],
  ];
  for (const [observed, sent, got, want] of cases) assert.equal(L.lighting.clockOffset(observed, sent, got), want, String(observed));
});

test('a measured engine clock moves the transport clock and tells its listeners; a failed one keeps the estimate', async () => {
  // The browser's clock reads `now`; the status request takes 400 ms of it.
  let now = Date.parse('2026-12-15T08:00:00.000Z');
  const Clock = class extends Date { static now() { return now; } };
  let answer;
  const http = { request: async (path) => { assert.equal(path, '/api/status'); now += 400; return answer(); } };
  const LX = loadWeb(['lighting.js'], { Date: Clock, Lumivar: { http } }).lighting;
  const status = (observedAt) => () => ({ ok: true, json: () => ({ observedAt }) });
  const heard = [];
  LX.onEngineClock((skew) => heard.push(skew));
  answer = status('2026-12-15T08:01:30.200Z');
  assert.equal(await LX.measureEngineClock(), 90000, 'against the middle of the request');
  assert.equal(LX.engineNow(), now + 90000);
  answer = () => { throw Object.assign(new Error('offline'), { kind: 'network' }); };
  assert.equal(await LX.measureEngineClock(), 90000, 'no answer: the last estimate stays');
  answer = status(new Date(now + 1000).toISOString());
  assert.equal(await LX.measureEngineClock(), 0, 'within the measurement\'s uncertainty: no offset');
  assert.equal(LX.engineNow(), now);
  assert.deepEqual(heard, [90000, 90000, 0]);
});

test('times read the way a programmer writes them', () => {
  const cases = [[0, '0 s'], [125, '0.125 s'], [2500, '2.5 s'], [59999, '59.999 s'], [60000, '1:00'], [89960, '1:30'], [95500, '1:35.5'], [3600000, '60:00'], [NaN, '—']];
  for (const [ms, text] of cases) assert.equal(ST.formatSeconds(ms), text, String(ms));
});

test('on the beat the speed trim snaps to a power of two, halves away from zero', () => {
  const cases = [[0.1, 0.125], [0.75, 1], [3, 4], [1, 1], [Math.SQRT2, 2], [1 / Math.SQRT2, 0.5], [0, 1], [-2, 1], [NaN, 1]];
  for (const [x, want] of cases) assert.equal(ST.pow2Snap(x), want, String(x));
});
