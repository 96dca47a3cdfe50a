// DMX address allocation and the patch editor (fixture table, add and edit forms).
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  // First one-based address from max(1, start) where `width` slots are free in
  // `universe` and the last slot is at most 512; null when there is none.
  function nextLightingAddress(patch, universe, width, start) {
    if (!Number.isInteger(width) || width < 1 || width > 512) return null;
    const taken = new Uint8Array(513);
    for (const f of patch.fixtures || []) {
      if (f.universe !== universe) continue;
      const n = (f.profile && f.profile.channels ? f.profile.channels.length : (f.values || []).length);
      for (let s = f.address; s < f.address + n && s <= 512; s++) if (s >= 1) taken[s] = 1;
    }
    let from = Math.max(1, Number.isInteger(start) ? start : 1);
    for (let a = from; a + width - 1 <= 512; a++) {
      let free = true;
      for (let s = a; s < a + width; s++) if (taken[s]) { free = false; a = s; break; }
      if (free) return a;
    }
    return null;
  }

  // Adds `quantity` fixtures of a profile, each on the next free address from
  // `address` (or from slot 1). Throws a message the desk shows; the patch is
  // only changed when every fixture found room.
  function addLightingFixtures(patch, opts) {
    const quantity = Number(opts.quantity);
    if (!Number.isInteger(quantity) || quantity < 1 || quantity > 32) throw new Error('Add between 1 and 32 fixtures at a time.');
    const name = String(opts.name || '').trim();
    if (name === '') throw new Error('Give the fixture a name.');
    const universe = Number(opts.universe);
    if (!Number.isInteger(universe) || universe < 1 || universe > 63999) throw new Error('Choose a universe from 1 to 63999.');
    const profile = opts.profile;
    if (!profile || !Array.isArray(profile.channels) || profile.channels.length < 1) throw new Error('Choose a fixture profile.');
    const width = profile.channels.length;
    const start = opts.address == null || opts.address === '' ? 1 : Number(opts.address);
    if (!Number.isInteger(start) || start < 1 || start > 512) throw new Error('Choose a start address from 1 to 512.');

    const work = { fixtures: (patch.fixtures || []).slice() };
    const added = [];
    let address = nextLightingAddress(work, universe, width, start);
    for (let k = 1; k <= quantity; k++) {
      if (address == null) throw new Error('Not enough free DMX slots in this universe. Choose another universe or fewer fixtures.');
      const fixture = {
        id: M().newIdentifier(),
        name: quantity > 1 ? name + ' ' + k : name,
        universe,
        address,
        profile: JSON.parse(JSON.stringify(profile)),
        values: profile.channels.map((c) => c.defaultValue),
      };
      work.fixtures.push(fixture);
      added.push(fixture);
      if (k < quantity) address = nextLightingAddress(work, universe, width, address + 1);
    }
    patch.fixtures = work.fixtures;
    return added;
  }

  // Removes a fixture and every reference to it that the document keeps by id.
  function removeLightingFixture(patch, id) {
    const same = (x) => M().sameId(x, id);
    patch.fixtures = (patch.fixtures || []).filter((f) => !same(f.id));
    for (const c of patch.cues || []) c.looks = (c.looks || []).filter((l) => !same(l.fixtureID));
    for (const g of patch.groups || []) g.fixtureIDs = (g.fixtureIDs || []).filter((x) => !same(x));
    for (const e of patch.effects || []) e.fixtureIDs = (e.fixtureIDs || []).filter((x) => !same(x));
    for (const p of patch.pilotPages || []) {
      for (const k of ['dimmerFixtureIDs', 'rgbFixtureIDs']) if (Array.isArray(p[k])) p[k] = p[k].filter((x) => !same(x));
    }
    if (Array.isArray(patch.parks)) patch.parks = patch.parks.filter((l) => !same(l.fixtureID));
    if (patch.isolation) {
      patch.isolation.solos = (patch.isolation.solos || []).filter((x) => !same(x));
      patch.isolation.highlights = (patch.isolation.highlights || []).filter((x) => !same(x));
    }
    if (patch.rigRoom && Array.isArray(patch.rigRoom.placements)) {
      patch.rigRoom.placements = patch.rigRoom.placements.filter((p) => !same(p.fixtureID));
    }
  }

  L.fixtureSetup = { nextLightingAddress, addLightingFixtures, removeLightingFixture };
})(typeof window !== 'undefined' ? window : globalThis);
