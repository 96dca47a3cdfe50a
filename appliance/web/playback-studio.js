// Studio: the effect, chase and timeline editors. An editor works on a draft of
// one record; saving writes the whole show through `changeLighting` under the
// revision check, so a record is stored complete or not at all. While a draft has
// changes it is registered with the lighting state, and polling locks the desk
// instead of replacing the show under it when another client saves.
//
// This file holds the records and their rules (`Lumivar.studio`, no page
// needed) and the workspace shell. The parts of the workspace register in
// `Lumivar.studioUI` from their own files, loaded after this one:
// studio-parts.js (form fields, the library list, the transport), one
// studio-*-editor.js per kind, and studio-editor-frame.js. The parts share one
// small context object that the shell makes when it mounts; see `mount` at the end.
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
