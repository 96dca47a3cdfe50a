// Studio workspace parts: the form fields the editors build on, the library
// list and the timelines transport. Loaded after playback-studio.js.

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
