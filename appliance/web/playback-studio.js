// Studio: the effect, chase and timeline editors. An editor works on a draft of
// one record; saving writes the whole show through `changeLighting` under the
// revision check, so a record is stored complete or not at all. While a draft has
// changes it is registered with the lighting state, and polling locks the desk
// instead of replacing the show under it when another client saves.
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

  // ---------- the engine's wall clock ----------
  // The transport holds wall-clock milliseconds that the engine compares with its
  // own clock. A Pi without network time can be far off this browser's clock, so
  // transport times are stamped on the engine's clock, estimated from the device
  // status: its `observedAt` against the middle of the request. Offsets within the
  // measurement's own uncertainty count as none.
  function clockOffset(observedAt, sentAt, receivedAt) {
    const t = typeof observedAt === 'string' ? Date.parse(observedAt) : NaN;
    if (!Number.isFinite(t) || !(receivedAt >= sentAt)) return 0;
    const off = t - (sentAt + receivedAt) / 2;
    return Math.abs(off) <= Math.max(2000, receivedAt - sentAt) ? 0 : Math.round(off);
  }
  let skew = 0;
  const engineNow = () => Date.now() + skew;
  async function measureEngineClock() {
    const sent = Date.now();
    try {
      const res = await L.http.request('/api/status', { timeoutMs: 5000 });
      const got = Date.now();
      if (res.ok) skew = clockOffset(res.json().observedAt, sent, got);
    } catch (e) {
      // Unknown: keep the last estimate.
    }
    return skew;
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
    wavePoints, pow2Snap, clockOffset, engineNow, measureEngineClock, clockSkew: () => skew,
    WAVEFORMS, FANS, parseNumber, parseSteps, formatSteps, newEffect, newLeg, newChase, newTimeline, newClip, effectDraft,
    effectRecord, chaseRecord, timelineRecord, effectProblem, chaseProblem, timelineProblem, putRecord, usesOf, removeRecord,
    timelineSpan, transportAt, playTimeline, pauseTimeline, resumeTimeline, stopTimeline, formatSeconds, chaseStepMs,
    effectSummary, chaseSummary, timelineSummary, RECORD, PROBLEM,
  };

  if (!root.document) return;

  // Measured at every connection, whether or not the Studio was opened: executor
  // presses in Playback start timelines on the same clock.
  const clockListeners = [];
  if (L.lighting) {
    L.lighting.on((what) => {
      if (what === 'key-accepted') measureEngineClock().then(() => clockListeners.forEach((fn) => fn()));
    });
  }

  // ====================== the Studio workspace ======================

  const DRAFT = 'studio';

  function mount(el) {
    const { h } = L.dom;
    const LX = L.lighting;
    const S = LX.state;
    const ST = L.studio;

    let kind = 'effect';
    // The open editor: { kind, isNew, draft, base, dirty, note: {text, tone}, runOnSave }
    let ed = null;

    const tabs = h('div.chip-row.studio-tabs', { role: 'tablist', 'aria-label': 'Studio' });
    const KINDS = [['effect', 'Effects'], ['chase', 'Chases'], ['timeline', 'Timelines']];
    const tabButtons = KINDS.map(([k, label]) => {
      const b = h('button.chip', { type: 'button', role: 'tab', id: 'studio-tab-' + k, 'aria-selected': 'false' }, label);
      b.addEventListener('click', () => {
        // A clean editor of another kind closes; a draft with changes stays in view.
        if (ed && ed.kind !== k && !ed.dirty) ed = null;
        kind = k;
        renderAll();
      });
      return b;
    });
    tabs.append(...tabButtons);
    tabs.addEventListener('keydown', (ev) => {
      const i = tabButtons.indexOf(root.document.activeElement);
      if (i < 0 || (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight')) return;
      ev.preventDefault();
      const next = tabButtons[(i + (ev.key === 'ArrowRight' ? 1 : tabButtons.length - 1)) % tabButtons.length];
      next.click();
      next.focus();
    });
    const summary = h('p.ws-summary');
    const newBtn = h('button.btn.primary.compact#studio-new', { type: 'button' }, 'New effect');
    const list = h('ul.studio-list#studio-list', { 'aria-label': 'Records' });
    const editor = h('section.panel.studio-editor#studio-editor', { 'aria-label': 'Editor' });
    const transport = h('div.studio-transport#studio-transport');

    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Studio'), summary]),
      h('div.studio-bar', [tabs, newBtn]),
      transport,
      h('div.studio-layout', [h('section.panel.studio-list-panel', { 'aria-label': 'Library' }, [list]), editor]),
    ]);

    newBtn.addEventListener('click', () => {
      const p = LX.viewPatch();
      if (!p) return;
      if (ed && ed.dirty) { setNote({ text: 'Save or revert the open draft first.', tone: 'error' }); return; }
      const n = ((p[LIST_KEY[kind]] || []).length + 1);
      const draft = kind === 'effect' ? ST.newEffect('Effect ' + n) : kind === 'chase' ? ST.newChase('Chase ' + n) : ST.newTimeline('Timeline ' + n);
      openEditor(kind, draft, true);
      markDirty();
      const first = editor.querySelector('input');
      if (first) { first.focus(); first.select(); }
    });

    // `base` is the stored record the draft started from (without its running
    // state): a save refuses to overwrite a record that changed since.
    const fingerprint = (saved) => JSON.stringify(Object.assign({}, saved, { running: undefined }));
    function editorFor(k, saved, note) {
      return { kind: k, isNew: false, draft: draftFromSaved(k, saved), base: fingerprint(saved), dirty: false, note: note || null, runOnSave: false };
    }
    function openEditor(k, draft, isNew) {
      ed = { kind: k, isNew, draft, base: null, dirty: false, note: null, runOnSave: false };
      LX.closeDraft(DRAFT);
      kind = k;
      renderAll();
    }
    function openSaved(k, saved) {
      ed = editorFor(k, saved);
      LX.closeDraft(DRAFT);
      kind = k;
      renderAll();
    }
    function closeEditor() {
      ed = null;
      LX.closeDraft(DRAFT);
      renderAll();
    }
    function markDirty() {
      if (!ed) return;
      if (ed.note && ed.note.tone === 'error') setNote(null);
      if (!ed.dirty) {
        ed.dirty = true;
        LX.openDraft(DRAFT);
        const badge = editor.querySelector('.studio-dirty');
        if (badge) badge.hidden = false;
        renderTransport();
      }
    }
    function setNote(note) {
      if (!ed) return;
      ed.note = note;
      const line = editor.querySelector('.studio-note');
      if (line) {
        L.dom.setText(line, note ? note.text : '');
        line.className = 'message studio-note ' + (note ? note.tone : '');
      }
    }
    function draftFromSaved(k, saved) {
      return k === 'effect' ? ST.effectDraft(saved) : clone(saved);
    }

    async function save() {
      if (!ed) return;
      const k = ed.kind;
      const record = ST.RECORD[k](ed.draft);
      if (ed.isNew) record.running = k !== 'timeline' ? ed.runOnSave : undefined;
      if (k === 'timeline') delete record.running;
      const problem = ST.PROBLEM[k](record);
      if (problem) { setNote({ text: problem, tone: 'error' }); return; }
      const wasNew = ed.isNew;
      const base = ed.base;
      const ok = await LX.changeLighting((patch) => {
        if (!wasNew) {
          const current = M().findById(patch[LIST_KEY[k]], record.id);
          if (!current) throw new Error('This ' + NOUN[k] + ' was deleted meanwhile.');
          if (fingerprint(current) !== base) throw new Error('This ' + NOUN[k] + ' was changed since you opened it. Revert to load the saved version, then make your change again.');
        }
        ST.putRecord(patch, k, record);
      });
      if (!ed) return;
      if (ok) {
        const saved = M().findById(LX.viewPatch()[LIST_KEY[k]], record.id);
        ed = editorFor(k, saved, { text: 'Saved · revision ' + S.snapshot.revision, tone: 'ok', revision: S.snapshot.revision });
        LX.closeDraft(DRAFT);
        renderAll();
      } else {
        // The draft stays as typed; the reason is the desk's or the engine's own text.
        setNote({ text: S.message.text, tone: 'error' });
        renderList();
      }
    }

    function revert() {
      if (!ed) return;
      if (ed.isNew) { closeEditor(); return; }
      const p = LX.viewPatch();
      const saved = p && M().findById(p[LIST_KEY[ed.kind]], ed.draft.id);
      if (!saved) { closeEditor(); return; }
      openSaved(ed.kind, saved);
    }

    function askDelete(host) {
      if (!ed) return;
      const k = ed.kind;
      const id = ed.draft.id;
      const p = LX.viewPatch();
      const uses = p ? ST.usesOf(p, k, id) : [];
      const q = 'Delete “' + ed.draft.name + '”?' + (uses.length ? ' It is also removed from ' + uses.join(', ') + '.' : '');
      LX.ui.confirmInline(host, q, 'Delete', true, async () => {
        const ok = await LX.changeLighting((patch) => ST.removeRecord(patch, k, id));
        if (ok) closeEditor();
        else setNote({ text: S.message.text, tone: 'error' });
      });
    }

    // ---------- list ----------

    function runToggle(item, k) {
      const on = item.running === true;
      const b = h('button.btn.compact.run-btn' + (on ? '.on' : ''), { type: 'button', 'aria-pressed': on ? 'true' : 'false',
        'aria-label': (on ? 'Stop ' : 'Run ') + item.name, dataset: { run: item.id } }, [h('span.runner-led', { 'aria-hidden': 'true' }), on ? 'Running' : 'Run']);
      b.addEventListener('click', () => LX.changeLighting((patch) => {
        const x = M().findById(patch[LIST_KEY[k]], item.id);
        if (!x) throw new Error('That ' + NOUN[k] + ' no longer exists.');
        x.running = !x.running;
      }));
      return b;
    }

    function renderList() {
      const p = LX.viewPatch();
      tabButtons.forEach((b, i) => b.setAttribute('aria-selected', KINDS[i][0] === kind ? 'true' : 'false'));
      L.dom.setText(newBtn, 'New ' + NOUN[kind]);
      newBtn.disabled = !p;
      if (!p) {
        L.dom.setText(summary, '');
        L.dom.replace(list, h('li.empty', 'Connect to the engine to edit effects, chases and timelines.'));
        return;
      }
      const counts = ['effects', 'chases', 'timelines'].map((key) => (p[key] || []).length);
      const tempo = p.tempo && isNum(p.tempo.bpm) ? p.tempo.bpm + ' BPM' : 'no tempo';
      L.dom.setText(summary, counts[0] + ' effects · ' + counts[1] + ' chases · ' + counts[2] + ' timelines · ' + tempo);
      const items = p[LIST_KEY[kind]] || [];
      const focusKey = root.document.activeElement && list.contains(root.document.activeElement) ? focusKeyOf(root.document.activeElement) : null;
      const playing = kind === 'timeline' ? ST.transportAt(p, ST.engineNow()) : null;
      L.dom.replace(list, items.length ? items.map((item) => {
        const selected = ed && ed.kind === kind && M().sameId(ed.draft.id, item.id);
        const meta = kind === 'effect' ? ST.effectSummary(item) : kind === 'chase' ? ST.chaseSummary(item) : ST.timelineSummary(item);
        const open = h('button.studio-item-open', { type: 'button', dataset: { open: item.id }, 'aria-current': selected ? 'true' : null }, [
          h('span.studio-item-name', [kind === 'effect' ? sketch(item.waveform, item.stepValues) : null, item.name]), h('span.studio-item-meta', meta)]);
        open.addEventListener('click', () => {
          if (ed && ed.dirty) {
            if (!M().sameId(ed.draft.id, item.id)) setNote({ text: 'Save or revert the open draft first.', tone: 'error' });
            return;
          }
          const fresh = M().findById((LX.viewPatch() || {})[LIST_KEY[kind]], item.id);
          if (fresh) openSaved(kind, fresh);
        });
        let side = null;
        if (kind !== 'timeline') side = runToggle(item, kind);
        else if (playing && M().sameId(playing.timeline.id, item.id)) side = h('span.badge.' + (playing.paused ? 'warn' : playing.ended ? 'muted' : 'ok'), playing.paused ? 'Held' : playing.ended ? 'Ended' : 'Playing');
        return h('li.studio-item' + (selected ? '.selected' : ''), [open, side]);
      }) : h('li.empty', kind === 'effect' ? 'No effects yet. An effect moves one attribute of its fixtures: intensity, position or colour.'
        : kind === 'chase' ? 'No chases yet. A chase steps through cues in time with the show.'
          : 'No timelines yet. A timeline plays cues at fixed times.'));
      if (focusKey) { const f = list.querySelector(focusKey); if (f) f.focus(); }
    }
    function focusKeyOf(a) {
      if (a.dataset.open) return '[data-open="' + a.dataset.open + '"]';
      if (a.dataset.run) return '[data-run="' + a.dataset.run + '"]';
      return null;
    }

    // A small drawing of a waveform (no text: the select beside it names it).
    const SVG = 'http://www.w3.org/2000/svg';
    function sketch(waveform, steps) {
      const svg = root.document.createElementNS(SVG, 'svg');
      svg.setAttribute('viewBox', '0 0 64 20');
      svg.setAttribute('class', 'wave-sketch');
      svg.setAttribute('aria-hidden', 'true');
      const line = root.document.createElementNS(SVG, 'polyline');
      line.setAttribute('points', ST.wavePoints(waveform, steps).map(([x, y]) => (x * 62 + 1).toFixed(1) + ',' + (18 - y * 16).toFixed(1)).join(' '));
      svg.append(line);
      return svg;
    }

    // ---------- field helpers ----------

    let uid = 0;
    function field(label, input, opts) {
      const o = opts || {};
      if (!input.id) input.id = 'studio-f' + (++uid);
      return h('div.field' + (o.wide ? '.wide' : '') + (o.narrow ? '.narrow' : ''), [h('label.field-label', { for: input.id }, label), o.unit ? h('div.input-unit', [input, h('span.unit', o.unit)]) : input]);
    }
    // A number field bound to obj[key]. With `per`, the field shows the value times
    // `per` (a fraction as a percentage) and stores what is typed divided by it, so
    // 55 % is stored as 0.55 and not as 55 × 0.01.
    function numberInput(obj, key, attrs, per) {
      const k = per || 1;
      const optional = !!(attrs && attrs['data-optional']);
      const shown = obj[key] == null || !isNum(obj[key]) ? '' : String(Math.round(obj[key] * k * 1e6) / 1e6);
      const input = h('input.field-input.mono.compact', Object.assign({ type: 'number', inputmode: 'decimal', value: shown }, attrs || {}));
      input.addEventListener('input', () => {
        const v = parseNumber(input.value);
        if (optional && input.value.trim() === '') delete obj[key];
        else obj[key] = isNum(v) ? v / k : NaN;
        markDirty();
      });
      return input;
    }
    function textInput(obj, key, attrs) {
      const input = h('input.field-input', Object.assign({ type: 'text', value: obj[key] == null ? '' : String(obj[key]), spellcheck: 'false', autocomplete: 'off' }, attrs || {}));
      input.addEventListener('input', () => { obj[key] = input.value; markDirty(); });
      return input;
    }
    function selectInput(obj, key, options, attrs, after) {
      const sel = h('select.field-input.compact', attrs || {}, options.map(([v, label]) => h('option', { value: v, selected: String(obj[key]) === v ? 'selected' : null }, label)));
      sel.value = obj[key] == null ? '' : String(obj[key]);
      sel.addEventListener('change', () => { obj[key] = sel.value; markDirty(); if (after) after(); });
      return sel;
    }
    function moveButtons(arr, i, label, rerender) {
      const up = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Move ' + label + ' earlier', title: 'Earlier', disabled: i === 0 }, '↑');
      const down = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Move ' + label + ' later', title: 'Later', disabled: i === arr.length - 1 }, '↓');
      const del = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Remove ' + label, title: 'Remove' }, '×');
      up.addEventListener('click', () => { [arr[i - 1], arr[i]] = [arr[i], arr[i - 1]]; markDirty(); rerender(); });
      down.addEventListener('click', () => { [arr[i + 1], arr[i]] = [arr[i], arr[i + 1]]; markDirty(); rerender(); });
      del.addEventListener('click', () => { arr.splice(i, 1); markDirty(); rerender(); });
      return [up, down, del];
    }

    // ---------- effect editor ----------

    function attributeChoices(p, fixtureIDs) {
      const ids = new Set();
      for (const id of fixtureIDs) {
        const f = M().findById(p.fixtures, id);
        if (f) for (const c of M().channelIds(f)) ids.add(c);
      }
      if (!ids.size) for (const f of p.fixtures) for (const c of M().channelIds(f)) ids.add(c);
      const out = Array.from(ids).filter((c) => ATTRIBUTE.test(c));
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

    // Fields of one leg; `key` names them ("main", "leg2" …) for their ids.
    function legFields(leg, main, label, key, rerender) {
      const listId = 'studio-attrs';
      const id = (f) => 'studio-' + key + '-' + f;
      const wave = selectInput(leg, 'waveform', WAVEFORMS.map((w) => [w, WAVE_LABEL[w]]), { id: id('waveform') }, rerender);
      const attr = textInput(leg, 'attribute', { list: listId, maxlength: '32', class: 'field-input compact mono', id: id('attribute') });
      const pick = h('div.wave-pick', [wave, sketch(leg.waveform, leg.stepValues)]);
      const cells = [
        h('div.field.wave-field', [h('label.field-label', { for: id('waveform') }, 'Waveform'), pick]),
        field('Attribute', attr),
        field('Depth', numberInput(leg, 'depth', { min: '0', max: '100', step: '1', id: id('depth') }), { unit: '%' }),
        field('Spread', numberInput(leg, 'phaseSpread', { min: '0', max: '1440', step: '15', id: id('spread') }), { unit: '°' }),
        field('Offset', numberInput(leg, 'phaseDeg', { min: '0', max: '360', step: '15', id: id('offset') }), { unit: '°' }),
        field('Fan', selectInput(leg, 'fanMode', FANS.map((f) => [f, FAN_LABEL[f]]), { id: id('fan') })),
      ];
      if (!main) cells.push(field('× cycle', numberInput(leg, 'beatsMul', { min: '0.0625', max: '16', step: '0.25', id: id('multiplier'), title: 'This leg’s cycle as a multiple of the effect’s cycle' })));
      if (leg.waveform === 'step') {
        const steps = h('input.field-input.compact.mono', { id: id('steps'), type: 'text', value: ST.formatSteps(leg.stepValues), placeholder: '0 255 128', spellcheck: 'false', autocomplete: 'off' });
        steps.addEventListener('input', () => {
          leg.stepValues = ST.parseSteps(steps.value);
          markDirty();
          pick.lastChild.replaceWith(sketch(leg.waveform, leg.stepValues));
        });
        cells.push(field('Step values (0–255)', steps, { wide: true }));
      }
      return h('div.form-grid.studio-leg-grid', { role: 'group', 'aria-label': label }, cells);
    }

    function effectEditor(p, body) {
      const e = ed.draft;
      const rerender = () => renderEditor();
      const name = textInput(e, 'name', { maxlength: '80', id: 'studio-name' });
      const tempo = p.tempo && isNum(p.tempo.bpm) ? p.tempo.bpm : 0;
      const timingHint = h('p.hint');
      const timingText = () => {
        const snapped = e.beats > 0 && isNum(e.rateScale) && e.rateScale > 0 ? ST.pow2Snap(e.rateScale) : null;
        if (!(e.beats > 0)) return 'Free timing at the rate. Set beats per cycle to lock it to the show tempo.';
        return (tempo ? 'Beat timing: one cycle every ' + e.beats + (e.beats === 1 ? ' beat' : ' beats') + ' at ' + tempo + ' BPM (' + ST.formatSeconds((60000 / tempo) * e.beats) + '). Without a tempo it runs at the rate.'
          : 'No show tempo is set, so it runs at the rate until one is set in Mix.')
          + (snapped != null && snapped !== e.rateScale ? ' On the beat the speed trim snaps to ×' + snapped + '.' : '');
      };
      L.dom.setText(timingHint, timingText());
      const legs = e.oscillators;
      const legBox = h('div.studio-legs', legs.map((leg, i) => h('div.studio-leg', [
        h('div.studio-leg-head', [h('span.mini-title', 'Leg ' + (i + 2)), h('button.btn.ghost.compact', { type: 'button', 'aria-label': 'Remove leg ' + (i + 2), onclick: () => { legs.splice(i, 1); markDirty(); rerender(); } }, 'Remove')]),
        legFields(leg, false, 'Leg ' + (i + 2), 'leg' + (i + 2), rerender)])));
      const addLeg = h('button.btn.compact#studio-add-leg', { type: 'button', disabled: legs.length >= 3 }, 'Add leg');
      addLeg.addEventListener('click', () => { legs.push(ST.newLeg()); markDirty(); rerender(); });

      // Fixtures in fan order.
      const fixList = h('ol.studio-order', { 'aria-label': 'Fixtures in fan order' }, e.fixtureIDs.map((id, i) => {
        const f = M().findById(p.fixtures, id);
        const label = f ? f.name : 'Missing fixture';
        return h('li.studio-order-item' + (f ? '' : '.missing'), [h('span.studio-order-no.mono', String(i + 1)), h('span.studio-order-name', label),
          f ? h('span.muted.mono', f.universe + '.' + String(f.address).padStart(3, '0')) : null, h('span.studio-order-tools', moveButtons(e.fixtureIDs, i, label, rerender))]);
      }));
      const inEffect = new Set(e.fixtureIDs.map((x) => x.toLowerCase()));
      const addFix = h('select.field-input.compact#studio-add-fixture', { 'aria-label': 'Add a fixture' }, [h('option', { value: '' }, 'Add fixture…'),
        ...p.fixtures.filter((f) => !inEffect.has(f.id.toLowerCase())).map((f) => h('option', { value: f.id }, f.name))]);
      addFix.addEventListener('change', () => { if (addFix.value) { e.fixtureIDs.push(addFix.value); markDirty(); rerender(); focusAfter('#studio-add-fixture'); } });
      const addGroup = h('select.field-input.compact#studio-add-group', { 'aria-label': 'Add a group' }, [h('option', { value: '' }, 'Add group…'),
        ...(p.groups || []).map((g) => h('option', { value: g.id }, g.name + ' (' + g.fixtureIDs.length + ')'))]);
      addGroup.addEventListener('change', () => {
        const g = M().findById(p.groups, addGroup.value);
        if (!g) return;
        for (const id of g.fixtureIDs) if (M().findById(p.fixtures, id) && !e.fixtureIDs.some((x) => M().sameId(x, id))) e.fixtureIDs.push(id);
        markDirty(); rerender(); focusAfter('#studio-add-group');
      });
      const reverse = h('button.btn.compact', { type: 'button', disabled: e.fixtureIDs.length < 2 }, 'Reverse order');
      reverse.addEventListener('click', () => { e.fixtureIDs.reverse(); markDirty(); rerender(); });
      const clear = h('button.btn.ghost.compact', { type: 'button', disabled: !e.fixtureIDs.length }, 'Clear');
      clear.addEventListener('click', () => { e.fixtureIDs.splice(0); markDirty(); rerender(); });
      const idle = untouched(p, e);
      const warn = idle.length ? h('p.hint.warn', idle.length + (idle.length === 1 ? ' fixture has' : ' fixtures have') + ' no “' + e.attribute + '” channel and will not move: ' + idle.map((f) => f.name).join(', ') + '.') : null;

      // The timing line below follows beats and speed trim once a value is entered.
      const beatsInput = numberInput(e, 'beats', { id: 'studio-beats', min: '0', max: '64', step: '0.25', title: '0 = free timing' });
      beatsInput.addEventListener('input', () => L.dom.setText(timingHint, timingText()));
      const rateScale = numberInput(e, 'rateScale', { id: 'studio-speed-trim', min: '0.1', max: '4', step: '0.05', placeholder: '1', 'data-optional': '1' });
      rateScale.addEventListener('input', () => L.dom.setText(timingHint, timingText()));
      const depthScale = numberInput(e, 'depthScale', { id: 'studio-size-trim', min: '0', max: '100', step: '1', placeholder: '100', 'data-optional': '1' }, 100);

      L.dom.replace(body, [
        h('datalist#studio-attrs', attributeChoices(p, e.fixtureIDs).map((a) => h('option', { value: a }))),
        h('div.form-grid.studio-main-grid', [field('Name', name, { wide: true }),
          field('Rate', numberInput(e, 'rateHz', { id: 'studio-rate', min: '0.01', max: '30', step: '0.05' }), { unit: 'Hz' }),
          field('Beats per cycle', beatsInput, { unit: 'beats' }),
          field('Speed trim', rateScale, { unit: '×' }), field('Size trim', depthScale, { unit: '%' })]),
        timingHint,
        h('h4.mini-title', 'Main leg'),
        legFields(e, true, 'Main leg', 'main', rerender),
        legBox,
        h('div.row', [addLeg, h('span.hint', 'Up to 3 extra legs ride on the same effect, each with its own attribute and speed.')]),
        h('h4.mini-title', 'Fixtures · ' + e.fixtureIDs.length + ' in fan order'),
        e.fixtureIDs.length ? fixList : h('p.empty', 'No fixtures yet: add fixtures or a group.'),
        warn,
        h('div.row.wrap', [addFix, addGroup, reverse, clear]),
      ]);
    }

    // ---------- chase editor ----------

    function chaseEditor(p, body) {
      const c = ed.draft;
      const rerender = () => renderEditor();
      const tempo = p.tempo && isNum(p.tempo.bpm) ? p.tempo.bpm : 0;
      const stepMs = isNum(c.beatsPerStep) ? ST.chaseStepMs(c.beatsPerStep, tempo) : NaN;
      const fade = h('input.field-input.mono.compact#studio-fade', { type: 'number', min: '0', max: '60', step: '0.05', value: msToSeconds(c.fadeMs), inputmode: 'decimal' });
      fade.addEventListener('input', () => { c.fadeMs = secondsToMs(fade.value); markDirty(); });
      const steps = h('ol.studio-order', { 'aria-label': 'Steps in order' }, c.cueIDs.map((id, i) => {
        const cue = M().findById(p.cues, id);
        const label = cue ? (typeof cue.cueNumber === 'number' ? cue.cueNumber + ' · ' : '') + cue.name : 'Missing cue';
        return h('li.studio-order-item' + (cue ? '' : '.missing'), [h('span.studio-order-no.mono', String(i + 1)), h('span.studio-order-name', label),
          h('span.studio-order-tools', moveButtons(c.cueIDs, i, 'step ' + (i + 1), rerender))]);
      }));
      const addStep = h('select.field-input.compact#studio-add-step', { 'aria-label': 'Add a cue as the next step' }, [h('option', { value: '' }, 'Add cue as step…'),
        ...M().cueOrder(p.cues).map(({ cue }) => h('option', { value: cue.id }, (typeof cue.cueNumber === 'number' ? cue.cueNumber + ' · ' : '') + cue.name))]);
      addStep.addEventListener('change', () => { if (addStep.value) { c.cueIDs.push(addStep.value); markDirty(); rerender(); focusAfter('#studio-add-step'); } });
      L.dom.replace(body, [
        h('div.form-grid.studio-main-grid', [
          field('Name', textInput(c, 'name', { maxlength: '80', id: 'studio-name' }), { wide: true }),
          field('Beats per step', numberInput(c, 'beatsPerStep', { id: 'studio-beats-per-step', min: '0.05', max: '64', step: '0.25' }), { unit: 'beats' }),
          field('Direction', selectInput(c, 'direction', [['1', 'Forward'], ['-1', 'Backward']], { id: 'studio-direction' }, () => { c.direction = Number(c.direction); })),
          field('Crossfade', fade, { unit: 's' })]),
        h('p.hint', isNum(stepMs) ? 'Each step lasts ' + ST.formatSeconds(Math.round(stepMs)) + (tempo ? ' at the show tempo of ' + tempo + ' BPM.' : ' (no show tempo: chases count at 120 BPM).') : ''),
        h('h4.mini-title', 'Steps · ' + c.cueIDs.length),
        c.cueIDs.length ? steps : h('p.empty', 'No steps yet. Each step shows one cue’s looks; a cue may appear more than once.'),
        h('div.row.wrap', [addStep]),
      ]);
    }

    // ---------- timeline editor ----------

    function timelineEditor(p, body) {
      const t = ed.draft;
      const rerender = () => renderEditor();
      const loop = h('input#studio-loop', { type: 'checkbox', checked: t.loop === true });
      loop.addEventListener('change', () => { t.loop = loop.checked; markDirty(); });
      const cueOptions = M().cueOrder(p.cues).map(({ cue }) => [cue.id, (typeof cue.cueNumber === 'number' ? cue.cueNumber + ' · ' : '') + cue.name]);
      const fxOptions = [['', 'None']].concat((p.effects || []).map((e) => [e.id, e.name]));
      const order = t.clips.map((c, i) => ({ c, i })).sort((a, b) => a.c.atMs - b.c.atMs || a.i - b.i);
      const rows = order.map(({ c }, n) => {
        const secs = (key, attrs) => {
          const input = h('input.field-input.mono.compact', Object.assign({ type: 'number', step: '0.1', min: '0', inputmode: 'decimal', value: msToSeconds(c[key]),
            'aria-label': { atMs: 'Start', durationMs: 'Length', fadeMs: 'Fade' }[key] + ' of clip ' + (n + 1) + ' in seconds' }, attrs || {}));
          input.addEventListener('input', () => { c[key] = secondsToMs(input.value); markDirty(); });
          input.addEventListener('change', () => { if (key === 'atMs' || key === 'durationMs') drawLane(); });
          return h('td', input);
        };
        const cueSel = selectInput(c, 'cueID', (M().findById(p.cues, c.cueID) ? [] : [[c.cueID || '', c.cueID ? 'Missing cue' : 'Choose a cue…']]).concat(cueOptions), { 'aria-label': 'Cue of clip ' + (n + 1) }, drawLane);
        const fxSel = selectInput(c, 'effectID', (c.effectID && !M().findById(p.effects, c.effectID) ? [[c.effectID, 'Missing effect']] : []).concat(fxOptions), { 'aria-label': 'Effect during clip ' + (n + 1) });
        const del = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Remove clip ' + (n + 1), title: 'Remove clip' }, '×');
        del.addEventListener('click', () => { t.clips.splice(t.clips.indexOf(c), 1); markDirty(); rerender(); });
        return h('tr', [h('td.num.mono', String(n + 1)), h('td', cueSel), secs('atMs', { max: '86400' }), secs('durationMs', { min: '0.001', max: '86400' }), secs('fadeMs', { max: '86400' }), h('td', fxSel), h('td', del)]);
      });
      const table = h('table.table.studio-clips', [h('caption.sr-only', 'Clips'),
        h('thead', h('tr', [h('th.num', { scope: 'col' }, '#'), h('th', { scope: 'col' }, 'Cue'), h('th', { scope: 'col' }, 'Start (s)'), h('th', { scope: 'col' }, 'Length (s)'),
          h('th', { scope: 'col' }, 'Fade (s)'), h('th', { scope: 'col' }, 'Effect'), h('th', { scope: 'col' }, h('span.sr-only', 'Remove'))])),
        h('tbody', rows)]);
      const addClip = h('button.btn.compact#studio-add-clip', { type: 'button', disabled: !cueOptions.length }, 'Add clip');
      addClip.addEventListener('click', () => {
        const last = order.length ? order[order.length - 1].c : null;
        const next = cueOptions.find(([id]) => !last || !M().sameId(id, last.cueID)) || cueOptions[0];
        t.clips.push(ST.newClip(t, next[0]));
        markDirty(); rerender(); focusAfter('#studio-add-clip');
      });
      const lane = h('div.studio-lane', { 'aria-hidden': 'true' });
      const ruler = h('div.studio-ruler', { 'aria-hidden': 'true' });
      function drawLane() {
        const span = ST.timelineSpan(t);
        L.dom.replace(ruler, span ? [0, 0.25, 0.5, 0.75, 1].map((f) => {
          const mark = h('span.studio-tick', ST.formatSeconds(Math.round((span * f) / 100) * 100));
          mark.style.left = (f * 100) + '%';
          return mark;
        }) : []);
        L.dom.replace(lane, t.clips.filter((c) => isNum(c.atMs) && isNum(c.durationMs)).map((c) => {
          const cue = M().findById(p.cues, c.cueID);
          const block = h('span.studio-clip' + (c.effectID ? '.has-fx' : ''), { title: (cue ? cue.name : 'Missing cue') + ' · ' + ST.formatSeconds(c.atMs) }, cue ? cue.name : '?');
          block.style.left = span ? ((c.atMs / span) * 100).toFixed(3) + '%' : '0';
          block.style.width = span ? Math.max(0.5, (c.durationMs / span) * 100).toFixed(3) + '%' : '0';
          if (c.fadeMs && c.durationMs) block.style.setProperty('--fade', ((c.fadeMs / c.durationMs) * 100).toFixed(2) + '%');
          return block;
        }).concat([h('span.studio-playhead#studio-playhead', { hidden: true })]));
        drawPlayhead();
      }
      L.dom.replace(body, [
        h('div.form-grid.studio-main-grid', [field('Name', textInput(t, 'name', { maxlength: '80', id: 'studio-name' }), { wide: true }),
          h('label.check', [loop, ' Loop: start again after the last clip'])]),
        h('h4.mini-title', 'Clips · ' + t.clips.length + ' · ' + ST.formatSeconds(ST.timelineSpan(t))),
        h('div.studio-lane-wrap', [lane, ruler]),
        t.clips.length ? h('div.table-scroll', table) : h('p.empty', 'No clips yet. Each clip starts a cue at its time; the fade runs from the previous clip’s cue.'),
        h('div.row.wrap', [addClip, h('span.hint', 'A clip stays on until the next one starts. An effect runs on the clip’s cue fixtures while it plays.')]),
      ]);
      drawLane();
    }

    // The playhead of the open timeline, from the saved transport.
    function drawPlayhead() {
      const head = editor.querySelector('#studio-playhead');
      if (!head || !ed || ed.kind !== 'timeline') return;
      const p = LX.viewPatch();
      const at = p ? ST.transportAt(p, ST.engineNow()) : null;
      const on = at && M().sameId(at.timeline.id, ed.draft.id) && !ed.dirty && at.span > 0;
      head.hidden = !on;
      if (on) head.style.left = ((at.position / at.span) * 100).toFixed(3) + '%';
    }

    // ---------- transport (timelines tab) ----------

    function renderTransport() {
      const p = LX.viewPatch();
      transport.hidden = kind !== 'timeline' || !p;
      if (transport.hidden) return;
      const at = ST.transportAt(p, ST.engineNow());
      const target = ed && ed.kind === 'timeline' && !ed.isNew ? ed.draft : null;
      const label = at ? at.timeline.name : target ? target.name : 'No timeline';
      const state = at ? (at.paused ? 'Held' : at.ended ? 'Ended' : 'Playing') : 'Stopped';
      const play = h('button.btn.compact.go-lite#studio-play', { type: 'button', disabled: !target || (ed && ed.dirty) }, 'Play from start');
      const pause = h('button.btn.compact#studio-pause', { type: 'button', disabled: !at || at.paused || at.ended }, 'Hold');
      const resume = h('button.btn.compact#studio-resume', { type: 'button', disabled: !at || !at.paused }, 'Continue');
      const stop = h('button.btn.compact.danger#studio-stop', { type: 'button', disabled: !at }, 'Stop');
      if (target) play.title = 'Play “' + target.name + '” from its start';
      if (ed && ed.dirty) play.title = 'Save the timeline before playing it';
      const id = target && target.id;
      play.addEventListener('click', () => LX.changeLighting((patch) => ST.playTimeline(patch, id, ST.engineNow())));
      pause.addEventListener('click', () => LX.changeLighting((patch) => ST.pauseTimeline(patch, ST.engineNow())));
      resume.addEventListener('click', () => LX.changeLighting((patch) => ST.resumeTimeline(patch, ST.engineNow())));
      stop.addEventListener('click', () => LX.changeLighting((patch) => ST.stopTimeline(patch)));
      const pos = h('span.studio-pos.mono#studio-position', at ? ST.formatSeconds(Math.floor(at.position / 100) * 100) + ' / ' + ST.formatSeconds(at.span) : '—');
      const cue = at && at.clip ? M().findById(p.cues, at.clip.cueID) : null;
      const focus = root.document.activeElement && transport.contains(root.document.activeElement) ? root.document.activeElement.id : null;
      L.dom.replace(transport, [
        h('span.studio-transport-label', [h('span.sub-title', 'Transport'), h('span.studio-transport-name', label)]),
        h('span.badge.' + (at ? (at.paused ? 'warn' : at.ended ? 'muted' : 'ok') : 'muted') + '#studio-transport-state', state),
        pos, h('span.studio-transport-cue', cue ? 'Cue: ' + cue.name : ''),
        h('span.studio-transport-buttons', [play, pause, resume, stop]),
        ST.clockSkew() ? h('p.hint.warn.studio-skew#studio-skew', 'The engine’s clock is ' + ST.formatSeconds(Math.round(Math.abs(ST.clockSkew()) / 1000) * 1000) + (ST.clockSkew() > 0 ? ' ahead of' : ' behind') + ' this device; transport times follow the engine.') : null,
      ]);
      if (focus) { const f = transport.querySelector('#' + focus); if (f && !f.disabled) f.focus(); }
    }

    // ---------- editor frame ----------

    function renderEditor() {
      const p = LX.viewPatch();
      if (!ed || !p) {
        L.dom.replace(editor, [h('h3.sub-title', 'Editor'), h('p.empty', p ? 'Choose a ' + NOUN[kind] + ' on the left, or make a new one.' : 'Connect to the engine first.')]);
        return;
      }
      const focusId = root.document.activeElement && editor.contains(root.document.activeElement) ? root.document.activeElement.id : null;
      const body = h('div.studio-body');
      if (ed.kind === 'effect') effectEditor(p, body);
      else if (ed.kind === 'chase') chaseEditor(p, body);
      else timelineEditor(p, body);
      const saveBtn = h('button.btn.primary#studio-save', { type: 'submit' }, ed.isNew ? 'Create ' + NOUN[ed.kind] : 'Save ' + NOUN[ed.kind]);
      const revertBtn = h('button.btn#studio-revert', { type: 'button' }, ed.isNew ? 'Discard' : 'Revert');
      const deleteBtn = ed.isNew ? null : h('button.btn.danger.ghost#studio-delete', { type: 'button' }, 'Delete');
      const host = h('div.action-host', h('div.row.wrap', [saveBtn, revertBtn, deleteBtn]));
      revertBtn.addEventListener('click', revert);
      if (deleteBtn) deleteBtn.addEventListener('click', () => askDelete(host));
      let runBox = null;
      if (ed.isNew && ed.kind !== 'timeline') {
        const cb = h('input#studio-run-on-save', { type: 'checkbox', checked: ed.runOnSave });
        cb.addEventListener('change', () => { ed.runOnSave = cb.checked; });
        runBox = h('label.check', [cb, ' Run it once saved']);
      }
      const note = h('p.message.studio-note', { role: 'status', 'aria-live': 'polite' });
      const form = h('form.studio-form', { novalidate: true, 'aria-label': (ed.isNew ? 'New ' : 'Edit ') + NOUN[ed.kind] }, [
        h('div.studio-editor-head', [h('h3.sub-title', (ed.isNew ? 'New ' : 'Edit ') + NOUN[ed.kind]), h('span.badge.warn.studio-dirty', { hidden: !ed.dirty }, 'Unsaved draft')]),
        body, runBox, host, note]);
      form.addEventListener('submit', (ev) => { ev.preventDefault(); save(); });
      form.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && !ed.dirty) closeEditor(); });
      L.dom.replace(editor, form);
      setNote(ed.note);
      if (focusId) { const f = editor.querySelector('#' + focusId); if (f) f.focus(); }
    }
    function focusAfter(sel) {
      const f = editor.querySelector(sel);
      if (f) f.focus();
    }

    function renderAll() {
      renderList();
      renderTransport();
      renderEditor();
    }

    // A newer saved show refreshes an editor without changes; a draft with changes is
    // never touched here (polling locks the desk instead).
    // A newer saved show replaces an editor without changes (so a later change
    // starts from what is saved now); a draft with changes is never touched here:
    // polling locks the desk instead.
    function onState() {
      const p = LX.viewPatch();
      if (ed && ed.note && ed.note.revision != null && S.snapshot && ed.note.revision !== S.snapshot.revision) setNote(null);
      let refresh = !editor.contains(root.document.activeElement);
      if (ed && !ed.dirty && !ed.isNew && p) {
        const saved = M().findById(p[LIST_KEY[ed.kind]], ed.draft.id);
        if (!saved) { ed = null; refresh = true; }
        else if (fingerprint(saved) !== ed.base) { ed = editorFor(ed.kind, saved, ed.note); refresh = true; }
      }
      renderList();
      renderTransport();
      if (refresh) renderEditor();
    }

    LX.on((what) => {
      if (what === 'key-accepted') {
        // A reconnect discards the draft along with the old state.
        if (ed) {
          const p = LX.viewPatch();
          const saved = !ed.isNew && p && M().findById(p[LIST_KEY[ed.kind]], ed.draft.id);
          ed = saved ? editorFor(ed.kind, saved) : null;
        }
        renderAll();
        return;
      }
      if (what === 'state' || what === 'polled' || what === 'saved') { onState(); return; }
      if (what === 'connection') {
        // Leaving the connected state locks the draft: say why beside it.
        if (ed && ed.dirty && !LX.connected()) setNote({ text: S.message.text, tone: 'error' });
        renderTransport();
      }
    });
    root.setInterval(() => {
      if (root.document.hidden || el.closest('[hidden]')) return;
      if (kind === 'timeline') {
        drawPlayhead();
        const pos = transport.querySelector('#studio-position');
        const p = LX.viewPatch();
        const at = p && ST.transportAt(p, ST.engineNow());
        if (pos && at) L.dom.setText(pos, ST.formatSeconds(Math.floor(at.position / 100) * 100) + ' / ' + ST.formatSeconds(at.span));
      }
    }, 200);
    clockListeners.push(renderTransport);
    renderAll();
    return { show: renderAll };
  }

  (L.deskPanels = L.deskPanels || {})['desk-studio'] = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
