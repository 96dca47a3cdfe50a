// The programmer: fixture selection, intensity, colour swatches, position and
// per-channel levels, presets, recording cues, and solo / highlight / park on the
// selection.
//
// The file holds, in load order: the show edits and the shared selection
// (`Lumivar.programmer`, no page needed), one section per panel of the workspace
// (`Lumivar.programmerUI`), and the workspace shell that mounts them. Every panel
// mounts with the same small context, { LX, ids, render }: the lighting
// connection, the selected fixture ids of the shown show, and a full redraw.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  const SWATCHES = [
    { name: 'Red', rgb: [255, 0, 0], white: 0 },
    { name: 'Amber', rgb: [255, 96, 0], white: 0 },
    { name: 'Yellow', rgb: [255, 160, 0], white: 0 },
    { name: 'Green', rgb: [0, 255, 0], white: 0 },
    { name: 'Tavo Teal', rgb: [0, 255, 251], white: 0 },
    { name: 'Cyan', rgb: [0, 255, 255], white: 0 },
    { name: 'Blue', rgb: [0, 0, 255], white: 0 },
    { name: 'Tavo Indigo', rgb: [43, 0, 255], white: 0 },
    { name: 'Tavo Magenta', rgb: [255, 0, 246], white: 0 },
    { name: 'Cage Pink', rgb: [255, 0, 64], white: 0 },
    { name: 'White', rgb: [0, 0, 0], white: 255 },
    { name: 'RGB White', rgb: [255, 255, 255], white: 0 },
  ];

  // Only fixtures with red, green and blue change. With a white channel the swatch
  // is taken as it is; without one, white is folded into the colour channels.
  function deskSetColor(patch, fixtureIds, swatch) {
    const want = new Set(fixtureIds.map((x) => String(x).toLowerCase()));
    let changed = 0;
    for (const f of patch.fixtures || []) {
      if (!want.has(f.id.toLowerCase()) || !M().hasRGB(f)) continue;
      const w = M().channelIndex(f, 'white');
      ['red', 'green', 'blue'].forEach((c, i) => {
        f.values[M().channelIndex(f, c)] = w >= 0 ? swatch.rgb[i] : Math.max(swatch.rgb[i], swatch.white);
      });
      if (w >= 0) f.values[w] = swatch.white;
      changed++;
    }
    return changed;
  }

  // Sets one channel on the selected fixtures that have it; returns how many changed.
  function setChannel(patch, fixtureIds, channel, value) {
    const want = new Set(fixtureIds.map((x) => String(x).toLowerCase()));
    let n = 0;
    for (const f of patch.fixtures || []) {
      if (!want.has(f.id.toLowerCase())) continue;
      const i = M().channelIndex(f, channel);
      if (i < 0) continue;
      f.values[i] = value;
      n++;
    }
    return n;
  }
  function setIntensity(patch, fixtureIds, value) {
    const want = new Set(fixtureIds.map((x) => String(x).toLowerCase()));
    let n = 0;
    for (const f of patch.fixtures || []) {
      if (!want.has(f.id.toLowerCase())) continue;
      const i = M().intensityIndex(f);
      if (i < 0) continue;
      f.values[i] = value;
      n++;
    }
    return n;
  }

  // A cue holding the current levels of the given fixtures, numbered after the
  // highest whole cue number below 100.
  function recordCue(patch, fixtureIds, name) {
    const want = new Set(fixtureIds.map((x) => String(x).toLowerCase()));
    const fixtures = (patch.fixtures || []).filter((f) => want.has(f.id.toLowerCase()));
    if (!fixtures.length) throw new Error('Select the fixtures to record first.');
    const label = String(name || '').trim();
    const numbers = (patch.cues || []).map((c) => c.cueNumber).filter((n) => typeof n === 'number' && n < 100);
    const next = Math.floor(numbers.length ? Math.max(...numbers) : 0) + 1;
    const cue = {
      id: M().newIdentifier(),
      name: label || 'Cue ' + next,
      cueNumber: next,
      looks: fixtures.map((f) => ({ fixtureID: f.id, profile: JSON.parse(JSON.stringify(f.profile)), values: f.values.slice() })),
    };
    patch.cues = (patch.cues || []).concat([cue]);
    return cue;
  }

  // Solo or highlight membership of the selection: adds all when any is missing,
  // else removes them.
  function toggleIsolation(patch, listName, fixtureIds) {
    const iso = patch.isolation || { solos: [], highlights: [] };
    const list = iso[listName] || [];
    const has = (id) => list.some((x) => M().sameId(x, id));
    if (fixtureIds.every(has)) iso[listName] = list.filter((x) => !fixtureIds.some((id) => M().sameId(x, id)));
    else iso[listName] = list.concat(fixtureIds.filter((id) => !has(id)));
    patch.isolation = { solos: iso.solos || [], highlights: iso.highlights || [] };
    if (!patch.isolation.solos.length && !patch.isolation.highlights.length) delete patch.isolation;
  }

  // Parks hold a fixture at its current levels; parking parked fixtures releases them.
  function toggleParks(patch, fixtureIds) {
    const parks = patch.parks || [];
    const has = (id) => parks.some((p) => M().sameId(p.fixtureID, id));
    if (fixtureIds.every(has)) {
      patch.parks = parks.filter((p) => !fixtureIds.some((id) => M().sameId(p.fixtureID, id)));
    } else {
      const add = (patch.fixtures || []).filter((f) => fixtureIds.some((id) => M().sameId(f.id, id)) && !has(f.id))
        .map((f) => ({ fixtureID: f.id, profile: JSON.parse(JSON.stringify(f.profile)), values: f.values.slice() }));
      patch.parks = parks.concat(add);
    }
    if (!patch.parks.length) delete patch.parks;
  }

  // ---------- presets ----------
  // Which channel identities each kind of preset may hold; the show refuses any other.
  const PRESET_KINDS = [
    { kind: 'dimmer', label: 'Dimmer', channels: ['dimmer'] },
    { kind: 'color', label: 'Colour', channels: ['red', 'green', 'blue', 'white', 'amber', 'uv', 'colorWheel'] },
    { kind: 'position', label: 'Position', channels: ['pan', 'panFine', 'tilt', 'tiltFine'] },
  ];
  const presetKind = (kind) => PRESET_KINDS.find((k) => k.kind === kind) || null;
  const FINE_OF = { panFine: 'pan', tiltFine: 'tilt' };

  // Sets every preset channel a selected fixture has; fine channels move only with
  // their coarse channel, and a coarse channel set without its fine channel clears
  // the fine one so the head lands exactly where the preset says (as cues do).
  // Returns how many fixtures took the preset; the others are left alone.
  function applyPreset(patch, fixtureIds, preset) {
    const want = new Set(fixtureIds.map((x) => String(x).toLowerCase()));
    const values = (preset && preset.values) || {};
    let n = 0;
    for (const f of patch.fixtures || []) {
      if (!want.has(f.id.toLowerCase())) continue;
      let took = false;
      for (const [ch, v] of Object.entries(values)) {
        const i = M().channelIndex(f, ch);
        if (i < 0 || (FINE_OF[ch] && !M().hasChannel(f, FINE_OF[ch]))) continue;
        f.values[i] = v;
        took = true;
      }
      if (!took) continue;
      for (const [fine, coarse] of Object.entries(FINE_OF)) {
        const i = M().channelIndex(f, fine);
        if (i >= 0 && coarse in values && !(fine in values) && M().hasChannel(f, coarse)) f.values[i] = 0;
      }
      n++;
    }
    return n;
  }

  // The values a preset of `kind` takes from one fixture: its current levels on the
  // kind's channels, fine channels only together with their coarse channel.
  function presetValuesFrom(fixture, kind) {
    const k = presetKind(kind);
    if (!k) throw new Error('Choose dimmer, colour or position for the preset.');
    const values = {};
    for (const ch of k.channels) {
      const i = M().channelIndex(fixture, ch);
      if (i < 0 || (FINE_OF[ch] && !M().hasChannel(fixture, FINE_OF[ch]))) continue;
      values[ch] = fixture.values[i];
    }
    if (!Object.keys(values).length) throw new Error(fixture.name + ' has no ' + k.label.toLowerCase() + ' channels to record.');
    return values;
  }

  // The preset of this kind whose name matches, ignoring case and outer spaces.
  function findPreset(patch, kind, name) {
    const n = String(name || '').trim().toLowerCase();
    return (patch.presets || []).find((p) => p.kind === kind && String(p.name).trim().toLowerCase() === n) || null;
  }

  // Records a preset from the first selected fixture: a new one, or new values for
  // the preset of the same kind and name. Returns the stored preset.
  function recordPreset(patch, fixtureIds, kind, name) {
    const want = new Set(fixtureIds.map((x) => String(x).toLowerCase()));
    const source = (patch.fixtures || []).find((f) => want.has(f.id.toLowerCase()));
    if (!source) throw new Error('Select the fixture to record the preset from.');
    const label = String(name || '').trim();
    if (!label) throw new Error('Name the preset first.');
    const values = presetValuesFrom(source, kind);
    const existing = findPreset(patch, kind, label);
    if (existing) {
      existing.values = values;
      return existing;
    }
    const preset = { id: M().newIdentifier(), name: label, kind, values };
    patch.presets = (patch.presets || []).concat([preset]);
    return preset;
  }

  function deletePreset(patch, id) {
    const before = (patch.presets || []).length;
    patch.presets = (patch.presets || []).filter((p) => !M().sameId(p.id, id));
    if (patch.presets.length === before) throw new Error('That preset is no longer in the show.');
  }

  // What a colour preset looks like on a chip: the emitters mixed and brought to
  // full brightness, since a colour preset holds a colour, not a level. Null when it
  // holds no emitter level (a colour wheel slot only).
  function presetChipColour(preset) {
    const v = preset.values || {};
    const emitters = ['red', 'green', 'blue', 'white', 'amber', 'uv'];
    if (!emitters.some((c) => typeof v[c] === 'number')) return null;
    const w = (v.white || 0) * 0.85;
    const a = v.amber || 0;
    const uv = (v.uv || 0) * 0.45;
    const mix = [(v.red || 0) + w + a + uv, (v.green || 0) + w + a * 0.55, (v.blue || 0) + w + uv * 1.6];
    const top = Math.max(...mix);
    const scale = top > 0 ? 255 / top : 0;
    return 'rgb(' + mix.map((x) => Math.round(x * scale)).join(', ') + ')';
  }

  // ---------- changes since the last record ----------
  // Fixtures whose levels this desk's programmer changed since the last record or
  // Clear. Recording or updating a cue takes all of them, selected or not.
  const changed = new Map();
  const changeListeners = [];
  function noteChanged(ids) {
    for (const id of ids) changed.set(String(id).toLowerCase(), id);
    for (const fn of changeListeners) fn();
  }
  function clearChanged() {
    changed.clear();
    for (const fn of changeListeners) fn();
  }
  function changedIds(patch) {
    return ((patch && patch.fixtures) || []).filter((f) => changed.has(f.id.toLowerCase())).map((f) => f.id);
  }
  // What Record takes: every changed fixture, then the selected ones.
  function recordTargets(patch, selected) {
    const out = changedIds(patch);
    for (const id of selected) if (!out.some((x) => M().sameId(x, id))) out.push(id);
    return out;
  }
  function findCue(patch, name) {
    const n = String(name || '').trim().toLowerCase();
    return n ? (patch.cues || []).find((c) => String(c.name).trim().toLowerCase() === n) || null : null;
  }

  // ---------- selection shared by the desk ----------
  const selection = new Set();
  const selListeners = [];
  function select(ids, mode) {
    if (mode === 'replace') selection.clear();
    for (const id of ids) {
      const k = String(id).toLowerCase();
      if (mode === 'toggle' && selection.has(k)) selection.delete(k);
      else selection.add(k);
    }
    for (const fn of selListeners) fn();
  }
  function selectedIds(patch) {
    return ((patch && patch.fixtures) || []).filter((f) => selection.has(f.id.toLowerCase())).map((f) => f.id);
  }

  // ---------- UI ----------
  function colourOf(f) {
    const v = (id) => { const i = M().channelIndex(f, id); return i >= 0 ? f.values[i] : null; };
    const r = v('red'); const g = v('green'); const b = v('blue'); const w = v('white') || 0;
    const ii = M().intensityIndex(f);
    const level = ii >= 0 ? f.values[ii] / 255 : 1;
    if (r == null || g == null || b == null) {
      return { css: 'rgb(255, 236, 200)', level };
    }
    const mix = (c) => Math.min(255, Math.round(c + w * 0.85));
    return { css: 'rgb(' + mix(r) + ', ' + mix(g) + ', ' + mix(b) + ')', level };
  }

  // ---------- live gesture values ----------
  // Channel identities a performance gesture can set on a fixture.
  const LIVE_CHANNELS = ['dimmer', 'intensity', 'red', 'green', 'blue', 'white', 'uv', 'pan', 'panFine', 'tilt', 'tiltFine'];
  const liveChannel = (ch) => LIVE_CHANNELS.includes(ch);
  const targets = (patch, fixtureIds) => {
    const want = new Set(fixtureIds.map((x) => String(x).toLowerCase()));
    return (patch.fixtures || []).filter((f) => want.has(f.id.toLowerCase()));
  };
  // The intensity of each selected fixture that has one.
  function intensityValues(patch, fixtureIds, value) {
    return targets(patch, fixtureIds).filter((f) => M().intensityIndex(f) >= 0)
      .map((f) => ({ fixtureID: f.id, attribute: f.profile.channels[M().intensityIndex(f)].id, value }));
  }
  function channelValues(patch, fixtureIds, channel, value) {
    return targets(patch, fixtureIds).filter((f) => M().hasChannel(f, channel)).map((f) => ({ fixtureID: f.id, attribute: channel, value }));
  }
  // Pan and tilt (with their fine channels) of every selected head at one travel.
  function positionValues(patch, fixtureIds, pos) {
    const out = [];
    for (const f of targets(patch, fixtureIds)) {
      if (!M().hasPanTilt(f)) continue;
      const copy = { profile: f.profile, values: f.values.slice(), panFlip: f.panFlip };
      M().setAxisTravel(copy, 'pan', pos.pan);
      M().setAxisTravel(copy, 'tilt', pos.tilt);
      for (const ch of ['pan', 'panFine', 'tilt', 'tiltFine']) {
        const i = M().channelIndex(copy, ch);
        if (i >= 0) out.push({ fixtureID: f.id, attribute: ch, value: copy.values[i] });
      }
    }
    return out;
  }

  L.programmer = { SWATCHES, LIVE_CHANNELS, liveChannel, intensityValues, channelValues, positionValues, deskSetColor, setChannel, setIntensity, recordCue, toggleIsolation, toggleParks,
    PRESET_KINDS, presetKind, applyPreset, presetValuesFrom, findPreset, recordPreset, deletePreset, presetChipColour,
    select, selectedIds, selection, colourOf, onSelect: (fn) => selListeners.push(fn),
    noteChanged, clearChanged, changedIds, recordTargets, findCue, onChanged: (fn) => changeListeners.push(fn) };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panel: fixtures, groups and the selection ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const P = L.programmer;
  // Shift, Ctrl or Cmd adds to the selection instead of replacing it.
  const adding = (ev) => ev.shiftKey || ev.ctrlKey || ev.metaKey;

  function groupButtons(patch) {
    return (patch.groups || []).map((g) => {
      const b = L.dom.h('button.chip', { type: 'button', title: 'Select ' + g.name }, g.name);
      b.addEventListener('click', (ev) => P.select(g.fixtureIDs, adding(ev) ? 'add' : 'replace'));
      return b;
    });
  }

  // One tile: colour and level of the fixture, its address, and S / H / P tags.
  function tile(f, patch) {
    const { h } = L.dom;
    const sel = P.selection.has(f.id.toLowerCase());
    const col = P.colourOf(f);
    const bar = h('span.tile-level', { 'aria-hidden': 'true' });
    bar.style.width = Math.round(col.level * 100) + '%';
    const chip = h('span.tile-colour', { 'aria-hidden': 'true' });
    chip.style.background = col.css;
    chip.style.opacity = String(0.25 + 0.75 * col.level);
    const b = h('button.fixture-tile' + (sel ? '.selected' : ''), { type: 'button', 'aria-pressed': sel ? 'true' : 'false', dataset: { fixture: f.id } }, [
      h('span.tile-top', [chip, h('span.tile-name', f.name), h('span.tile-tags', tileTags(f, patch))]),
      h('span.tile-meta.mono', f.universe + '.' + String(f.address).padStart(3, '0')),
      h('span.tile-track', [bar]),
    ]);
    b.addEventListener('click', (ev) => P.select([f.id], adding(ev) ? 'toggle' : (sel && P.selection.size === 1 ? 'toggle' : 'replace')));
    return b;
  }
  function tileTags(f, patch) {
    const { h } = L.dom;
    const solos = (patch.isolation && patch.isolation.solos) || [];
    const highs = (patch.isolation && patch.isolation.highlights) || [];
    const tags = [];
    if (solos.some((x) => M().sameId(x, f.id))) tags.push(h('span.tag.solo', 'S'));
    if (highs.some((x) => M().sameId(x, f.id))) tags.push(h('span.tag.hl', 'H'));
    if ((patch.parks || []).some((x) => M().sameId(x.fixtureID, f.id))) tags.push(h('span.tag.park', 'P'));
    return tags;
  }

  function render(part, patch, target) {
    const { h } = L.dom;
    if (!patch) {
      L.dom.replace(part.tiles, h('p.empty', 'Connect to the engine to program fixtures.'));
      L.dom.setText(part.info, '');
      return;
    }
    L.dom.setText(part.info, target.length ? target.length + ' of ' + patch.fixtures.length + ' selected' : 'Nothing selected');
    L.dom.replace(part.groupBar, groupButtons(patch));
    const active = root.document.activeElement;
    const tileFocus = active && part.tiles.contains(active) ? active.dataset.fixture : null;
    L.dom.replace(part.tiles, patch.fixtures.length ? patch.fixtures.map((f) => tile(f, patch)) : h('p.empty', 'No fixtures yet. Add them in Patch.'));
    if (tileFocus) { const t = part.tiles.querySelector('[data-fixture="' + tileFocus + '"]'); if (t) t.focus(); }
  }

  // `info` ("2 of 6 selected") goes in the workspace head, `el` is the left column.
  function mount(pc) {
    const { h } = L.dom;
    const part = {
      groupBar: h('div.chip-row', { role: 'group', 'aria-label': 'Select a group' }),
      tiles: h('div.fixture-tiles', { role: 'group', 'aria-label': 'Fixtures' }),
      info: h('p.sel-info', { role: 'status' }),
    };
    const allBtn = h('button.chip', { type: 'button' }, 'All');
    const noneBtn = h('button.chip', { type: 'button' }, 'None');
    allBtn.addEventListener('click', () => P.select((pc.LX.viewPatch() || { fixtures: [] }).fixtures.map((f) => f.id), 'replace'));
    noneBtn.addEventListener('click', () => P.select([], 'replace'));
    part.el = h('div.prog-left', [h('div.chip-row', [allBtn, noneBtn, part.groupBar]), part.tiles]);
    part.render = (patch, target) => render(part, patch, target);
    return part;
  }

  (L.programmerUI = L.programmerUI || {}).fixtures = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panels: intensity and colour ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const P = L.programmer;
  const NO_INTENSITY = 'None of the selected fixtures has an intensity channel.';
  const percent = (v) => Math.round((v / 255) * 100) + '%';

  function quickButton(pc, label, v) {
    const b = L.dom.h('button.btn.compact', { type: 'button' }, label);
    b.addEventListener('click', async () => {
      const target = pc.ids();
      if (await pc.LX.changeLighting((p) => { if (!P.setIntensity(p, target, v)) throw new Error(NO_INTENSITY); })) P.noteChanged(target);
    });
    return b;
  }

  // The fader follows the first selected fixture with an intensity, unless it is in use.
  function showLevel(fader, readout, selFix) {
    if (root.document.activeElement === fader) return;
    const withI = selFix.find((f) => M().intensityIndex(f) >= 0);
    const v = withI ? withI.values[M().intensityIndex(withI)] : 0;
    fader.value = String(v);
    L.dom.setText(readout, percent(v));
  }

  function mountIntensity(pc) {
    const { h } = L.dom;
    const fader = h('input#prog-intensity.fader-h', { type: 'range', min: '0', max: '255', step: '1', value: '0', 'aria-label': 'Intensity of the selection' });
    const readout = h('output.level-readout', { for: 'prog-intensity' }, '0%');
    fader.addEventListener('input', () => {
      const v = Number(fader.value);
      L.dom.setText(readout, percent(v));
      const values = P.intensityValues(pc.LX.viewPatch(), pc.ids(), v);
      if (values.length && pc.LX.gestureMove(values)) P.noteChanged(values.map((x) => x.fixtureID));
      else if (!values.length) pc.LX.say(NO_INTENSITY, 'error');
    });
    L.desk.bindGestureEnd(fader);
    const flashBtn = h('button.btn.flash-btn', { type: 'button', 'data-live-control': true, title: 'Hold to flash the selection to full' }, 'Flash');
    if (L.desk && L.desk.bindFlash) L.desk.bindFlash(flashBtn, pc.ids);
    const el = h('div.prog-block', [h('h3.sub-title', 'Intensity'), h('div.level-row', [fader, readout]),
      h('div.row', [quickButton(pc, 'Full', 255), quickButton(pc, '50%', 128), quickButton(pc, 'Out', 0), flashBtn])]);
    return { el, render: (selFix) => showLevel(fader, readout, selFix) };
  }

  function mountColour(pc) {
    const { h } = L.dom;
    const swatches = h('div.swatches', { role: 'group', 'aria-label': 'Colour swatches' }, P.SWATCHES.map((s) => {
      const chip = h('span.swatch-chip', { 'aria-hidden': 'true' });
      const c = s.white && !s.rgb.some(Boolean) ? [255, 250, 235] : s.rgb;
      chip.style.background = 'rgb(' + c.join(', ') + ')';
      const b = h('button.swatch', { type: 'button', title: s.name }, [chip, h('span.swatch-name', s.name)]);
      b.addEventListener('click', async () => {
        const target = pc.ids();
        if (await pc.LX.changeLighting((p) => { if (!P.deskSetColor(p, target, s)) throw new Error('None of the selected fixtures has red, green and blue channels.'); })) P.noteChanged(target);
      });
      return b;
    }));
    return { el: h('div.prog-block', [h('h3.sub-title', 'Colour'), swatches]) };
  }

  const UI = (L.programmerUI = L.programmerUI || {});
  UI.intensity = { mount: mountIntensity };
  UI.colour = { mount: mountColour };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panel: position pad ----------
// Pan and tilt of the selected heads: pointer drag or arrow keys (Shift for bigger
// steps). Shown only while a head that can pan and tilt is selected.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const clamp01 = (v) => Math.min(1, Math.max(0, v));

  function sendPosition(pc, pos) {
    const values = L.programmer.positionValues(pc.LX.viewPatch(), pc.ids(), pos);
    if (values.length && pc.LX.gestureMove(values)) L.programmer.noteChanged(values.map((x) => x.fixtureID));
    else if (!values.length) pc.LX.say('None of the selected fixtures can pan and tilt.', 'error');
  }

  function draw(part) {
    part.dot.style.left = (part.pos.pan * 100).toFixed(2) + '%';
    part.dot.style.top = ((1 - part.pos.tilt) * 100).toFixed(2) + '%';
    L.dom.setText(part.out, 'Pan ' + Math.round(part.pos.pan * 100) + '% · Tilt ' + Math.round(part.pos.tilt * 100) + '%');
  }
  function moveTo(pc, part, pos) {
    part.pos = pos;
    draw(part);
    sendPosition(pc, pos);
  }

  function bindPointer(pc, part) {
    const pad = part.pad;
    const fromEvent = (ev) => {
      const r = pad.getBoundingClientRect();
      moveTo(pc, part, { pan: clamp01((ev.clientX - r.left) / r.width), tilt: clamp01(1 - (ev.clientY - r.top) / r.height) });
    };
    pad.addEventListener('pointerdown', (ev) => { if (pad.closest('fieldset:disabled')) return; pad.setPointerCapture(ev.pointerId); pad.focus(); fromEvent(ev); });
    pad.addEventListener('pointermove', (ev) => { if (pad.hasPointerCapture(ev.pointerId)) fromEvent(ev); });
    const end = () => pc.LX.gestureEnd();
    pad.addEventListener('pointerup', end);
    pad.addEventListener('pointercancel', end);
    pad.addEventListener('blur', end);
  }
  function bindKeys(pc, part) {
    part.pad.addEventListener('keydown', (ev) => {
      if (part.pad.closest('fieldset:disabled')) return;
      const step = ev.shiftKey ? 0.05 : 1 / 255;
      const d = { ArrowLeft: ['pan', -step], ArrowRight: ['pan', step], ArrowUp: ['tilt', step], ArrowDown: ['tilt', -step] }[ev.key];
      if (!d) return;
      ev.preventDefault();
      moveTo(pc, part, Object.assign({}, part.pos, { [d[0]]: clamp01(part.pos[d[0]] + d[1]) }));
    });
    // Arrow steps are one gesture until the keys are let go.
    part.pad.addEventListener('keyup', (ev) => { if (/^Arrow/.test(ev.key)) pc.LX.gestureEnd(); });
  }

  // The pad shows the first selected head, unless it is in use.
  function render(part, selFix) {
    const head = selFix.find((f) => M().hasPanTilt(f));
    part.el.hidden = !head;
    if (!head || root.document.activeElement === part.pad) return;
    part.pos = { pan: M().axisTravel(head, 'pan'), tilt: M().axisTravel(head, 'tilt') };
    draw(part);
  }

  function mount(pc) {
    const { h } = L.dom;
    const dot = h('span.pad-dot', { 'aria-hidden': 'true' });
    const pad = h('div.xy-pad', { tabindex: '0', role: 'application', 'aria-label': 'Pan and tilt of the selected heads. Arrow keys move, Shift moves faster.', 'data-live-control': true }, [
      h('span.pad-axis.pad-x', { 'aria-hidden': 'true' }, 'Pan'), h('span.pad-axis.pad-y', { 'aria-hidden': 'true' }, 'Tilt'), dot]);
    const out = h('output.level-readout');
    const part = { dot, pad, out, pos: { pan: 0.5, tilt: 0.5 } };
    part.el = h('div.prog-block', [h('h3.sub-title', 'Position'), h('div.pad-wrap', [pad, out])]);
    bindPointer(pc, part);
    bindKeys(pc, part);
    part.render = (selFix) => render(part, selFix);
    return part;
  }

  (L.programmerUI = L.programmerUI || {}).position = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panel: channel faders ----------
// One fader per channel identity of the selection, set on every selected fixture
// that has it; it shows the level of the first one.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  function fader(pc, fixtures, target, ch, name) {
    const { h } = L.dom;
    const first = fixtures.find((f) => M().hasChannel(f, ch));
    const v = first.values[M().channelIndex(first, ch)];
    const input = h('input.fader-h', { type: 'range', min: '0', max: '255', step: '1', value: String(v), 'aria-label': name, dataset: { channel: ch } });
    const out = h('output.level-readout.mono', String(v));
    // Emitters, intensity and position are live gestures; other channels (strobe,
    // wheels, macros) are written as edits, the latest value once the desk is free.
    const live = L.programmer.liveChannel(ch);
    input.addEventListener('input', () => {
      const value = Number(input.value);
      L.dom.setText(out, String(value));
      const values = L.programmer.channelValues(pc.LX.viewPatch(), target, ch, value);
      if (live) pc.LX.gestureMove(values);
      else pc.LX.queueEdit('ch:' + ch, (p) => { L.programmer.setChannel(p, target, ch, value); });
      L.programmer.noteChanged(values.map((x) => x.fixtureID));
    });
    if (live) L.desk.bindGestureEnd(input);
    return h('div.channel-row', [h('span.channel-name', name), input, out]);
  }

  // Nothing is rebuilt under a fader in use.
  function render(pc, box, patch, target) {
    const fixtures = patch.fixtures.filter((f) => target.some((id) => M().sameId(id, f.id)));
    const order = [];
    const names = {};
    for (const f of fixtures) for (const ch of f.profile.channels) if (!order.includes(ch.id)) { order.push(ch.id); names[ch.id] = ch.name || ch.id; }
    const focused = root.document.activeElement;
    if (box.contains(focused) && focused.dataset.channel) return;
    L.dom.replace(box, order.length ? order.map((ch) => fader(pc, fixtures, target, ch, names[ch])) : L.dom.h('p.empty', 'Select fixtures to see their channels.'));
  }

  function mount(pc) {
    const { h } = L.dom;
    const box = h('div.channel-faders');
    return { el: h('div.prog-block', [h('h3.sub-title', 'Channels'), box]), render: (patch, target) => render(pc, box, patch, target) };
  }

  (L.programmerUI = L.programmerUI || {}).channels = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panel: presets ----------
// A palette by kind that applies to the selection, recording from the first
// selected fixture, and deleting (both behind an inline confirmation where
// something is overwritten or lost). Controls marked `free` work without a selection.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const P = L.programmer;

  async function applyFromPalette(pc, part, id) {
    const target = pc.ids();
    part.say('');
    let took = 0;
    let name = '';
    const ok = await pc.LX.changeLighting((p) => {
      const preset = M().findById(p.presets, id);
      if (!preset) throw new Error('That preset is no longer in the show.');
      name = preset.name;
      took = P.applyPreset(p, target, preset);
      if (!took) throw new Error('None of the selected fixtures has the channels of ' + preset.name + '.');
    });
    if (ok) P.noteChanged(target);
    if (ok) part.say(name + ' taken by ' + took + ' of ' + target.length + ' selected fixture' + (target.length === 1 ? '' : 's') + '.');
  }

  // Refusals come before any question; replacing a preset of the same name asks first.
  function recordFromSelection(pc, part) {
    const patch = pc.LX.viewPatch();
    if (!patch) return;
    const target = pc.ids();
    const kind = part.kindSel.value;
    const name = part.nameInput.value;
    part.say('');
    try { P.recordPreset(JSON.parse(JSON.stringify(patch)), target, kind, name); } catch (e) { pc.LX.say(e.message, 'error'); return; }
    const existing = P.findPreset(patch, kind, name);
    const label = P.presetKind(kind).label.toLowerCase();
    const save = async () => {
      let stored = null;
      let updated = false;
      if (await pc.LX.changeLighting((p) => { updated = !!P.findPreset(p, kind, name); stored = P.recordPreset(p, target, kind, name); })) {
        part.nameInput.value = '';
        part.say((updated ? 'Updated ' : 'Recorded ') + label + ' preset ' + stored.name + '.');
      }
    };
    if (!existing) { save(); return; }
    const source = patch.fixtures.find((f) => M().sameId(f.id, target[0]));
    pc.LX.ui.confirmInline(part.recordRow, 'Replace the ' + label + ' preset ' + existing.name + ' with the levels of ' + source.name + '?', 'Update preset', false, save);
  }

  function chipFor(preset) {
    const chip = L.dom.h('span.swatch-chip', { 'aria-hidden': 'true' });
    const css = P.presetChipColour(preset);
    if (css) chip.style.background = css;
    else chip.classList.add('wheel-only');
    return chip;
  }
  // Apply, and while editing a delete button beside it.
  function presetButton(pc, part, preset) {
    const { h } = L.dom;
    const kind = P.presetKind(preset.kind);
    const parts = preset.kind === 'color' ? [chipFor(preset)] : [];
    parts.push(h('span.preset-name', preset.name));
    const apply = h('button.preset-btn', { type: 'button', title: 'Apply ' + preset.name + ' to the selection', dataset: { preset: preset.id } }, parts);
    apply.addEventListener('click', () => applyFromPalette(pc, part, preset.id));
    if (!part.editing) return apply;
    const del = h('button.btn.danger.preset-del', { type: 'button', 'aria-label': 'Delete preset ' + preset.name, title: 'Delete ' + preset.name, dataset: { free: '', presetDelete: preset.id } }, '×');
    del.addEventListener('click', () => pc.LX.ui.confirmInline(part.confirm, 'Delete the ' + (kind ? kind.label.toLowerCase() + ' ' : '') + 'preset ' + preset.name + '?', 'Delete', true, async () => {
      part.say('');
      if (await pc.LX.changeLighting((p) => P.deletePreset(p, preset.id))) part.say('Deleted preset ' + preset.name + '.');
      part.editToggle.focus();
    }));
    return h('div.preset-item', [apply, del]);
  }

  // The palette keeps the focus on the same preset's button across a redraw.
  function render(pc, part, patch) {
    const { h } = L.dom;
    const active = root.document.activeElement;
    const focusKey = active && part.palette.contains(active) ? (active.dataset.preset ? 'preset' : 'presetDelete') : null;
    const focusId = focusKey ? active.dataset[focusKey] : null;
    const presets = patch.presets || [];
    const groups = P.PRESET_KINDS.map((k) => {
      const list = presets.filter((pr) => pr.kind === k.kind);
      if (!list.length) return null;
      return h('div.preset-group', { role: 'group', 'aria-label': k.label + ' presets' }, [
        h('h4.preset-kind', k.label), h('div.preset-grid' + (part.editing ? '.editing' : ''), list.map((pr) => presetButton(pc, part, pr)))]);
    });
    L.dom.replace(part.palette, presets.length ? groups : h('p.empty', 'No presets yet. Select a fixture and record one below.'));
    if (!focusId) return;
    const attr = focusKey === 'preset' ? 'data-preset' : 'data-preset-delete';
    const again = Array.from(part.palette.querySelectorAll('[' + attr + ']')).find((b) => M().sameId(b.getAttribute(attr), focusId));
    if (again) again.focus();
  }

  function recordRow(pc, part) {
    const { h } = L.dom;
    part.kindSel = h('select#preset-kind.field-input', { 'aria-label': 'Kind of preset to record' }, P.PRESET_KINDS.map((k) => h('option', { value: k.kind }, k.label)));
    part.nameInput = h('input#preset-name.field-input', { type: 'text', placeholder: 'Preset name', maxlength: '80', 'aria-label': 'Name of the preset to record', dataset: { free: '' } });
    const recordBtn = h('button.btn', { type: 'button', title: 'Record from the first selected fixture', dataset: { free: '' } }, 'Record preset');
    recordBtn.addEventListener('click', () => recordFromSelection(pc, part));
    part.nameInput.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); recordBtn.click(); } });
    part.recordRow = h('div.row.tight.preset-record', [part.kindSel, part.nameInput, recordBtn]);
  }

  function mount(pc) {
    const { h } = L.dom;
    const status = h('p.preset-status', { role: 'status' });
    const part = { palette: h('div.preset-palette'), confirm: h('div.preset-confirm'), editing: false, say: (text) => L.dom.setText(status, text) };
    part.editToggle = h('button.chip', { type: 'button', 'aria-pressed': 'false', title: 'Show the delete buttons of the presets', dataset: { free: '' } }, 'Edit');
    part.editToggle.addEventListener('click', () => {
      part.editing = !part.editing;
      part.editToggle.setAttribute('aria-pressed', String(part.editing));
      pc.render();
    });
    recordRow(pc, part);
    part.el = h('div.prog-block.presets-block', [
      h('div.prog-block-head', [h('h3.sub-title', 'Presets'), part.editToggle]),
      part.palette, part.confirm, part.recordRow, status]);
    part.render = (patch) => render(pc, part, patch);
    return part;
  }

  (L.programmerUI = L.programmerUI || {}).presets = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panels: record a cue, isolation ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const P = L.programmer;

  // Record takes every fixture changed since the last record or Clear, and the
  // selection. A name that a cue already has asks: update that cue, or a new one.
  // `free` lists the controls that work without a selection.
  function mountRecord(pc) {
    const { h } = L.dom;
    const name = h('input#record-name.field-input', { type: 'text', placeholder: 'Cue name', maxlength: '80', 'aria-label': 'Name of the new cue' });
    const btn = h('button.btn.primary#record-cue', { type: 'button', dataset: { free: '' } }, 'Record cue');
    const clear = h('button.btn.ghost.compact#record-clear', { type: 'button', dataset: { free: '' }, title: 'Forget the changes since the last record (levels stay as they are)' }, 'Clear');
    const status = h('p.hint.record-status', { role: 'status' });
    const host = h('div.action-host.record-host', [h('div.row.tight', [name, btn])]);
    const done = (text) => { name.value = ''; P.clearChanged(); pc.LX.say(text, 'ok'); };
    async function recordNew(targets, text) {
      let cue = null;
      if (await pc.LX.changeLighting((p) => { cue = P.recordCue(p, targets, text); })) done('Recorded cue ' + cue.name + ' · revision ' + pc.LX.state.snapshot.revision);
    }
    async function updateExisting(id, targets) {
      let n = 0;
      let label = '';
      if (await pc.LX.changeLighting((p) => { n = L.desk.updateCue(p, id, targets); label = L.models.findById(p.cues, id).name; })) {
        done('Updated cue ' + label + ' with ' + n + ' fixture' + (n === 1 ? '' : 's') + ' · revision ' + pc.LX.state.snapshot.revision);
      }
    }
    btn.addEventListener('click', () => {
      const patch = pc.LX.viewPatch();
      if (!patch) return;
      const targets = P.recordTargets(patch, pc.ids());
      if (!targets.length) { pc.LX.say('Nothing to record: change some levels or select fixtures first.', 'error'); return; }
      const text = name.value;
      const existing = P.findCue(patch, text);
      if (!existing) { recordNew(targets, text); return; }
      pc.LX.ui.chooseInline(host, 'A cue named ' + existing.name + ' exists. Update it with these ' + targets.length + ' fixtures, or record a new cue?', [
        { label: 'Update ' + existing.name, tone: 'primary', run: () => updateExisting(existing.id, targets) },
        { label: 'Record new cue', run: () => recordNew(targets, text) },
      ]);
    });
    name.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); btn.click(); } });
    clear.addEventListener('click', () => { P.clearChanged(); pc.LX.say('Programmer changes cleared; nothing was changed on the engine.', 'info'); });
    const render = () => {
      const n = P.changedIds(pc.LX.viewPatch()).length;
      L.dom.setText(status, n ? n + (n === 1 ? ' fixture changed' : ' fixtures changed') + ' since the last record' : 'No changes since the last record');
      status.classList.toggle('warn', n > 0);
      clear.disabled = !n;
    };
    P.onChanged(render);
    render();
    return { el: h('div.prog-block.record-block', [h('div.prog-block-head', [h('h3.sub-title', 'Record'), clear]), host, status]), free: [name, btn, clear], render };
  }

  function mountIsolation(pc) {
    const { h } = L.dom;
    const isoBtn = (label, fn, hint) => {
      const b = h('button.btn.compact', { type: 'button', title: hint }, label);
      b.addEventListener('click', () => { const target = pc.ids(); if (!target.length) return; pc.LX.changeLighting((p) => fn(p, target)); });
      return b;
    };
    const clearIso = h('button.btn.compact.ghost', { type: 'button' }, 'Clear solo & highlight');
    clearIso.addEventListener('click', () => pc.LX.changeLighting((p) => { delete p.isolation; }));
    return { el: h('div.prog-block', [h('h3.sub-title', 'Isolation'), h('div.row', [
      isoBtn('Solo', (p, t) => P.toggleIsolation(p, 'solos', t), 'Only soloed fixtures give light'),
      isoBtn('Highlight', (p, t) => P.toggleIsolation(p, 'highlights', t), 'Highlighted fixtures at full, others dimmed'),
      isoBtn('Park', (p, t) => P.toggleParks(p, t), 'Hold the selection at its current levels'),
      clearIso])]) };
  }

  const UI = (L.programmerUI = L.programmerUI || {});
  UI.record = { mount: mountRecord };
  UI.isolation = { mount: mountIsolation };
})(typeof window !== 'undefined' ? window : globalThis);

// ====================== the Programmer workspace ======================
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const P = L.programmer;
  // The control panels, top to bottom; Record sits under the fixture tiles, which
  // stay in view while the controls beside them scroll.
  const PANELS = ['intensity', 'colour', 'position', 'presets', 'channels', 'isolation'];

  // Controls that act on the selection are disabled while nothing is selected.
  function lockWithoutSelection(controls, free, none) {
    for (const b of controls.querySelectorAll('button, input')) {
      if (free.has(b) || 'free' in b.dataset) continue;
      b.toggleAttribute('data-needs-selection', true);
      b.disabled = none;
    }
  }

  function render(pc, parts) {
    const patch = pc.LX.viewPatch();
    if (!patch) { parts.fixtures.render(null, []); return; }
    // Forget selections of fixtures that no longer exist.
    const present = new Set(patch.fixtures.map((f) => f.id.toLowerCase()));
    for (const k of Array.from(P.selection)) if (!present.has(k)) P.selection.delete(k);
    const target = P.selectedIds(patch);
    parts.fixtures.render(patch, target);
    const selFix = patch.fixtures.filter((f) => target.some((id) => M().sameId(id, f.id)));
    parts.intensity.render(selFix);
    parts.position.render(selFix);
    parts.channels.render(patch, target);
    parts.presets.render(patch);
    parts.record.render();
    lockWithoutSelection(parts.controls, parts.free, !target.length);
    lockWithoutSelection(parts.record.el, parts.free, !target.length);
  }

  function mount(el) {
    const { h } = L.dom;
    const UI = L.programmerUI;
    const LX = L.lighting;
    const pc = { LX, ids: () => P.selectedIds(LX.viewPatch()), render: () => render(pc, parts) };
    const parts = { fixtures: UI.fixtures.mount(pc), free: new Set() };
    for (const name of PANELS.concat(['record'])) parts[name] = UI[name].mount(pc);
    for (const name of PANELS.concat(['record'])) for (const c of parts[name].free || []) parts.free.add(c);
    parts.controls = h('div.prog-controls', PANELS.map((name) => parts[name].el));
    parts.fixtures.el.append(parts.record.el);
    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Programmer'), parts.fixtures.info]),
      h('div.prog-layout', [parts.fixtures.el, parts.controls]),
    ]);
    P.onSelect(pc.render);
    LX.on((what) => { if (what !== 'fade' && what !== 'message') pc.render(); });
    pc.render();
  }

  (L.deskPanels = L.deskPanels || {})['desk-programmer'] = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
