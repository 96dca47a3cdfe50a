// The programmer: fixture selection, intensity, colour swatches, position and
// per-channel levels, presets, recording cues, and solo / highlight / park on the
// selection.
//
// This file holds the show edits and the shared selection (`Lumivar.programmer`,
// no page needed) and the workspace shell. The panels register in
// `Lumivar.programmerUI` from the programmer-*.js files, loaded after this one.
// Every panel mounts with the same small context, { LX, ids, render }: the
// lighting connection, the selected fixture ids of the shown show, and a full redraw.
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
