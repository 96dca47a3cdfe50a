// Loaded after playback-studio.js.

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
