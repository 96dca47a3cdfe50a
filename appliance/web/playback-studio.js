// Studio: the effect, chase and timeline editors. An editor works on a draft of
// one record; saving writes the whole show through `changeLighting` under the
// revision check, so a record is stored complete or not at all. While a draft has
// changes it is registered with the lighting state, and polling locks the desk
// instead of replacing the show under it when another client saves.
//
// The file holds, in load order: the records and their rules (`Lumivar.studio`,
// no page needed), the parts of the workspace (`Lumivar.studioUI`: form fields,
// one editor per kind, the library list, the transport and the editor frame),
// and the workspace shell that mounts them. The parts share one small context
// object that the shell makes; see `mount` at the end.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  const WAVEFORMS = ['sine', 'triangle', 'square', 'ramp', 'ramp_down', 'stab', 'random', 'step'];
  const WAVE_LABEL = {
    sine: 'Sine', triangle: 'Triangle', square: 'Square', ramp: 'Ramp up', ramp_down: 'Ramp down',
    stab: 'Stab', random: 'Random', step: 'Step sequence',
  };
  const FANS = ['linear', 'symmetric', 'vee', 'random', 'alternate'];
  const FAN_LABEL = { linear: 'Linear', symmetric: 'Symmetric', vee: 'Vee', random: 'Random', alternate: 'Alternate' };
  const DAY_MS = 86400000;
  const ATTRIBUTE = /^[A-Za-z0-9]{1,32}$/;
  const LIST_KEY = { effect: 'effects', chase: 'chases', timeline: 'timelines' };
  const NOUN = { effect: 'effect', chase: 'chase', timeline: 'timeline' };

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const within = (v, lo, hi) => isNum(v) && v >= lo && v <= hi;
  const blank = (s) => typeof s !== 'string' || s.trim() === '';
  const clone = (x) => JSON.parse(JSON.stringify(x));

  // A number field's content; an empty field is not a number (Number('') is 0).
  function parseNumber(text) {
    const t = String(text == null ? '' : text).trim();
    return t === '' ? NaN : Number(t);
  }
  // "0 255, 128" → [0, 255, 128]; anything that is not a whole number stays NaN
  // so the check below names it.
  function parseSteps(text) {
    const t = String(text || '').trim();
    if (!t) return [];
    return t.split(/[\s,;]+/).map((x) => (/^\d+$/.test(x) ? Number(x) : NaN));
  }
  const formatSteps = (list) => (list || []).join(' ');

  // ---------- records ----------

  function newEffect(name) {
    return { id: M().newIdentifier(), name: name || 'New effect', waveform: 'sine', attribute: 'dimmer', rateHz: 1, beats: 0,
      depth: 100, phaseSpread: 0, phaseDeg: 0, fanMode: 'linear', stepValues: [], oscillators: [], fixtureIDs: [], running: false };
  }
  function newLeg() {
    return { waveform: 'sine', attribute: 'dimmer', depth: 50, phaseSpread: 0, fanMode: 'linear', phaseDeg: 0, beatsMul: 1, stepValues: [] };
  }
  function newChase(name) {
    return { id: M().newIdentifier(), name: name || 'New chase', cueIDs: [], beatsPerStep: 1, direction: 1, fadeMs: 0, running: false };
  }
  function newTimeline(name) {
    return { id: M().newIdentifier(), name: name || 'New timeline', loop: false, clips: [] };
  }
  function newClip(timeline, cueID) {
    const end = timelineSpan(timeline);
    return { id: M().newIdentifier(), cueID, atMs: end, durationMs: 5000, fadeMs: 0 };
  }

  // An editor's working copy of a stored record, with every optional field filled in.
  function effectDraft(e) {
    const legDraft = (l) => Object.assign(newLeg(), clone(l), {
      phaseDeg: isNum(l.phaseDeg) ? l.phaseDeg : 0, fanMode: l.fanMode || 'linear', stepValues: l.stepValues || [] });
    return Object.assign(newEffect(), clone(e), {
      beats: isNum(e.beats) ? e.beats : 0, phaseDeg: isNum(e.phaseDeg) ? e.phaseDeg : 0, fanMode: e.fanMode || 'linear',
      stepValues: e.stepValues || [], oscillators: (e.oscillators || []).map(legDraft), fixtureIDs: (e.fixtureIDs || []).slice(),
    });
  }

  // Stored form of a leg or effect: fields in their record order, optional ones only
  // when they say something (as the engine writes them).
  function legRecord(l, main) {
    const r = { waveform: l.waveform, attribute: l.attribute, depth: l.depth, phaseSpread: l.phaseSpread };
    if (main) {
      if (l.phaseDeg !== 0) r.phaseDeg = l.phaseDeg;
      if (l.fanMode && l.fanMode !== 'linear') r.fanMode = l.fanMode;
    } else {
      r.fanMode = l.fanMode;
      r.phaseDeg = l.phaseDeg;
      r.beatsMul = l.beatsMul;
    }
    if (l.waveform === 'step' && l.stepValues && l.stepValues.length) r.stepValues = l.stepValues.slice();
    return r;
  }
  function effectRecord(d) {
    const main = legRecord(d, true);
    const r = { id: d.id, name: String(d.name).trim(), waveform: main.waveform, attribute: main.attribute, rateHz: d.rateHz };
    if (d.beats !== 0) r.beats = d.beats;
    r.depth = main.depth;
    r.phaseSpread = main.phaseSpread;
    if ('phaseDeg' in main) r.phaseDeg = main.phaseDeg;
    if ('fanMode' in main) r.fanMode = main.fanMode;
    if ('stepValues' in main) r.stepValues = main.stepValues;
    if (d.oscillators && d.oscillators.length) r.oscillators = d.oscillators.map((l) => legRecord(l, false));
    r.fixtureIDs = d.fixtureIDs.slice();
    r.running = d.running === true;
    if (d.rateScale != null) r.rateScale = d.rateScale;
    if (d.depthScale != null) r.depthScale = d.depthScale;
    return r;
  }
  function chaseRecord(d) {
    return { id: d.id, name: String(d.name).trim(), cueIDs: d.cueIDs.slice(), beatsPerStep: d.beatsPerStep,
      direction: d.direction === -1 ? -1 : 1, fadeMs: d.fadeMs, running: d.running === true };
  }
  // Timelines keep members this desk does not know; clips are stored in time order.
  function timelineRecord(d) {
    const r = Object.assign(clone(d), { name: String(d.name).trim(), loop: d.loop === true });
    r.clips = d.clips.map((c) => {
      const x = clone(c);
      if (!x.effectID) delete x.effectID;
      return x;
    }).sort((a, b) => a.atMs - b.atMs);
    return r;
  }

  // ---------- checks ----------
  // The first problem of a record, in the order the engine checks, worded for the
  // desk; '' when the engine will accept it.

  function legProblem(l, label, main) {
    const p = label + ': ';
    if (!WAVEFORMS.includes(l.waveform)) return p + 'choose a waveform.';
    if (typeof l.attribute !== 'string' || !ATTRIBUTE.test(l.attribute)) return p + 'the attribute must be 1–32 letters or digits, such as dimmer, pan, red or hue.';
    if (!within(l.depth, 0, 100)) return p + 'depth must be 0–100 %.';
    if (!within(l.phaseSpread, 0, 1440)) return p + 'phase spread must be 0–1440°.';
    const phase = l.phaseDeg == null ? 0 : l.phaseDeg;
    if (!within(phase, 0, 360)) return p + 'phase offset must be 0–360°.';
    const fan = main && !l.fanMode ? 'linear' : l.fanMode;
    if (!FANS.includes(fan)) return p + 'choose a fan mode.';
    const mul = main ? 1 : l.beatsMul;
    if (!within(mul, 0.0625, 16)) return p + 'the speed multiplier must be 0.0625–16.';
    const steps = l.stepValues || [];
    if (steps.length > 32) return p + 'at most 32 step values.';
    if (steps.some((s) => !Number.isInteger(s) || s < 0 || s > 255)) return p + 'step values must be whole numbers 0–255.';
    if (l.waveform === 'step' && !steps.length) return p + 'a step sequence needs step values.';
    if (l.waveform === 'step' && l.attribute === 'hue') return p + 'hue cannot use the step sequence.';
    return '';
  }

  function effectProblem(r) {
    if (!M().validUUID(r.id) || blank(r.name)) return 'Give the effect a name.';
    if (!(isNum(r.rateHz) && r.rateHz > 0 && r.rateHz <= 30)) return 'Rate must be above 0 and at most 30 Hz.';
    const beats = r.beats == null ? 0 : r.beats;
    if (!(beats === 0 || within(beats, 0.0625, 64))) return 'Beats per cycle must be 0 (free timing) or 0.0625–64.';
    if (!Array.isArray(r.fixtureIDs) || r.fixtureIDs.length > 512) return 'An effect holds at most 512 fixtures.';
    const seen = new Set();
    for (const id of r.fixtureIDs) {
      if (!M().validUUID(id) || seen.has(id.toLowerCase())) return 'A fixture appears twice in the effect.';
      seen.add(id.toLowerCase());
    }
    const legs = r.oscillators || [];
    if (legs.length > 3) return 'An effect has at most 3 extra legs.';
    const main = legProblem(r, 'Main leg', true);
    if (main) return main;
    for (let i = 0; i < legs.length; i++) {
      const m = legProblem(legs[i], 'Leg ' + (i + 2), false);
      if (m) return m;
    }
    if (r.rateScale != null && !within(r.rateScale, 0.1, 4)) return 'Speed trim must be 0.1–4.';
    if (r.depthScale != null && !within(r.depthScale, 0, 1)) return 'Size trim must be 0–100 %.';
    return '';
  }

  function chaseProblem(r) {
    if (!M().validUUID(r.id) || blank(r.name)) return 'Give the chase a name.';
    if (!Array.isArray(r.cueIDs) || r.cueIDs.length > 256) return 'A chase holds at most 256 steps.';
    if (r.cueIDs.some((id) => !M().validUUID(id))) return 'Every step must name a cue.';
    if (!within(r.beatsPerStep, 0.05, 64)) return 'Beats per step must be 0.05–64.';
    if (r.direction !== 1 && r.direction !== -1) return 'Choose forward or backward.';
    if (!Number.isInteger(r.fadeMs) || r.fadeMs < 0 || r.fadeMs > 60000) return 'Crossfade must be 0–60 s.';
    return '';
  }

  function timelineProblem(r) {
    if (!M().validUUID(r.id) || blank(r.name)) return 'Give the timeline a name.';
    if (!Array.isArray(r.clips) || r.clips.length > 512) return 'A timeline holds at most 512 clips.';
    const ids = new Set();
    const starts = new Set();
    for (let i = 0; i < r.clips.length; i++) {
      const c = r.clips[i];
      const p = 'Clip ' + (i + 1) + ': ';
      if (!M().validUUID(c.id) || ids.has(c.id.toLowerCase())) return p + 'its identity is missing or repeated.';
      ids.add(c.id.toLowerCase());
      if (!M().validUUID(c.cueID)) return p + 'choose a cue.';
      if (c.effectID && !M().validUUID(c.effectID)) return p + 'choose an effect or none.';
      if (!Number.isInteger(c.atMs) || c.atMs < 0 || c.atMs > DAY_MS) return p + 'the start must be 0 s to 24 h.';
      if (starts.has(c.atMs)) return p + 'another clip already starts at ' + formatSeconds(c.atMs) + '.';
      starts.add(c.atMs);
      if (!Number.isInteger(c.durationMs) || c.durationMs < 1 || c.durationMs > DAY_MS) return p + 'the length must be above 0 and at most 24 h.';
      if (!Number.isInteger(c.fadeMs) || c.fadeMs < 0 || c.fadeMs > c.durationMs) return p + 'the fade must be 0 s up to the clip’s length.';
    }
    return '';
  }

  const RECORD = { effect: effectRecord, chase: chaseRecord, timeline: timelineRecord };
  const PROBLEM = { effect: effectProblem, chase: chaseProblem, timeline: timelineProblem };

  // ---------- writing into a show ----------

  // Puts a record into the show: a new one is appended, a stored one replaced in
  // place. A stored effect or chase keeps the running state the show has now (it is
  // switched from the list, not from the draft).
  function putRecord(patch, kind, record) {
    const key = LIST_KEY[kind];
    if (!Array.isArray(patch[key])) patch[key] = [];
    const list = patch[key];
    const i = list.findIndex((x) => M().sameId(x.id, record.id));
    const r = clone(record);
    if (i >= 0) {
      if (kind !== 'timeline') r.running = list[i].running === true;
      list[i] = r;
    } else {
      list.push(r);
    }
    return r;
  }

  // Where a record is used, as lines for the delete confirmation.
  function usesOf(patch, kind, id) {
    const out = [];
    const same = (x) => M().sameId(x, id);
    if (kind === 'effect') {
      for (const c of patch.cues || []) if ((c.effectIDs || []).some(same)) out.push('cue “' + c.name + '”');
      for (const t of patch.timelines || []) if ((t.clips || []).some((c) => same(c.effectID))) out.push('timeline “' + t.name + '”');
    }
    for (const x of patch.executors || []) if ((x.actions || []).some((a) => a.kind === kind && same(a.targetID))) out.push('executor ' + x.slot + ' “' + x.name + '”');
    const pageKey = kind === 'effect' ? 'effectIDs' : kind === 'chase' ? 'chaseIDs' : null;
    if (pageKey) for (const p of patch.pilotPages || []) if ((p[pageKey] || []).some(same)) out.push('Pilot page “' + p.name + '”');
    if (kind === 'timeline' && patch.timelinePlay && same(patch.timelinePlay.timelineID)) out.push('the timeline transport (playback stops)');
    return out;
  }

  // Removes a record and every reference to it. An executor whose only action was
  // this record goes too: an executor must keep at least one action.
  function removeRecord(patch, kind, id) {
    const key = LIST_KEY[kind];
    const same = (x) => M().sameId(x, id);
    const before = (patch[key] || []).length;
    patch[key] = (patch[key] || []).filter((x) => !same(x.id));
    if (patch[key].length === before) throw new Error('That ' + NOUN[kind] + ' no longer exists.');
    if (kind === 'effect') {
      for (const c of patch.cues || []) {
        if (!Array.isArray(c.effectIDs)) continue;
        c.effectIDs = c.effectIDs.filter((x) => !same(x));
        if (!c.effectIDs.length) delete c.effectIDs;
      }
      for (const t of patch.timelines || []) for (const c of t.clips || []) if (same(c.effectID)) delete c.effectID;
    }
    if (Array.isArray(patch.executors)) {
      for (const x of patch.executors) x.actions = (x.actions || []).filter((a) => !(a.kind === kind && same(a.targetID)));
      patch.executors = patch.executors.filter((x) => x.actions.length > 0);
    }
    if (patch.executorFire && Array.isArray(patch.executorFire.restartIDs)) patch.executorFire.restartIDs = patch.executorFire.restartIDs.filter((x) => !same(x));
    const pageKey = kind === 'effect' ? 'effectIDs' : kind === 'chase' ? 'chaseIDs' : null;
    if (pageKey) for (const p of patch.pilotPages || []) if (Array.isArray(p[pageKey])) p[pageKey] = p[pageKey].filter((x) => !same(x));
    if (kind === 'timeline' && patch.timelinePlay && same(patch.timelinePlay.timelineID)) delete patch.timelinePlay;
  }

  // ---------- timeline transport ----------

  function timelineSpan(t) {
    return (t.clips || []).reduce((m, c) => Math.max(m, (c.atMs || 0) + (c.durationMs || 0)), 0);
  }

  // Where the transport stands at `now` (Unix ms), the way the engine samples it.
  function transportAt(patch, now) {
    const play = patch.timelinePlay;
    if (!play) return null;
    const t = M().findById(patch.timelines, play.timelineID);
    if (!t) return null;
    const span = timelineSpan(t);
    const stamp = play.pausedMs != null ? play.pausedMs : now;
    const elapsed = Math.max(0, stamp - play.startedMs);
    const ended = !t.loop && elapsed >= span;
    const position = span <= 0 ? 0 : t.loop ? elapsed % span : Math.min(elapsed, span);
    const clips = (t.clips || []).slice().sort((a, b) => a.atMs - b.atMs);
    let current = null;
    for (const c of clips) if (c.atMs <= position) current = c;
    return { timeline: t, span, position, paused: play.pausedMs != null, ended, clip: current };
  }

  function playTimeline(patch, id, now) {
    const t = M().findById(patch.timelines, id);
    if (!t) throw new Error('That timeline no longer exists.');
    if (!(t.clips || []).length) throw new Error('Add a clip before playing the timeline.');
    patch.timelinePlay = { timelineID: t.id, startedMs: Math.max(1, Math.round(now)) };
  }
  function pauseTimeline(patch, now) {
    const p = patch.timelinePlay;
    if (!p) throw new Error('No timeline is playing.');
    if (p.pausedMs == null) p.pausedMs = Math.max(p.startedMs, Math.round(now));
  }
  // Continues from the held position: the start moves on by the time spent held.
  function resumeTimeline(patch, now) {
    const p = patch.timelinePlay;
    if (!p) throw new Error('No timeline is playing.');
    if (p.pausedMs == null) return;
    p.startedMs = Math.max(1, Math.round(now) - (p.pausedMs - p.startedMs));
    delete p.pausedMs;
  }
  function stopTimeline(patch) {
    delete patch.timelinePlay;
  }

  // ---------- formatting ----------

  // 2.5 s, 0.125 s; from a minute up m:ss with tenths only when there are any.
  function formatSeconds(ms) {
    if (!isNum(ms)) return '—';
    if (ms >= 60000) {
      const tenths = Math.round(ms / 100);
      const m = Math.floor(tenths / 600);
      const rest = (tenths - m * 600) / 10;
      return m + ':' + (rest < 10 ? '0' : '') + (Number.isInteger(rest) ? String(rest) : rest.toFixed(1));
    }
    return Math.round(ms) / 1000 + ' s';
  }
  // Seconds as typed in a field → whole milliseconds.
  const secondsToMs = (text) => {
    const v = parseNumber(text);
    return isNum(v) ? Math.round(v * 1000) : NaN;
  };
  const msToSeconds = (ms) => (isNum(ms) ? String(ms / 1000) : '');

  function effectSummary(e) {
    const timing = e.beats ? e.beats + (e.beats === 1 ? ' beat' : ' beats') : e.rateHz + ' Hz';
    const legs = (e.oscillators || []).length;
    return WAVE_LABEL[e.waveform] + ' · ' + e.attribute + ' · ' + timing + ' · ' + e.fixtureIDs.length + (e.fixtureIDs.length === 1 ? ' fixture' : ' fixtures') + (legs ? ' · +' + legs + (legs === 1 ? ' leg' : ' legs') : '');
  }
  function chaseSummary(c) {
    return c.cueIDs.length + (c.cueIDs.length === 1 ? ' step' : ' steps') + ' · ' + c.beatsPerStep + (c.beatsPerStep === 1 ? ' beat' : ' beats') + ' · ' + (c.direction === -1 ? 'backward' : 'forward') + (c.fadeMs ? ' · fade ' + formatSeconds(c.fadeMs) : '');
  }
  function timelineSummary(t) {
    return (t.clips || []).length + ((t.clips || []).length === 1 ? ' clip' : ' clips') + ' · ' + formatSeconds(timelineSpan(t)) + (t.loop ? ' · loops' : '');
  }
  // How long one chase step lasts: against the show tempo, else at 120 BPM.
  function chaseStepMs(beatsPerStep, bpm) {
    const b = Math.max(0.05, beatsPerStep);
    return (60000 / (bpm > 0 ? bpm : 120)) * b;
  }

  // Beat-timed effects run only at power-of-two multiples of the tempo: the speed
  // trim the engine uses on the beat (0.75 → 1, 3 → 4, 0.1 → 0.125).
  function pow2Snap(x) {
    if (!isNum(x) || x <= 0) return 1;
    const l = Math.log2(x);
    return Math.pow(2, l < 0 ? -Math.round(-l) : Math.round(l));
  }

  // The shape of a waveform over two cycles, as points (x, level) in 0..1 for the
  // editor's sketch. Random shows a fixed pattern of held levels.
  function wavePoints(waveform, stepValues) {
    const pts = [];
    const steps = (stepValues || []).filter((v) => Number.isInteger(v) && v >= 0 && v <= 255);
    if (waveform === 'step' || waveform === 'random' || waveform === 'square') {
      const levels = waveform === 'step' ? (steps.length ? steps.map((v) => v / 255) : [0]) : waveform === 'square' ? [0, 1] : [0.2, 0.9, 0.45, 0.7];
      const n = levels.length * (waveform === 'random' ? 1 : 2);
      for (let i = 0; i < n; i++) {
        const y = levels[i % levels.length];
        pts.push([i / n, y], [(i + 1) / n, y]);
      }
      return pts;
    }
    for (let i = 0; i <= 96; i++) {
      const x = i / 96;
      const ph = (x * 2) % 1;
      const n = i === 96 ? 1 : ph;
      const y = waveform === 'ramp' ? n : waveform === 'ramp_down' ? 1 - n : waveform === 'triangle' ? 1 - Math.abs(2 * n - 1)
        : waveform === 'stab' ? Math.pow(1 - n, 3) : (Math.sin(2 * Math.PI * n - Math.PI / 2) + 1) / 2;
      pts.push([x, y]);
    }
    return pts;
  }

  L.studio = {
    wavePoints, pow2Snap, WAVEFORMS, WAVE_LABEL, FANS, FAN_LABEL, ATTRIBUTE, LIST_KEY, NOUN, secondsToMs, msToSeconds,
    parseNumber, parseSteps, formatSteps, newEffect, newLeg, newChase, newTimeline, newClip, effectDraft,
    effectRecord, chaseRecord, timelineRecord, effectProblem, chaseProblem, timelineProblem, putRecord, usesOf, removeRecord,
    timelineSpan, transportAt, playTimeline, pauseTimeline, resumeTimeline, stopTimeline, formatSeconds, chaseStepMs,
    effectSummary, chaseSummary, timelineSummary, RECORD, PROBLEM,
  };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Studio form fields ----------
// Builders for the editors' fields. Each input writes into the draft object it is
// bound to and reports the change through the editor's `markDirty`.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const SVG = 'http://www.w3.org/2000/svg';

  // A small drawing of a waveform (no text: the select beside it names it).
  function sketch(waveform, steps) {
    const svg = root.document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 64 20');
    svg.setAttribute('class', 'wave-sketch');
    svg.setAttribute('aria-hidden', 'true');
    const line = root.document.createElementNS(SVG, 'polyline');
    line.setAttribute('points', L.studio.wavePoints(waveform, steps).map(([x, y]) => (x * 62 + 1).toFixed(1) + ',' + (18 - y * 16).toFixed(1)).join(' '));
    svg.append(line);
    return svg;
  }

  // One set of builders per Studio: inputs without an id get a numbered one.
  function create(markDirty) {
    const { h } = L.dom;
    let uid = 0;
    function field(label, input, opts) {
      const o = opts || {};
      if (!input.id) input.id = 'studio-f' + (++uid);
      return h('div.field' + (o.wide ? '.wide' : '') + (o.narrow ? '.narrow' : ''), [h('label.field-label', { for: input.id }, label), o.unit ? h('div.input-unit', [input, h('span.unit', o.unit)]) : input]);
    }
    const textInput = (obj, key, attrs) => boundText(h, obj, key, attrs, markDirty);
    const numberInput = (obj, key, attrs, per) => boundNumber(h, obj, key, attrs, per, markDirty);
    const selectInput = (obj, key, options, attrs, after) => boundSelect(h, obj, key, options, attrs, after, markDirty);
    const moveButtons = (arr, i, label, rerender) => listButtons(h, arr, i, label, () => { markDirty(); rerender(); });
    return { field, textInput, numberInput, selectInput, moveButtons, sketch };
  }

  // A number field bound to obj[key]. With `per`, the field shows the value times
  // `per` (a fraction as a percentage) and stores what is typed divided by it, so
  // 55 % is stored as 0.55 and not as 55 × 0.01.
  function boundNumber(h, obj, key, attrs, per, markDirty) {
    const k = per || 1;
    const optional = !!(attrs && attrs['data-optional']);
    const shown = obj[key] == null || !Number.isFinite(obj[key]) ? '' : String(Math.round(obj[key] * k * 1e6) / 1e6);
    const input = h('input.field-input.mono.compact', Object.assign({ type: 'number', inputmode: 'decimal', value: shown }, attrs || {}));
    input.addEventListener('input', () => {
      const v = L.studio.parseNumber(input.value);
      if (optional && input.value.trim() === '') delete obj[key];
      else obj[key] = Number.isFinite(v) ? v / k : NaN;
      markDirty();
    });
    return input;
  }
  function boundText(h, obj, key, attrs, markDirty) {
    const input = h('input.field-input', Object.assign({ type: 'text', value: obj[key] == null ? '' : String(obj[key]), spellcheck: 'false', autocomplete: 'off' }, attrs || {}));
    input.addEventListener('input', () => { obj[key] = input.value; markDirty(); });
    return input;
  }
  function boundSelect(h, obj, key, options, attrs, after, markDirty) {
    const sel = h('select.field-input.compact', attrs || {}, options.map(([v, label]) => h('option', { value: v, selected: String(obj[key]) === v ? 'selected' : null }, label)));
    sel.value = obj[key] == null ? '' : String(obj[key]);
    sel.addEventListener('change', () => { obj[key] = sel.value; markDirty(); if (after) after(); });
    return sel;
  }
  // Earlier, later and remove for entry `i` of an ordered list.
  function listButtons(h, arr, i, label, changed) {
    const up = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Move ' + label + ' earlier', title: 'Earlier', disabled: i === 0 }, '↑');
    const down = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Move ' + label + ' later', title: 'Later', disabled: i === arr.length - 1 }, '↓');
    const del = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Remove ' + label, title: 'Remove' }, '×');
    up.addEventListener('click', () => { [arr[i - 1], arr[i]] = [arr[i], arr[i - 1]]; changed(); });
    down.addEventListener('click', () => { [arr[i + 1], arr[i]] = [arr[i], arr[i + 1]]; changed(); });
    del.addEventListener('click', () => { arr.splice(i, 1); changed(); });
    return [up, down, del];
  }

  (L.studioUI = L.studioUI || {}).form = { create, sketch };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Studio effect editor ----------
// Every editor mounts into the editor frame's body with an editor context:
// { draft, patch, form, markDirty, rerender, focusAfter(selector) }, plus
// `drawPlayhead` for the timeline editor. `rerender` rebuilds the whole body.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const isNum = Number.isFinite;

  function attributeChoices(p, fixtureIDs) {
    const ids = new Set();
    for (const id of fixtureIDs) {
      const f = M().findById(p.fixtures, id);
      if (f) for (const c of M().channelIds(f)) ids.add(c);
    }
    if (!ids.size) for (const f of p.fixtures) for (const c of M().channelIds(f)) ids.add(c);
    const out = Array.from(ids).filter((c) => ST.ATTRIBUTE.test(c));
    if (ids.has('red') && ids.has('green') && ids.has('blue')) out.push('hue');
    return out;
  }
  // Fixtures of the effect that have nothing its attribute can move.
  function untouched(p, e) {
    const matches = (f, attr) => {
      if (attr === 'hue') return M().hasRGB(f);
      const a = String(attr).toLowerCase();
      return M().channelIds(f).some((c) => c.toLowerCase() === a || ((a === 'dimmer' || a === 'intensity') && (c === 'dimmer' || c === 'intensity')));
    };
    return e.fixtureIDs.map((id) => M().findById(p.fixtures, id)).filter((f) => f && !matches(f, e.attribute));
  }

  function timingText(e, tempo) {
    const snapped = e.beats > 0 && isNum(e.rateScale) && e.rateScale > 0 ? ST.pow2Snap(e.rateScale) : null;
    if (!(e.beats > 0)) return 'Free timing at the rate. Set beats per cycle to lock it to the show tempo.';
    return (tempo ? 'Beat timing: one cycle every ' + e.beats + (e.beats === 1 ? ' beat' : ' beats') + ' at ' + tempo + ' BPM (' + ST.formatSeconds((60000 / tempo) * e.beats) + '). Without a tempo it runs at the rate.'
      : 'No show tempo is set, so it runs at the rate until one is set in Mix.')
      + (snapped != null && snapped !== e.rateScale ? ' On the beat the speed trim snaps to ×' + snapped + '.' : '');
  }

  // Fields of one leg; `key` names them ("main", "leg2" …) for their ids.
  function legFields(x, leg, main, label, key) {
    const { h } = L.dom;
    const F = x.form;
    const id = (f) => 'studio-' + key + '-' + f;
    const wave = F.selectInput(leg, 'waveform', ST.WAVEFORMS.map((w) => [w, ST.WAVE_LABEL[w]]), { id: id('waveform') }, x.rerender);
    const attr = F.textInput(leg, 'attribute', { list: 'studio-attrs', maxlength: '32', class: 'field-input compact mono', id: id('attribute') });
    const pick = h('div.wave-pick', [wave, F.sketch(leg.waveform, leg.stepValues)]);
    const cells = [
      h('div.field.wave-field', [h('label.field-label', { for: id('waveform') }, 'Waveform'), pick]),
      F.field('Attribute', attr),
      F.field('Depth', F.numberInput(leg, 'depth', { min: '0', max: '100', step: '1', id: id('depth') }), { unit: '%' }),
      F.field('Spread', F.numberInput(leg, 'phaseSpread', { min: '0', max: '1440', step: '15', id: id('spread') }), { unit: '°' }),
      F.field('Offset', F.numberInput(leg, 'phaseDeg', { min: '0', max: '360', step: '15', id: id('offset') }), { unit: '°' }),
      F.field('Fan', F.selectInput(leg, 'fanMode', ST.FANS.map((f) => [f, ST.FAN_LABEL[f]]), { id: id('fan') })),
    ];
    if (!main) cells.push(F.field('× cycle', F.numberInput(leg, 'beatsMul', { min: '0.0625', max: '16', step: '0.25', id: id('multiplier'), title: 'This leg’s cycle as a multiple of the effect’s cycle' })));
    if (leg.waveform === 'step') cells.push(stepsField(x, leg, id('steps'), pick));
    return h('div.form-grid.studio-leg-grid', { role: 'group', 'aria-label': label }, cells);
  }
  function stepsField(x, leg, id, pick) {
    const steps = L.dom.h('input.field-input.compact.mono', { id, type: 'text', value: ST.formatSteps(leg.stepValues), placeholder: '0 255 128', spellcheck: 'false', autocomplete: 'off' });
    steps.addEventListener('input', () => {
      leg.stepValues = ST.parseSteps(steps.value);
      x.markDirty();
      pick.lastChild.replaceWith(x.form.sketch(leg.waveform, leg.stepValues));
    });
    return x.form.field('Step values (0–255)', steps, { wide: true });
  }

  // The extra legs and the button that adds one.
  function extraLegs(x) {
    const { h } = L.dom;
    const legs = x.draft.oscillators;
    const changed = () => { x.markDirty(); x.rerender(); };
    const legBox = h('div.studio-legs', legs.map((leg, i) => h('div.studio-leg', [
      h('div.studio-leg-head', [h('span.mini-title', 'Leg ' + (i + 2)), h('button.btn.ghost.compact', { type: 'button', 'aria-label': 'Remove leg ' + (i + 2), onclick: () => { legs.splice(i, 1); changed(); } }, 'Remove')]),
      legFields(x, leg, false, 'Leg ' + (i + 2), 'leg' + (i + 2))])));
    const addLeg = h('button.btn.compact#studio-add-leg', { type: 'button', disabled: legs.length >= 3 }, 'Add leg');
    addLeg.addEventListener('click', () => { legs.push(ST.newLeg()); changed(); });
    return [legBox, h('div.row', [addLeg, h('span.hint', 'Up to 3 extra legs ride on the same effect, each with its own attribute and speed.')])];
  }

  // Fixtures in fan order.
  function fixtureOrder(x) {
    const { h } = L.dom;
    const e = x.draft;
    return h('ol.studio-order', { 'aria-label': 'Fixtures in fan order' }, e.fixtureIDs.map((id, i) => {
      const f = M().findById(x.patch.fixtures, id);
      const label = f ? f.name : 'Missing fixture';
      return h('li.studio-order-item' + (f ? '' : '.missing'), [h('span.studio-order-no.mono', String(i + 1)), h('span.studio-order-name', label),
        f ? h('span.muted.mono', f.universe + '.' + String(f.address).padStart(3, '0')) : null, h('span.studio-order-tools', x.form.moveButtons(e.fixtureIDs, i, label, x.rerender))]);
    }));
  }
  // Add a fixture or a group, reverse, clear.
  function fixtureTools(x) {
    const { h } = L.dom;
    const e = x.draft;
    const p = x.patch;
    const changed = (focus) => { x.markDirty(); x.rerender(); if (focus) x.focusAfter(focus); };
    const inEffect = new Set(e.fixtureIDs.map((id) => id.toLowerCase()));
    const addFix = h('select.field-input.compact#studio-add-fixture', { 'aria-label': 'Add a fixture' }, [h('option', { value: '' }, 'Add fixture…'),
      ...p.fixtures.filter((f) => !inEffect.has(f.id.toLowerCase())).map((f) => h('option', { value: f.id }, f.name))]);
    addFix.addEventListener('change', () => { if (addFix.value) { e.fixtureIDs.push(addFix.value); changed('#studio-add-fixture'); } });
    const addGroup = h('select.field-input.compact#studio-add-group', { 'aria-label': 'Add a group' }, [h('option', { value: '' }, 'Add group…'),
      ...(p.groups || []).map((g) => h('option', { value: g.id }, g.name + ' (' + g.fixtureIDs.length + ')'))]);
    addGroup.addEventListener('change', () => {
      const g = M().findById(p.groups, addGroup.value);
      if (!g) return;
      for (const id of g.fixtureIDs) if (M().findById(p.fixtures, id) && !e.fixtureIDs.some((y) => M().sameId(y, id))) e.fixtureIDs.push(id);
      changed('#studio-add-group');
    });
    const reverse = h('button.btn.compact', { type: 'button', disabled: e.fixtureIDs.length < 2 }, 'Reverse order');
    reverse.addEventListener('click', () => { e.fixtureIDs.reverse(); changed(); });
    const clear = h('button.btn.ghost.compact', { type: 'button', disabled: !e.fixtureIDs.length }, 'Clear');
    clear.addEventListener('click', () => { e.fixtureIDs.splice(0); changed(); });
    return h('div.row.wrap', [addFix, addGroup, reverse, clear]);
  }
  function fixtures(x) {
    const { h } = L.dom;
    const e = x.draft;
    const idle = untouched(x.patch, e);
    const warn = idle.length ? h('p.hint.warn', idle.length + (idle.length === 1 ? ' fixture has' : ' fixtures have') + ' no “' + e.attribute + '” channel and will not move: ' + idle.map((f) => f.name).join(', ') + '.') : null;
    return [
      h('h4.mini-title', 'Fixtures · ' + e.fixtureIDs.length + ' in fan order'),
      e.fixtureIDs.length ? fixtureOrder(x) : h('p.empty', 'No fixtures yet: add fixtures or a group.'),
      warn,
      fixtureTools(x),
    ];
  }

  function mount(body, x) {
    const { h } = L.dom;
    const e = x.draft;
    const F = x.form;
    const tempo = x.patch.tempo && isNum(x.patch.tempo.bpm) ? x.patch.tempo.bpm : 0;
    const timingHint = h('p.hint');
    const showTiming = () => L.dom.setText(timingHint, timingText(e, tempo));
    showTiming();
    // The timing line follows beats and speed trim once a value is entered.
    const beatsInput = F.numberInput(e, 'beats', { id: 'studio-beats', min: '0', max: '64', step: '0.25', title: '0 = free timing' });
    beatsInput.addEventListener('input', showTiming);
    const rateScale = F.numberInput(e, 'rateScale', { id: 'studio-speed-trim', min: '0.1', max: '4', step: '0.05', placeholder: '1', 'data-optional': '1' });
    rateScale.addEventListener('input', showTiming);
    const depthScale = F.numberInput(e, 'depthScale', { id: 'studio-size-trim', min: '0', max: '100', step: '1', placeholder: '100', 'data-optional': '1' }, 100);
    L.dom.replace(body, [
      h('datalist#studio-attrs', attributeChoices(x.patch, e.fixtureIDs).map((a) => h('option', { value: a }))),
      h('div.form-grid.studio-main-grid', [F.field('Name', F.textInput(e, 'name', { maxlength: '80', id: 'studio-name' }), { wide: true }),
        F.field('Rate', F.numberInput(e, 'rateHz', { id: 'studio-rate', min: '0.01', max: '30', step: '0.05' }), { unit: 'Hz' }),
        F.field('Beats per cycle', beatsInput, { unit: 'beats' }),
        F.field('Speed trim', rateScale, { unit: '×' }), F.field('Size trim', depthScale, { unit: '%' })]),
      timingHint,
      h('h4.mini-title', 'Main leg'),
      legFields(x, e, true, 'Main leg', 'main'),
      ...extraLegs(x),
      ...fixtures(x),
    ]);
  }

  ((L.studioUI = L.studioUI || {}).editors = L.studioUI.editors || {}).effect = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Studio chase editor ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const cueLabel = (cue) => (typeof cue.cueNumber === 'number' ? cue.cueNumber + ' · ' : '') + cue.name;

  function stepList(x) {
    const { h } = L.dom;
    const c = x.draft;
    return h('ol.studio-order', { 'aria-label': 'Steps in order' }, c.cueIDs.map((id, i) => {
      const cue = M().findById(x.patch.cues, id);
      const label = cue ? cueLabel(cue) : 'Missing cue';
      return h('li.studio-order-item' + (cue ? '' : '.missing'), [h('span.studio-order-no.mono', String(i + 1)), h('span.studio-order-name', label),
        h('span.studio-order-tools', x.form.moveButtons(c.cueIDs, i, 'step ' + (i + 1), x.rerender))]);
    }));
  }
  function addStepSelect(x) {
    const { h } = L.dom;
    const addStep = h('select.field-input.compact#studio-add-step', { 'aria-label': 'Add a cue as the next step' }, [h('option', { value: '' }, 'Add cue as step…'),
      ...M().cueOrder(x.patch.cues).map(({ cue }) => h('option', { value: cue.id }, cueLabel(cue)))]);
    addStep.addEventListener('change', () => {
      if (!addStep.value) return;
      x.draft.cueIDs.push(addStep.value);
      x.markDirty(); x.rerender(); x.focusAfter('#studio-add-step');
    });
    return addStep;
  }
  function stepHint(c, tempo) {
    const stepMs = Number.isFinite(c.beatsPerStep) ? ST.chaseStepMs(c.beatsPerStep, tempo) : NaN;
    if (!Number.isFinite(stepMs)) return '';
    return 'Each step lasts ' + ST.formatSeconds(Math.round(stepMs)) + (tempo ? ' at the show tempo of ' + tempo + ' BPM.' : ' (no show tempo: chases count at 120 BPM).');
  }

  function mount(body, x) {
    const { h } = L.dom;
    const c = x.draft;
    const F = x.form;
    const tempo = x.patch.tempo && Number.isFinite(x.patch.tempo.bpm) ? x.patch.tempo.bpm : 0;
    const fade = h('input.field-input.mono.compact#studio-fade', { type: 'number', min: '0', max: '60', step: '0.05', value: ST.msToSeconds(c.fadeMs), inputmode: 'decimal' });
    fade.addEventListener('input', () => { c.fadeMs = ST.secondsToMs(fade.value); x.markDirty(); });
    L.dom.replace(body, [
      h('div.form-grid.studio-main-grid', [
        F.field('Name', F.textInput(c, 'name', { maxlength: '80', id: 'studio-name' }), { wide: true }),
        F.field('Beats per step', F.numberInput(c, 'beatsPerStep', { id: 'studio-beats-per-step', min: '0.05', max: '64', step: '0.25' }), { unit: 'beats' }),
        F.field('Direction', F.selectInput(c, 'direction', [['1', 'Forward'], ['-1', 'Backward']], { id: 'studio-direction' }, () => { c.direction = Number(c.direction); })),
        F.field('Crossfade', fade, { unit: 's' })]),
      h('p.hint', stepHint(c, tempo)),
      h('h4.mini-title', 'Steps · ' + c.cueIDs.length),
      c.cueIDs.length ? stepList(x) : h('p.empty', 'No steps yet. Each step shows one cue’s looks; a cue may appear more than once.'),
      h('div.row.wrap', [addStepSelect(x)]),
    ]);
  }

  ((L.studioUI = L.studioUI || {}).editors = L.studioUI.editors || {}).chase = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Studio timeline editor ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const isNum = Number.isFinite;
  const SECONDS_LABEL = { atMs: 'Start', durationMs: 'Length', fadeMs: 'Fade' };

  // The lane of clip blocks and its ruler; redrawn when a clip's time or cue changes.
  function lane(x) {
    const { h } = L.dom;
    const t = x.draft;
    const blocks = h('div.studio-lane', { 'aria-hidden': 'true' });
    const ruler = h('div.studio-ruler', { 'aria-hidden': 'true' });
    function draw() {
      const span = ST.timelineSpan(t);
      L.dom.replace(ruler, span ? [0, 0.25, 0.5, 0.75, 1].map((f) => {
        const mark = h('span.studio-tick', ST.formatSeconds(Math.round((span * f) / 100) * 100));
        mark.style.left = (f * 100) + '%';
        return mark;
      }) : []);
      L.dom.replace(blocks, t.clips.filter((c) => isNum(c.atMs) && isNum(c.durationMs)).map((c) => clipBlock(x.patch, c, span))
        .concat([h('span.studio-playhead#studio-playhead', { hidden: true })]));
      x.drawPlayhead();
    }
    return { el: h('div.studio-lane-wrap', [blocks, ruler]), draw };
  }
  function clipBlock(p, c, span) {
    const cue = M().findById(p.cues, c.cueID);
    const block = L.dom.h('span.studio-clip' + (c.effectID ? '.has-fx' : ''), { title: (cue ? cue.name : 'Missing cue') + ' · ' + ST.formatSeconds(c.atMs) }, cue ? cue.name : '?');
    block.style.left = span ? ((c.atMs / span) * 100).toFixed(3) + '%' : '0';
    block.style.width = span ? Math.max(0.5, (c.durationMs / span) * 100).toFixed(3) + '%' : '0';
    if (c.fadeMs && c.durationMs) block.style.setProperty('--fade', ((c.fadeMs / c.durationMs) * 100).toFixed(2) + '%');
    return block;
  }

  // One table row per clip, `n` counting in time order.
  function clipRow(x, c, n, choices, drawLane) {
    const { h } = L.dom;
    const F = x.form;
    const p = x.patch;
    const secs = (key, attrs) => {
      const input = h('input.field-input.mono.compact', Object.assign({ type: 'number', step: '0.1', min: '0', inputmode: 'decimal', value: ST.msToSeconds(c[key]),
        'aria-label': SECONDS_LABEL[key] + ' of clip ' + (n + 1) + ' in seconds' }, attrs || {}));
      input.addEventListener('input', () => { c[key] = ST.secondsToMs(input.value); x.markDirty(); });
      input.addEventListener('change', () => { if (key === 'atMs' || key === 'durationMs') drawLane(); });
      return h('td', input);
    };
    const cueSel = F.selectInput(c, 'cueID', (M().findById(p.cues, c.cueID) ? [] : [[c.cueID || '', c.cueID ? 'Missing cue' : 'Choose a cue…']]).concat(choices.cues), { 'aria-label': 'Cue of clip ' + (n + 1) }, drawLane);
    const fxSel = F.selectInput(c, 'effectID', (c.effectID && !M().findById(p.effects, c.effectID) ? [[c.effectID, 'Missing effect']] : []).concat(choices.effects), { 'aria-label': 'Effect during clip ' + (n + 1) });
    const del = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Remove clip ' + (n + 1), title: 'Remove clip' }, '×');
    del.addEventListener('click', () => { x.draft.clips.splice(x.draft.clips.indexOf(c), 1); x.markDirty(); x.rerender(); });
    return h('tr', [h('td.num.mono', String(n + 1)), h('td', cueSel), secs('atMs', { max: '86400' }), secs('durationMs', { min: '0.001', max: '86400' }), secs('fadeMs', { max: '86400' }), h('td', fxSel), h('td', del)]);
  }
  function clipTable(rows) {
    const { h } = L.dom;
    const col = (text) => h('th', { scope: 'col' }, text);
    return h('table.table.studio-clips', [h('caption.sr-only', 'Clips'),
      h('thead', h('tr', [h('th.num', { scope: 'col' }, '#'), col('Cue'), col('Start (s)'), col('Length (s)'), col('Fade (s)'), col('Effect'), col(h('span.sr-only', 'Remove'))])),
      h('tbody', rows)]);
  }
  // A new clip after the last one, on the first cue that differs from its cue.
  function addClipButton(x, order, cueOptions) {
    const add = L.dom.h('button.btn.compact#studio-add-clip', { type: 'button', disabled: !cueOptions.length }, 'Add clip');
    add.addEventListener('click', () => {
      const last = order.length ? order[order.length - 1].c : null;
      const next = cueOptions.find(([id]) => !last || !M().sameId(id, last.cueID)) || cueOptions[0];
      x.draft.clips.push(ST.newClip(x.draft, next[0]));
      x.markDirty(); x.rerender(); x.focusAfter('#studio-add-clip');
    });
    return add;
  }

  function mount(body, x) {
    const { h } = L.dom;
    const t = x.draft;
    const p = x.patch;
    const loop = h('input#studio-loop', { type: 'checkbox', checked: t.loop === true });
    loop.addEventListener('change', () => { t.loop = loop.checked; x.markDirty(); });
    const choices = {
      cues: M().cueOrder(p.cues).map(({ cue }) => [cue.id, (typeof cue.cueNumber === 'number' ? cue.cueNumber + ' · ' : '') + cue.name]),
      effects: [['', 'None']].concat((p.effects || []).map((e) => [e.id, e.name])),
    };
    const order = t.clips.map((c, i) => ({ c, i })).sort((a, b) => a.c.atMs - b.c.atMs || a.i - b.i);
    const clipLane = lane(x);
    const rows = order.map(({ c }, n) => clipRow(x, c, n, choices, clipLane.draw));
    L.dom.replace(body, [
      h('div.form-grid.studio-main-grid', [x.form.field('Name', x.form.textInput(t, 'name', { maxlength: '80', id: 'studio-name' }), { wide: true }),
        h('label.check', [loop, ' Loop: start again after the last clip'])]),
      h('h4.mini-title', 'Clips · ' + t.clips.length + ' · ' + ST.formatSeconds(ST.timelineSpan(t))),
      clipLane.el,
      t.clips.length ? h('div.table-scroll', clipTable(rows)) : h('p.empty', 'No clips yet. Each clip starts a cue at its time; the fade runs from the previous clip’s cue.'),
      h('div.row.wrap', [addClipButton(x, order, choices.cues), h('span.hint', 'A clip stays on until the next one starts. An effect runs on the clip’s cue fixtures while it plays.')]),
    ]);
    clipLane.draw();
  }

  ((L.studioUI = L.studioUI || {}).editors = L.studioUI.editors || {}).timeline = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Studio library: tabs, the record list and "New" ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const KINDS = [['effect', 'Effects'], ['chase', 'Chases'], ['timeline', 'Timelines']];
  const EMPTY = {
    effect: 'No effects yet. An effect moves one attribute of its fixtures: intensity, position or colour.',
    chase: 'No chases yet. A chase steps through cues in time with the show.',
    timeline: 'No timelines yet. A timeline plays cues at fixed times.',
  };
  const SUMMARY = { effect: ST.effectSummary, chase: ST.chaseSummary, timeline: ST.timelineSummary };

  function tabRow(ctx) {
    const { h } = L.dom;
    const tabs = h('div.chip-row.studio-tabs', { role: 'tablist', 'aria-label': 'Studio' });
    const buttons = KINDS.map(([k, label]) => {
      const b = h('button.chip', { type: 'button', role: 'tab', id: 'studio-tab-' + k, 'aria-selected': 'false' }, label);
      b.addEventListener('click', () => {
        // A clean editor of another kind closes; a draft with changes stays in view.
        if (ctx.ed && ctx.ed.kind !== k && !ctx.ed.dirty) ctx.ed = null;
        ctx.kind = k;
        ctx.renderAll();
      });
      return b;
    });
    tabs.append(...buttons);
    tabs.addEventListener('keydown', (ev) => {
      const i = buttons.indexOf(root.document.activeElement);
      if (i < 0 || (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight')) return;
      ev.preventDefault();
      const next = buttons[(i + (ev.key === 'ArrowRight' ? 1 : buttons.length - 1)) % buttons.length];
      next.click();
      next.focus();
    });
    return { tabs, buttons };
  }

  // A fresh record of the open kind, numbered after the ones there are.
  function newRecord(ctx) {
    const p = ctx.LX.viewPatch();
    if (!p) return;
    if (ctx.ed && ctx.ed.dirty) { ctx.editor.setNote({ text: 'Save or revert the open draft first.', tone: 'error' }); return; }
    const n = ((p[ST.LIST_KEY[ctx.kind]] || []).length + 1);
    const draft = ctx.kind === 'effect' ? ST.newEffect('Effect ' + n) : ctx.kind === 'chase' ? ST.newChase('Chase ' + n) : ST.newTimeline('Timeline ' + n);
    ctx.editor.openNew(ctx.kind, draft);
  }

  function runToggle(ctx, item, k) {
    const on = item.running === true;
    const b = L.dom.h('button.btn.compact.run-btn' + (on ? '.on' : ''), { type: 'button', 'aria-pressed': on ? 'true' : 'false',
      'aria-label': (on ? 'Stop ' : 'Run ') + item.name, dataset: { run: item.id } }, [L.dom.h('span.runner-led', { 'aria-hidden': 'true' }), on ? 'Running' : 'Run']);
    b.addEventListener('click', () => ctx.LX.changeLighting((patch) => {
      const x = M().findById(patch[ST.LIST_KEY[k]], item.id);
      if (!x) throw new Error('That ' + ST.NOUN[k] + ' no longer exists.');
      x.running = !x.running;
    }));
    return b;
  }

  // One record: opens it (unless another draft has changes), with its run switch
  // or, for the playing timeline, the transport's state.
  function itemRow(ctx, item, playing) {
    const { h } = L.dom;
    const kind = ctx.kind;
    const selected = ctx.ed && ctx.ed.kind === kind && M().sameId(ctx.ed.draft.id, item.id);
    const open = h('button.studio-item-open', { type: 'button', dataset: { open: item.id }, 'aria-current': selected ? 'true' : null }, [
      h('span.studio-item-name', [kind === 'effect' ? L.studioUI.form.sketch(item.waveform, item.stepValues) : null, item.name]), h('span.studio-item-meta', SUMMARY[kind](item))]);
    open.addEventListener('click', () => {
      if (ctx.ed && ctx.ed.dirty) {
        if (!M().sameId(ctx.ed.draft.id, item.id)) ctx.editor.setNote({ text: 'Save or revert the open draft first.', tone: 'error' });
        return;
      }
      const fresh = M().findById((ctx.LX.viewPatch() || {})[ST.LIST_KEY[ctx.kind]], item.id);
      if (fresh) ctx.editor.openSaved(ctx.kind, fresh);
    });
    let side = null;
    if (kind !== 'timeline') side = runToggle(ctx, item, kind);
    else if (playing && M().sameId(playing.timeline.id, item.id)) side = h('span.badge.' + (playing.paused ? 'warn' : playing.ended ? 'muted' : 'ok'), playing.paused ? 'Held' : playing.ended ? 'Ended' : 'Playing');
    return h('li.studio-item' + (selected ? '.selected' : ''), [open, side]);
  }

  function focusKeyOf(a) {
    if (a.dataset.open) return '[data-open="' + a.dataset.open + '"]';
    if (a.dataset.run) return '[data-run="' + a.dataset.run + '"]';
    return null;
  }

  function render(ctx, lib) {
    const { h } = L.dom;
    const p = ctx.LX.viewPatch();
    lib.buttons.forEach((b, i) => b.setAttribute('aria-selected', KINDS[i][0] === ctx.kind ? 'true' : 'false'));
    L.dom.setText(lib.newBtn, 'New ' + ST.NOUN[ctx.kind]);
    lib.newBtn.disabled = !p;
    if (!p) {
      L.dom.setText(lib.summary, '');
      L.dom.replace(lib.list, h('li.empty', 'Connect to the engine to edit effects, chases and timelines.'));
      return;
    }
    const counts = ['effects', 'chases', 'timelines'].map((key) => (p[key] || []).length);
    const tempo = p.tempo && Number.isFinite(p.tempo.bpm) ? p.tempo.bpm + ' BPM' : 'no tempo';
    L.dom.setText(lib.summary, counts[0] + ' effects · ' + counts[1] + ' chases · ' + counts[2] + ' timelines · ' + tempo);
    const items = p[ST.LIST_KEY[ctx.kind]] || [];
    const active = root.document.activeElement;
    const focusKey = active && lib.list.contains(active) ? focusKeyOf(active) : null;
    const playing = ctx.kind === 'timeline' ? ST.transportAt(p, ctx.LX.engineNow()) : null;
    L.dom.replace(lib.list, items.length ? items.map((item) => itemRow(ctx, item, playing)) : h('li.empty', EMPTY[ctx.kind]));
    if (focusKey) { const f = lib.list.querySelector(focusKey); if (f) f.focus(); }
  }

  function mount(ctx) {
    const { h } = L.dom;
    const lib = tabRow(ctx);
    lib.summary = h('p.ws-summary');
    lib.newBtn = h('button.btn.primary.compact#studio-new', { type: 'button' }, 'New effect');
    lib.list = h('ul.studio-list#studio-list', { 'aria-label': 'Records' });
    lib.newBtn.addEventListener('click', () => newRecord(ctx));
    lib.render = () => render(ctx, lib);
    return lib;
  }

  (L.studioUI = L.studioUI || {}).library = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Studio transport (timelines tab) ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;

  const positionText = (at) => ST.formatSeconds(Math.floor(at.position / 100) * 100) + ' / ' + ST.formatSeconds(at.span);
  const stateOf = (at) => (at ? (at.paused ? 'Held' : at.ended ? 'Ended' : 'Playing') : 'Stopped');
  const toneOf = (at) => (at ? (at.paused ? 'warn' : at.ended ? 'muted' : 'ok') : 'muted');

  // Play the open saved timeline from its start; hold, continue and stop whatever plays.
  function buttons(ctx, at) {
    const { h } = L.dom;
    const LX = ctx.LX;
    const ed = ctx.ed;
    const target = ed && ed.kind === 'timeline' && !ed.isNew ? ed.draft : null;
    const play = h('button.btn.compact.go-lite#studio-play', { type: 'button', disabled: !target || (ed && ed.dirty) }, 'Play from start');
    const pause = h('button.btn.compact#studio-pause', { type: 'button', disabled: !at || at.paused || at.ended }, 'Hold');
    const resume = h('button.btn.compact#studio-resume', { type: 'button', disabled: !at || !at.paused }, 'Continue');
    const stop = h('button.btn.compact.danger#studio-stop', { type: 'button', disabled: !at }, 'Stop');
    if (target) play.title = 'Play “' + target.name + '” from its start';
    if (ed && ed.dirty) play.title = 'Save the timeline before playing it';
    const id = target && target.id;
    play.addEventListener('click', () => LX.changeLighting((patch) => ST.playTimeline(patch, id, LX.engineNow())));
    pause.addEventListener('click', () => LX.changeLighting((patch) => ST.pauseTimeline(patch, LX.engineNow())));
    resume.addEventListener('click', () => LX.changeLighting((patch) => ST.resumeTimeline(patch, LX.engineNow())));
    stop.addEventListener('click', () => LX.changeLighting((patch) => ST.stopTimeline(patch)));
    return [play, pause, resume, stop];
  }

  // Said only when the engine's clock is off this device's by more than the
  // measurement can tell.
  function skewLine(LX) {
    const skew = LX.clockSkew();
    if (!skew) return null;
    return L.dom.h('p.hint.warn.studio-skew#studio-skew', 'The engine’s clock is ' + ST.formatSeconds(Math.round(Math.abs(skew) / 1000) * 1000) + (skew > 0 ? ' ahead of' : ' behind') + ' this device; transport times follow the engine.');
  }

  function render(ctx, el) {
    const { h } = L.dom;
    const p = ctx.LX.viewPatch();
    el.hidden = ctx.kind !== 'timeline' || !p;
    if (el.hidden) return;
    const at = ST.transportAt(p, ctx.LX.engineNow());
    const target = ctx.ed && ctx.ed.kind === 'timeline' && !ctx.ed.isNew ? ctx.ed.draft : null;
    const label = at ? at.timeline.name : target ? target.name : 'No timeline';
    const cue = at && at.clip ? M().findById(p.cues, at.clip.cueID) : null;
    const active = root.document.activeElement;
    const focus = active && el.contains(active) ? active.id : null;
    L.dom.replace(el, [
      h('span.studio-transport-label', [h('span.sub-title', 'Transport'), h('span.studio-transport-name', label)]),
      h('span.badge.' + toneOf(at) + '#studio-transport-state', stateOf(at)),
      h('span.studio-pos.mono#studio-position', at ? positionText(at) : '—'), h('span.studio-transport-cue', cue ? 'Cue: ' + cue.name : ''),
      h('span.studio-transport-buttons', buttons(ctx, at)),
      skewLine(ctx.LX),
    ]);
    if (focus) { const f = el.querySelector('#' + focus); if (f && !f.disabled) f.focus(); }
  }

  // The running position, between full renders.
  function tick(ctx, el) {
    const pos = el.querySelector('#studio-position');
    const p = ctx.LX.viewPatch();
    const at = p && ST.transportAt(p, ctx.LX.engineNow());
    if (pos && at) L.dom.setText(pos, positionText(at));
  }

  function mount(ctx) {
    const el = L.dom.h('div.studio-transport#studio-transport');
    return { el, render: () => render(ctx, el), tick: () => tick(ctx, el) };
  }

  (L.studioUI = L.studioUI || {}).transport = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Studio editor frame: the open draft, save, revert, delete ----------
// The open editor is `ctx.ed`: { kind, isNew, draft, base, dirty, note: {text,
// tone, revision}, runOnSave }. `base` is the stored record the draft started
// from (without its running state): a save refuses to overwrite a record that
// changed since.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const DRAFT = 'studio';
  const clone = (x) => JSON.parse(JSON.stringify(x));

  const fingerprint = (saved) => JSON.stringify(Object.assign({}, saved, { running: undefined }));
  const draftFromSaved = (k, saved) => (k === 'effect' ? ST.effectDraft(saved) : clone(saved));
  function editorFor(k, saved, note) {
    return { kind: k, isNew: false, draft: draftFromSaved(k, saved), base: fingerprint(saved), dirty: false, note: note || null, runOnSave: false };
  }
  const savedOf = (p, ed) => M().findById(p[ST.LIST_KEY[ed.kind]], ed.draft.id);

  function show(ctx, ed) {
    ctx.ed = ed;
    ctx.LX.closeDraft(DRAFT);
    if (ed) ctx.kind = ed.kind;
    ctx.renderAll();
  }
  // A new record opens as a draft with changes, its first field ready to type.
  function openNew(ctx, el, k, draft) {
    show(ctx, { kind: k, isNew: true, draft, base: null, dirty: false, note: null, runOnSave: false });
    markDirty(ctx, el);
    const first = el.querySelector('input');
    if (first) { first.focus(); first.select(); }
  }

  function markDirty(ctx, el) {
    const ed = ctx.ed;
    if (!ed) return;
    if (ed.note && ed.note.tone === 'error') setNote(ctx, el, null);
    if (ed.dirty) return;
    ed.dirty = true;
    ctx.LX.openDraft(DRAFT);
    const badge = el.querySelector('.studio-dirty');
    if (badge) badge.hidden = false;
    ctx.transport.render();
  }
  function setNote(ctx, el, note) {
    if (!ctx.ed) return;
    ctx.ed.note = note;
    const line = el.querySelector('.studio-note');
    if (line) {
      L.dom.setText(line, note ? note.text : '');
      line.className = 'message studio-note ' + (note ? note.tone : '');
    }
  }

  // The stored form of the draft; a new effect or chase runs once saved when asked.
  function recordOf(ed) {
    const record = ST.RECORD[ed.kind](ed.draft);
    if (ed.isNew) record.running = ed.kind !== 'timeline' ? ed.runOnSave : undefined;
    if (ed.kind === 'timeline') delete record.running;
    return record;
  }
  // The show edit of a save: a stored record must still be the one the draft began from.
  function putEdit(ed, record) {
    const k = ed.kind;
    const wasNew = ed.isNew;
    const base = ed.base;
    return (patch) => {
      if (!wasNew) {
        const current = M().findById(patch[ST.LIST_KEY[k]], record.id);
        if (!current) throw new Error('This ' + ST.NOUN[k] + ' was deleted meanwhile.');
        if (fingerprint(current) !== base) throw new Error('This ' + ST.NOUN[k] + ' was changed since you opened it. Revert to load the saved version, then make your change again.');
      }
      ST.putRecord(patch, k, record);
    };
  }
  async function save(ctx, el) {
    if (!ctx.ed) return;
    const k = ctx.ed.kind;
    const record = recordOf(ctx.ed);
    const problem = ST.PROBLEM[k](record);
    if (problem) { setNote(ctx, el, { text: problem, tone: 'error' }); return; }
    const ok = await ctx.LX.changeLighting(putEdit(ctx.ed, record));
    if (!ctx.ed) return;
    if (ok) {
      const S = ctx.LX.state;
      const saved = M().findById(ctx.LX.viewPatch()[ST.LIST_KEY[k]], record.id);
      ctx.ed = editorFor(k, saved, { text: 'Saved · revision ' + S.snapshot.revision, tone: 'ok', revision: S.snapshot.revision });
      ctx.LX.closeDraft(DRAFT);
      ctx.renderAll();
    } else {
      // The draft stays as typed; the reason is the desk's or the engine's own text.
      setNote(ctx, el, { text: ctx.LX.state.message.text, tone: 'error' });
      ctx.library.render();
    }
  }

  function revert(ctx) {
    if (!ctx.ed) return;
    const p = ctx.LX.viewPatch();
    const saved = !ctx.ed.isNew && p && savedOf(p, ctx.ed);
    show(ctx, saved ? editorFor(ctx.ed.kind, saved) : null);
  }

  function askDelete(ctx, el, host) {
    if (!ctx.ed) return;
    const k = ctx.ed.kind;
    const id = ctx.ed.draft.id;
    const p = ctx.LX.viewPatch();
    const uses = p ? ST.usesOf(p, k, id) : [];
    const q = 'Delete “' + ctx.ed.draft.name + '”?' + (uses.length ? ' It is also removed from ' + uses.join(', ') + '.' : '');
    ctx.LX.ui.confirmInline(host, q, 'Delete', true, async () => {
      const ok = await ctx.LX.changeLighting((patch) => ST.removeRecord(patch, k, id));
      if (ok) show(ctx, null);
      else setNote(ctx, el, { text: ctx.LX.state.message.text, tone: 'error' });
    });
  }

  // The playhead of the open timeline, from the saved transport.
  function drawPlayhead(ctx, el) {
    const head = el.querySelector('#studio-playhead');
    const ed = ctx.ed;
    if (!head || !ed || ed.kind !== 'timeline') return;
    const p = ctx.LX.viewPatch();
    const at = p ? ST.transportAt(p, ctx.LX.engineNow()) : null;
    const on = at && M().sameId(at.timeline.id, ed.draft.id) && !ed.dirty && at.span > 0;
    head.hidden = !on;
    if (on) head.style.left = ((at.position / at.span) * 100).toFixed(3) + '%';
  }

  // Save, revert (or discard) and delete, and for a new effect or chase "run once saved".
  function actionRows(ctx, el) {
    const { h } = L.dom;
    const ed = ctx.ed;
    const noun = ST.NOUN[ed.kind];
    const saveBtn = h('button.btn.primary#studio-save', { type: 'submit' }, ed.isNew ? 'Create ' + noun : 'Save ' + noun);
    const revertBtn = h('button.btn#studio-revert', { type: 'button' }, ed.isNew ? 'Discard' : 'Revert');
    const deleteBtn = ed.isNew ? null : h('button.btn.danger.ghost#studio-delete', { type: 'button' }, 'Delete');
    const host = h('div.action-host', h('div.row.wrap', [saveBtn, revertBtn, deleteBtn]));
    revertBtn.addEventListener('click', () => revert(ctx));
    if (deleteBtn) deleteBtn.addEventListener('click', () => askDelete(ctx, el, host));
    if (!(ed.isNew && ed.kind !== 'timeline')) return [null, host];
    const cb = h('input#studio-run-on-save', { type: 'checkbox', checked: ed.runOnSave });
    cb.addEventListener('change', () => { if (ctx.ed) ctx.ed.runOnSave = cb.checked; });
    return [h('label.check', [cb, ' Run it once saved']), host];
  }

  // The editor context an editor of one kind mounts with.
  function editorContext(ctx, el, p) {
    return {
      draft: ctx.ed.draft, patch: p, form: ctx.form,
      markDirty: () => markDirty(ctx, el),
      rerender: () => render(ctx, el),
      focusAfter: (sel) => { const f = el.querySelector(sel); if (f) f.focus(); },
      drawPlayhead: () => drawPlayhead(ctx, el),
    };
  }

  function render(ctx, el) {
    const { h } = L.dom;
    const p = ctx.LX.viewPatch();
    const ed = ctx.ed;
    if (!ed || !p) {
      L.dom.replace(el, [h('h3.sub-title', 'Editor'), h('p.empty', p ? 'Choose a ' + ST.NOUN[ctx.kind] + ' on the left, or make a new one.' : 'Connect to the engine first.')]);
      return;
    }
    const focusId = root.document.activeElement && el.contains(root.document.activeElement) ? root.document.activeElement.id : null;
    const body = h('div.studio-body');
    L.studioUI.editors[ed.kind].mount(body, editorContext(ctx, el, p));
    const title = (ed.isNew ? 'New ' : 'Edit ') + ST.NOUN[ed.kind];
    const note = h('p.message.studio-note', { role: 'status', 'aria-live': 'polite' });
    const form = h('form.studio-form', { novalidate: true, 'aria-label': title }, [
      h('div.studio-editor-head', [h('h3.sub-title', title), h('span.badge.warn.studio-dirty', { hidden: !ed.dirty }, 'Unsaved draft')]),
      body, ...actionRows(ctx, el), note]);
    form.addEventListener('submit', (ev) => { ev.preventDefault(); save(ctx, el); });
    form.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && ctx.ed && !ctx.ed.dirty) show(ctx, null); });
    L.dom.replace(el, form);
    setNote(ctx, el, ed.note);
    if (focusId) { const f = el.querySelector('#' + focusId); if (f) f.focus(); }
  }

  // A newer saved show replaces an editor without changes (so a later change
  // starts from what is saved now); a draft with changes is never touched here:
  // polling locks the desk instead.
  function refresh(ctx, el) {
    const p = ctx.LX.viewPatch();
    const S = ctx.LX.state;
    const ed = ctx.ed;
    if (ed && ed.note && ed.note.revision != null && S.snapshot && ed.note.revision !== S.snapshot.revision) setNote(ctx, el, null);
    let again = !el.contains(root.document.activeElement);
    if (ed && !ed.dirty && !ed.isNew && p) {
      const saved = savedOf(p, ed);
      if (!saved) { ctx.ed = null; again = true; }
      else if (fingerprint(saved) !== ed.base) { ctx.ed = editorFor(ed.kind, saved, ed.note); again = true; }
    }
    ctx.library.render();
    ctx.transport.render();
    if (again) render(ctx, el);
  }

  // A reconnect discards the draft along with the old state.
  function reconnected(ctx) {
    const ed = ctx.ed;
    if (ed) {
      const p = ctx.LX.viewPatch();
      const saved = !ed.isNew && p && savedOf(p, ed);
      ctx.ed = saved ? editorFor(ed.kind, saved) : null;
    }
    ctx.renderAll();
  }

  function mount(ctx) {
    const el = L.dom.h('section.panel.studio-editor#studio-editor', { 'aria-label': 'Editor' });
    return {
      el,
      render: () => render(ctx, el),
      openNew: (k, draft) => openNew(ctx, el, k, draft),
      openSaved: (k, saved) => show(ctx, editorFor(k, saved)),
      markDirty: () => markDirty(ctx, el),
      setNote: (note) => setNote(ctx, el, note),
      drawPlayhead: () => drawPlayhead(ctx, el),
      refresh: () => refresh(ctx, el),
      reconnected: () => reconnected(ctx),
    };
  }

  (L.studioUI = L.studioUI || {}).editor = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ====================== the Studio workspace ======================
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  if (!root.document) return;

  // What the parts share: the open tab (`kind`) and editor (`ed`), the lighting
  // connection, the form builders, and the parts themselves so one can ask
  // another to render. Nothing else crosses between them.
  function context() {
    const UI = L.studioUI;
    const ctx = { LX: L.lighting, kind: 'effect', ed: null };
    ctx.form = UI.form.create(() => ctx.editor.markDirty());
    ctx.library = UI.library.mount(ctx);
    ctx.transport = UI.transport.mount(ctx);
    ctx.editor = UI.editor.mount(ctx);
    ctx.renderAll = () => { ctx.library.render(); ctx.transport.render(); ctx.editor.render(); };
    return ctx;
  }

  function onLighting(ctx, what) {
    if (what === 'key-accepted') { ctx.editor.reconnected(); return; }
    if (what === 'state' || what === 'polled' || what === 'saved') { ctx.editor.refresh(); return; }
    if (what === 'connection') {
      // Leaving the connected state locks the draft: say why beside it.
      if (ctx.ed && ctx.ed.dirty && !ctx.LX.connected()) ctx.editor.setNote({ text: ctx.LX.state.message.text, tone: 'error' });
      ctx.transport.render();
    }
  }

  function mount(el) {
    const { h } = L.dom;
    const ctx = context();
    const lib = ctx.library;
    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Studio'), lib.summary]),
      h('div.studio-bar', [lib.tabs, lib.newBtn]),
      ctx.transport.el,
      h('div.studio-layout', [h('section.panel.studio-list-panel', { 'aria-label': 'Library' }, [lib.list]), ctx.editor.el]),
    ]);
    ctx.LX.on((what) => onLighting(ctx, what));
    root.setInterval(() => {
      if (root.document.hidden || el.closest('[hidden]') || ctx.kind !== 'timeline') return;
      ctx.editor.drawPlayhead();
      ctx.transport.tick();
    }, 200);
    // Transport times follow the engine's clock, measured at every connection.
    ctx.LX.onEngineClock(ctx.transport.render);
    ctx.renderAll();
    return { show: ctx.renderAll };
  }

  (L.deskPanels = L.deskPanels || {})['desk-studio'] = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
