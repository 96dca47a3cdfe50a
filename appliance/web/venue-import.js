// Copies the sample show's groups, presets, effects, cues, chases, executors and
// Pilot pages into the current show, rebinding every reference to what exists here.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const clone = (x) => JSON.parse(JSON.stringify(x));
  const low = (s) => String(s).toLowerCase();

  // Catalogue fixtures 1..10 take the first ten fixtures here that share the
  // profile of catalogue fixture 1; catalogue fixture 11 (the moving head) takes
  // every fixture here with pan and tilt. `chosen` (catalogue id → ids of fixtures
  // here) overrides that for the fixtures a person mapped by hand.
  function mapVenueFixtures(patch, catalogue, chosen) {
    const source = catalogue.fixtures || [];
    const target = patch.fixtures || [];
    const map = new Map();
    const firstProfile = source[0] && source[0].profile ? source[0].profile.id : null;
    const alike = target.filter((f) => f.profile && f.profile.id === firstProfile).slice(0, 10);
    source.forEach((f, i) => {
      let to = [];
      const pick = chosen && chosen[low(f.id)];
      if (Array.isArray(pick)) to = target.filter((t) => pick.some((id) => M().sameId(id, t.id)));
      else if (i < 10 && alike[i]) to = [alike[i]];
      else if (i === 10) to = target.filter((t) => M().hasPanTilt(t));
      map.set(low(f.id), to);
    });
    return map;
  }

  // Into a show without fixtures the sample's own fixtures come along (new
  // identities, the same addresses), each mapped onto its copy.
  function bringFixtures(out, catalogue) {
    const chosen = {};
    out.fixtures = (catalogue.fixtures || []).map((f) => {
      const copy = clone(f);
      copy.id = M().newIdentifier();
      chosen[low(f.id)] = [copy.id];
      return copy;
    });
    return chosen;
  }

  function rebindList(ids, bind) {
    const out = [];
    const seen = new Set();
    for (const id of ids || []) {
      for (const to of bind(id)) {
        if (seen.has(low(to))) continue;
        seen.add(low(to));
        out.push(to);
      }
    }
    return out;
  }

  // Re-lays a look onto a target fixture by channel identity (0 where the look has none).
  function relayLook(look, fixture) {
    const values = fixture.profile.channels.map((ch) => {
      const i = (look.profile.channels || []).findIndex((c) => c.id === ch.id);
      return i >= 0 && Number.isInteger(look.values[i]) ? look.values[i] : 0;
    });
    return { fixtureID: fixture.id, profile: clone(fixture.profile), values };
  }

  const PLAYBACK = ['fadeMs', 'effectIDs', 'stopChases'];

  // Returns the rewritten patch and what it would add, update and skip. `patch`
  // itself is left untouched. `chosen`: the fixture mapping changed by hand (see
  // `mapVenueFixtures`).
  function importVenueShow(patch, catalogue, upgrade, chosen) {
    const out = clone(patch);
    const broughtFixtures = !(out.fixtures || []).length && (catalogue.fixtures || []).length > 0;
    const fixtureMap = mapVenueFixtures(out, catalogue, broughtFixtures ? bringFixtures(out, catalogue) : chosen);
    const bindings = { groups: new Map(), presets: new Map(), effects: new Map(), cues: new Map(), chases: new Map(), executors: new Map(), pages: new Map() };
    const report = { added: 0, updated: 0, skipped: 0, lists: { added: [], updated: [], skipped: [] }, mapping: [], broughtFixtures };
    const note = (what, kind, name) => { report[what]++; report.lists[what].push({ kind, name }); };

    (catalogue.fixtures || []).forEach((f) => {
      const to = fixtureMap.get(low(f.id));
      report.mapping.push({ id: f.id, from: f.name, to: to.map((t) => t.name), toIds: to.map((t) => t.id) });
    });

    const fixtureBind = (id) => (fixtureMap.get(low(id)) || []).map((f) => f.id);
    const through = (kind) => (id) => (bindings[kind].has(low(id)) ? [bindings[kind].get(low(id))] : []);

    function byName(list, name) {
      return (list || []).find((x) => typeof x.name === 'string' && low(x.name) === low(name));
    }

    // Generic copy step: name match binds to the existing record; else `make`
    // builds the copy (or null to skip it).
    function copyKind(key, kind, label, make, onExisting) {
      if (!Array.isArray(out[key])) out[key] = [];
      for (const item of catalogue[key] || []) {
        const existing = byName(out[key], item.name);
        if (existing) {
          bindings[kind].set(low(item.id), existing.id);
          if (onExisting && onExisting(existing, item)) note('updated', label, existing.name);
          else note('skipped', label, item.name);
          continue;
        }
        const copy = make(clone(item));
        if (!copy) { note('skipped', label, item.name); continue; }
        copy.id = M().newIdentifier();
        bindings[kind].set(low(item.id), copy.id);
        out[key].push(copy);
        note('added', label, copy.name);
      }
    }
    if (broughtFixtures) for (const f of out.fixtures) note('added', 'fixture', f.name);

    copyKind('groups', 'groups', 'group', (g) => {
      g.fixtureIDs = rebindList(g.fixtureIDs, fixtureBind);
      return g.fixtureIDs.length ? g : null;
    });
    copyKind('presets', 'presets', 'preset', (p) => p);
    copyKind('effects', 'effects', 'effect', (e) => {
      e.fixtureIDs = rebindList(e.fixtureIDs, fixtureBind);
      e.running = false;
      return e;
    });

    function applyPlayback(target, source) {
      const before = JSON.stringify([target.cueNumber, target.fadeMs, target.effectIDs, target.stopChases]);
      if (typeof source.cueNumber === 'number') target.cueNumber = source.cueNumber;
      for (const k of PLAYBACK) {
        if (source[k] === undefined) { delete target[k]; continue; }
        target[k] = k === 'effectIDs' ? rebindList(source.effectIDs, through('effects')) : source[k];
      }
      if (Array.isArray(target.effectIDs) && target.effectIDs.length === 0) delete target.effectIDs;
      return before !== JSON.stringify([target.cueNumber, target.fadeMs, target.effectIDs, target.stopChases]);
    }

    copyKind('cues', 'cues', 'cue', (c) => {
      const looks = [];
      const seen = new Set();
      for (const look of c.looks || []) {
        for (const fixture of fixtureMap.get(low(look.fixtureID)) || []) {
          if (seen.has(low(fixture.id))) continue;
          seen.add(low(fixture.id));
          looks.push(relayLook(look, fixture));
        }
      }
      if (!looks.length) return null;
      const source = clone(c);
      c.looks = looks;
      applyPlayback(c, source);
      return c;
    }, upgrade ? (existing, item) => applyPlayback(existing, item) : null);

    copyKind('chases', 'chases', 'chase', (ch) => {
      ch.cueIDs = (ch.cueIDs || []).flatMap(through('cues'));
      ch.running = false;
      return ch.cueIDs.length ? ch : null;
    });

    // Executors before Pilot pages, so a page only names executors that exist.
    const actionKinds = { cue: 'cues', chase: 'chases', effect: 'effects' };
    if (Array.isArray(catalogue.executors)) {
      copyKind('executors', 'executors', 'executor', (x) => {
        const slots = out.executors.map((e) => e.slot);
        if (slots.includes(x.slot) || out.executors.length >= 256) return null;
        for (const a of x.actions || []) {
          const kind = actionKinds[a.kind];
          const to = kind ? through(kind)(a.targetID) : [];
          if (!to.length) return null;
          a.targetID = to[0];
        }
        return x;
      });
      if (out.executors.length === 0) delete out.executors;
    }

    copyKind('pilotPages', 'pages', 'Pilot page', (p) => {
      p.cueIDs = (p.cueIDs || []).flatMap(through('cues'));
      for (const [k, kind] of [['groupIDs', 'groups'], ['effectIDs', 'effects'], ['chaseIDs', 'chases'], ['executorIDs', 'executors']]) {
        if (Array.isArray(p[k])) p[k] = rebindList(p[k], through(kind));
      }
      for (const k of ['dimmerFixtureIDs', 'rgbFixtureIDs']) if (Array.isArray(p[k])) p[k] = rebindList(p[k], fixtureBind);
      return p;
    });

    if (Array.isArray(out.effects) && out.effects.length === 0 && !Array.isArray(patch.effects)) delete out.effects;
    if (Array.isArray(out.chases) && out.chases.length === 0 && !Array.isArray(patch.chases)) delete out.chases;
    return { patch: out, ...report };
  }

  // An effect template becomes a stopped copy on every fixture here that can take
  // one of its attributes.
  function effectFromTemplate(patch, template) {
    const e = clone(template);
    e.id = M().newIdentifier();
    e.running = false;
    const attrs = [e.attribute].concat((e.oscillators || []).map((o) => o.attribute));
    const takes = (f, a) => {
      const ids = M().channelIds(f);
      if (a === 'hue') return ['red', 'green', 'blue'].every((c) => ids.includes(c));
      if (low(a) === 'dimmer' || low(a) === 'intensity') return ids.some((c) => low(c) === 'dimmer' || low(c) === 'intensity');
      return ids.some((c) => low(c) === low(a));
    };
    e.fixtureIDs = (patch.fixtures || []).filter((f) => attrs.some((a) => takes(f, a))).map((f) => f.id);
    return e;
  }

  L.venueImport = { importVenueShow, mapVenueFixtures, effectFromTemplate };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- library workspace ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  let catalogue = null;

  async function loadCatalogue() {
    if (catalogue) return catalogue;
    const res = await L.http.request('/venue-library.json', { timeoutMs: 5000 });
    if (!res.ok) throw new Error('The sample show could not be loaded (' + res.status + ').');
    catalogue = res.json();
    return catalogue;
  }

  const KIND_LABEL = { fixture: 'Fixtures', group: 'Groups', preset: 'Presets', effect: 'Effects', cue: 'Cues', chase: 'Chases', executor: 'Executors', 'Pilot page': 'Pilot pages' };

  function mount(el) {
    const { h } = L.dom;
    const LX = L.lighting;
    const VI = L.venueImport;

    const upgrade = h('input#import-upgrade', { type: 'checkbox' });
    const previewBtn = h('button.btn.primary#import-preview', { type: 'button' }, 'Preview import');
    const replaceBtn = h('button.btn#sample-replace', { type: 'button' }, 'Replace show with sample');
    const actionHost = h('div.action-host', h('div.row', [previewBtn, replaceBtn]));
    const result = h('div.import-result', { 'aria-live': 'polite' });

    function summaryLine(r) {
      return r.added + ' to add · ' + r.updated + ' to update · ' + r.skipped + ' already here or without fixtures';
    }
    function byKind(list) {
      const groups = {};
      for (const x of list) (groups[x.kind] = groups[x.kind] || []).push(x.name);
      return Object.entries(groups).map(([k, names]) => h('div.kind-line', [h('span.kind-name', (KIND_LABEL[k] || k) + ' (' + names.length + ')'), h('span.muted', names.slice(0, 12).join(', ') + (names.length > 12 ? ', …' : ''))]));
    }

    // The mapping row of one sample fixture: not mapped, what the import chose
    // (when that is several fixtures), or any one fixture of this show.
    function mappingRow(m, patch, chosen, defaults, redraw) {
      const key = m.id.toLowerCase();
      const sel = h('select.field-input.compact', { 'aria-label': 'Map ' + m.from + ' to' }, [h('option', { value: '' }, 'not mapped')]);
      const def = defaults.get(key) || [];
      if (def.length > 1) sel.append(h('option', { value: '*' }, def.map((x) => x.name).join(', ')));
      for (const f of patch.fixtures) sel.append(h('option', { value: f.id }, f.name + ' · ' + f.universe + '.' + String(f.address).padStart(3, '0')));
      sel.value = m.toIds.length > 1 ? '*' : m.toIds[0] || '';
      sel.addEventListener('change', () => {
        chosen[key] = sel.value === '*' ? def.map((x) => x.id) : sel.value ? [sel.value] : [];
        redraw();
      });
      return h('li', [h('span', m.from), h('span.arrow', { 'aria-hidden': 'true' }, '→'), sel]);
    }

    async function preview(chosen) {
      let cat;
      try { cat = await loadCatalogue(); } catch (e) { L.dom.replace(result, h('p.message.error', e.message)); return; }
      const patch = LX.viewPatch();
      if (!patch) return;
      const r = VI.importVenueShow(patch, cat, upgrade.checked, chosen);
      if (!r.added && !r.updated) {
        L.dom.replace(result, h('p.message.ok#import-message', 'The mapped show is already in this library.'));
        return;
      }
      const redraw = () => preview(chosen);
      const defaults = VI.mapVenueFixtures(patch, cat);
      const mapping = r.broughtFixtures
        ? h('p.hint#import-brings', 'This show has no fixtures yet: the sample’s ' + cat.fixtures.length + ' fixtures come along at their own addresses, with its cues.')
        : h('ul.mapping', r.mapping.map((m) => mappingRow(m, patch, chosen, defaults, redraw)));
      const importBtn = h('button.btn.primary#import-confirm', { type: 'button' }, 'Import ' + (r.added + r.updated) + ' items');
      const cancel = h('button.btn', { type: 'button' }, 'Cancel');
      cancel.addEventListener('click', () => L.dom.replace(result, []));
      importBtn.addEventListener('click', async () => {
        const up = upgrade.checked;
        let done = null;
        const ok = await LX.changeLighting((p) => { done = VI.importVenueShow(p, cat, up, chosen); return done.patch; }, { importing: true });
        if (ok) L.dom.replace(result, h('p.message.ok#import-message', 'Imported: ' + done.added + ' added, ' + done.updated + ' updated, ' + done.skipped + ' skipped · revision ' + LX.state.snapshot.revision));
      });
      L.dom.replace(result, [
        h('p.import-summary#import-summary', summaryLine(r)),
        h('div.import-columns', [
          h('div', [h('h4.mini-title', 'Fixture mapping'), mapping]),
          h('div', [h('h4.mini-title', 'To add'), byKind(r.lists.added), r.lists.updated.length ? [h('h4.mini-title', 'To update'), byKind(r.lists.updated)] : null]),
        ]),
        h('div.row', [importBtn, cancel]),
      ]);
    }
    previewBtn.addEventListener('click', () => preview({}));
    replaceBtn.addEventListener('click', () => LX.ui.confirmInline(actionHost,
      'Replace the whole show on this engine with the sample show? The current show is not kept.', 'Replace show', true, async () => {
        let cat;
        try { cat = await loadCatalogue(); } catch (e) { L.dom.replace(result, h('p.message.error', e.message)); return; }
        if (await LX.changeLighting(() => JSON.parse(JSON.stringify(cat)), { importing: true })) {
          L.dom.replace(result, h('p.message.ok#import-message', 'The sample show is loaded · revision ' + LX.state.snapshot.revision));
        }
      }));

    // Effect templates from the sample show.
    const templates = h('div.template-list');
    async function renderTemplates() {
      let cat;
      try { cat = await loadCatalogue(); } catch (e) { L.dom.replace(templates, h('p.message.error', e.message)); return; }
      L.dom.replace(templates, (cat.effects || []).map((t) => {
        const attrs = [t.attribute].concat((t.oscillators || []).map((o) => o.attribute));
        const add = h('button.btn.compact', { type: 'button', 'aria-label': 'Add effect ' + t.name }, 'Add');
        add.addEventListener('click', async () => {
          let made = null;
          if (await LX.changeLighting((p) => {
            made = VI.effectFromTemplate(p, t);
            if (!made.fixtureIDs.length) throw new Error('No fixture in this show can take ' + attrs.join(' or ') + '.');
            p.effects = (p.effects || []).concat([made]);
          })) LX.say('Added effect ' + made.name + ' on ' + made.fixtureIDs.length + ' fixtures (stopped) · revision ' + LX.state.snapshot.revision, 'ok');
        });
        return h('div.template', [h('span.template-name', t.name), h('span.badge.muted', t.waveform), h('span.muted.mono', attrs.join(' + ')), add]);
      }));
    }

    // Show files.
    const exportBtn = h('button.btn', { type: 'button' }, 'Export show');
    const fileInput = h('input#show-file.sr-only', { type: 'file', accept: 'application/json,.json' });
    const openLabel = h('label.btn', { for: 'show-file' }, 'Open show file…');
    const fileHost = h('div.action-host', h('div.row', [exportBtn, openLabel, fileInput]));
    const fileMsg = h('p.message', { role: 'status' });
    exportBtn.addEventListener('click', () => {
      const p = LX.viewPatch();
      if (!p) return;
      const blob = new root.Blob([JSON.stringify(p, null, 2) + '\n'], { type: 'application/json' });
      const url = root.URL.createObjectURL(blob);
      const a = h('a', { href: url, download: 'lumivar-show-' + new Date().toISOString().slice(0, 10) + '.json' });
      root.document.body.append(a);
      a.click();
      a.remove();
      root.setTimeout(() => root.URL.revokeObjectURL(url), 5000);
    });
    fileInput.addEventListener('change', async () => {
      const file = fileInput.files && fileInput.files[0];
      fileInput.value = '';
      if (!file) return;
      let doc;
      try {
        if (file.size > 2097152) throw new Error('The file is larger than 2 MiB.');
        doc = JSON.parse(await file.text());
        if (!doc || typeof doc !== 'object' || Array.isArray(doc) || !Array.isArray(doc.fixtures)) throw new Error('This is not a show file.');
      } catch (e) {
        L.dom.setText(fileMsg, e.message);
        fileMsg.className = 'message error';
        return;
      }
      LX.ui.confirmInline(fileHost, 'Replace the whole show with ' + file.name + ' (' + doc.fixtures.length + ' fixtures)?', 'Replace show', true, async () => {
        if (await LX.changeLighting(() => doc, { importing: true })) {
          L.dom.setText(fileMsg, 'Opened ' + file.name + ' · revision ' + LX.state.snapshot.revision);
          fileMsg.className = 'message ok';
        }
      });
    });

    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Library')]),
      h('div.library-layout', [
        h('section.panel', { 'aria-labelledby': 'sample-title' }, [
          h('h3.sub-title#sample-title', 'Sample show'),
          h('p.hint', 'A small venue: front and back washes, an LED bar, house lights and two moving spots, with 32 cues, 26 effects, 8 chases, groups, presets and two Pilot pages. The import maps it onto the fixtures patched here and adds what is missing; items whose names already exist are left alone.'),
          h('label.check', [upgrade, ' Also update fade, effects and chase stops of cues that already exist']),
          actionHost, result,
        ]),
        h('section.panel', { 'aria-labelledby': 'tpl-title' }, [
          h('h3.sub-title#tpl-title', 'Effect templates'),
          h('p.hint', 'Adds a stopped copy on every fixture here that can take the effect.'),
          templates,
        ]),
        h('section.panel', { 'aria-labelledby': 'file-title' }, [
          h('h3.sub-title#file-title', 'Show file'),
          h('p.hint', 'Export keeps a copy of the show on this computer. Opening a file replaces the show on the engine (output must be stopped).'),
          fileHost, fileMsg,
        ]),
      ]),
    ]);
    renderTemplates();
    LX.on((what) => { if (what === 'key-accepted') L.dom.replace(result, []); });
  }

  (L.deskPanels = L.deskPanels || {})['desk-library'] = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
