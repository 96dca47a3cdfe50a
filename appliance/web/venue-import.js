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
  // every fixture here with pan and tilt.
  function mapVenueFixtures(patch, catalogue) {
    const source = catalogue.fixtures || [];
    const target = patch.fixtures || [];
    const map = new Map();
    const firstProfile = source[0] && source[0].profile ? source[0].profile.id : null;
    const alike = target.filter((f) => f.profile && f.profile.id === firstProfile).slice(0, 10);
    source.forEach((f, i) => {
      let to = [];
      if (i < 10 && alike[i]) to = [alike[i]];
      else if (i === 10) to = target.filter((t) => M().hasPanTilt(t));
      map.set(low(f.id), to);
    });
    return map;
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
  // itself is left untouched.
  function importVenueShow(patch, catalogue, upgrade) {
    const out = clone(patch);
    const fixtureMap = mapVenueFixtures(out, catalogue);
    const bindings = { groups: new Map(), presets: new Map(), effects: new Map(), cues: new Map(), chases: new Map(), executors: new Map(), pages: new Map() };
    const report = { added: 0, updated: 0, skipped: 0, lists: { added: [], updated: [], skipped: [] }, mapping: [] };
    const note = (what, kind, name) => { report[what]++; report.lists[what].push({ kind, name }); };

    (catalogue.fixtures || []).forEach((f) => {
      report.mapping.push({ from: f.name, to: fixtureMap.get(low(f.id)).map((t) => t.name) });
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
