// Fixture profile catalogue, identifiers and small helpers over the show document.
// Plain script: everything hangs off globalThis.Lumivar so the pages, the rig frame
// and the node tools can share it without a build step.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});

  // Channel names: the generic entries capitalise the identity; the vendor entries
  // spell their channels out the way the fixtures' manuals label them.
  function capitalise(id) {
    if (id === 'panFine') return 'Pan fine';
    if (id === 'tiltFine') return 'Tilt fine';
    return id.charAt(0).toUpperCase() + id.slice(1);
  }
  function spelled(id) {
    const special = { ledBelt: 'LED belt', colorWheel: 'Colour wheel', autoMode: 'Auto mode', autoSpeed: 'Auto speed',
      effectSpeed: 'Effect speed', panFine: 'Pan fine', tiltFine: 'Tilt fine' };
    if (special[id]) return special[id];
    let m = /^effect(\d+)$/.exec(id);
    if (m) return 'Effect ' + m[1];
    m = /^cell(\d+)(Preset|Red|Green|Blue)$/.exec(id);
    if (m) return 'Cell ' + m[1] + ' ' + m[2].toLowerCase();
    return capitalise(id);
  }

  const cells = (suffixes) => {
    const out = [];
    for (let n = 1; n <= 16; n++) for (const s of suffixes) out.push('cell' + n + s);
    return out;
  };
  const xpc12 = ['pan', 'panFine', 'tilt', 'tiltFine', 'colorWheel', 'gobo', 'strobe', 'dimmer', 'speed', 'auto', 'reset', 'ledBelt'];

  const CATALOGUE = [
    { id: 'rgb-dimmer', name: 'RGB + dimmer', generic: true, channels: ['red', 'green', 'blue', 'dimmer'] },
    { id: 'rgb', name: 'RGB', generic: true, channels: ['red', 'green', 'blue'] },
    { id: 'dimmer', name: 'Dimmer', generic: true, channels: ['dimmer'] },
    { id: 'generic-moving-rgbw-8', name: 'Generic moving head RGBW · 8-bit', generic: true,
      channels: ['pan', 'tilt', 'dimmer', 'red', 'green', 'blue', 'white'] },
    { id: 'generic-moving-rgbw-16', name: 'Generic moving head RGBW · 16-bit', generic: true,
      channels: ['pan', 'panFine', 'tilt', 'tiltFine', 'dimmer', 'red', 'green', 'blue', 'white'] },
    { id: 'oppsk-rgbw-strobe-bar-9', name: 'OPPSK RGBW strobe bar · 9CH',
      channels: ['dimmer', 'red', 'green', 'blue', 'white', 'strobe', 'effect1', 'effect2', 'effectSpeed'] },
    { id: 'xpcledyz-mini-moving-head-12', name: 'XPCLEDYZ mini moving head · 12CH', channels: xpc12 },
    { id: 'xpcleoyz-xpcyt-11-unverified', name: 'XPCLEOYZ XPCYT · 11CH (unverified)', channels: xpc12.slice(0, 11) },
    { id: 'blizzard-stormchaser-supercell-7', name: 'Blizzard StormChaser Supercell · 7CH',
      channels: ['dimmer', 'strobe', 'red', 'green', 'blue', 'autoMode', 'autoSpeed'] },
    { id: 'blizzard-stormchaser-supercell-20', name: 'Blizzard StormChaser Supercell · 20CH',
      channels: ['dimmer', 'strobe'].concat(cells(['Preset']), ['autoMode', 'autoSpeed']) },
    { id: 'blizzard-stormchaser-supercell-52', name: 'Blizzard StormChaser Supercell · 52CH',
      channels: ['dimmer', 'strobe'].concat(cells(['Red', 'Green', 'Blue']), ['autoMode', 'autoSpeed']) },
    { id: 'led-bar-rgb-7', name: 'RGB LED bar (label chart) · 7CH',
      channels: ['red', 'green', 'blue', 'macro', 'speed', 'flash', 'dimmer'] },
  ];

  // A fresh profile record for a catalogue entry, as it is stored in fixtures and looks.
  function catalogueProfile(id) {
    const entry = CATALOGUE.find((e) => e.id === id);
    if (!entry) return null;
    return {
      id: entry.id,
      name: entry.name,
      channels: entry.channels.map((c) => ({
        id: c,
        name: entry.generic ? capitalise(c) : spelled(c),
        defaultValue: c === 'pan' || c === 'tilt' ? 128 : 0,
      })),
    };
  }

  // Random version-4 UUID in upper case. crypto.randomUUID is missing outside
  // secure contexts (a desk opened as http://pi.local:8080), getRandomValues is not.
  function newIdentifier() {
    const b = new Uint8Array(16);
    root.crypto.getRandomValues(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('').toUpperCase();
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function validUUID(s) {
    if (typeof s !== 'string' || s.length !== 36) return false;
    if (s[8] !== '-' || s[13] !== '-' || s[18] !== '-' || s[23] !== '-') return false;
    const rest = s.replace(/-/g, '');
    return rest.length % 2 === 0 && /^[0-9a-fA-F]*$/.test(rest);
  }

  const sameId = (a, b) => typeof a === 'string' && typeof b === 'string' && a.toLowerCase() === b.toLowerCase();
  const findById = (list, id) => (list || []).find((x) => sameId(x.id, id));
  const channelIds = (fixture) => ((fixture.profile && fixture.profile.channels) || []).map((c) => c.id);
  const channelIndex = (fixture, id) => channelIds(fixture).indexOf(id);
  const hasChannel = (fixture, id) => channelIndex(fixture, id) >= 0;
  const hasRGB = (fixture) => ['red', 'green', 'blue'].every((c) => hasChannel(fixture, c));
  const hasPanTilt = (fixture) => hasChannel(fixture, 'pan') && hasChannel(fixture, 'tilt');
  const intensityIndex = (fixture) => {
    const ids = channelIds(fixture);
    const i = ids.indexOf('dimmer');
    return i >= 0 ? i : ids.indexOf('intensity');
  };

  // Pan or tilt as one number: coarse alone (max 255) or coarse*256+fine (max 65535).
  function axisValue(fixture, axis) {
    const c = channelIndex(fixture, axis);
    if (c < 0) return null;
    const f = channelIndex(fixture, axis + 'Fine');
    if (f < 0) return { value: fixture.values[c], max: 255 };
    return { value: fixture.values[c] * 256 + fixture.values[f], max: 65535 };
  }
  // Shared travel 0..1 of a head; pan mirrored when the fixture is hung flipped.
  function axisTravel(fixture, axis) {
    const a = axisValue(fixture, axis);
    if (!a) return null;
    const t = a.value / a.max;
    return axis === 'pan' && fixture.panFlip === true ? 1 - t : t;
  }
  // Writes a travel 0..1 back into the coarse (and fine) channel.
  function setAxisTravel(fixture, axis, travel) {
    const c = channelIndex(fixture, axis);
    if (c < 0) return false;
    let t = Math.min(1, Math.max(0, travel));
    if (axis === 'pan' && fixture.panFlip === true) t = 1 - t;
    const f = channelIndex(fixture, axis + 'Fine');
    if (f < 0) {
      fixture.values[c] = Math.round(t * 255);
    } else {
      const v = Math.round(t * 65535);
      fixture.values[c] = Math.floor(v / 256);
      fixture.values[f] = v % 256;
    }
    return true;
  }

  function profileNeedsCheck(profile) {
    if (!profile) return false;
    const id = String(profile.id || '');
    const name = String(profile.name || '');
    return id.toLowerCase().includes('unverified') || name.toLowerCase().includes('unverified') || id === 'led-bar-rgb-7';
  }

  // Status label shown beside each fixture in the patch; "Mapped" only says a
  // route exists for its universe, not that light comes out.
  function fixtureStatus(fixture, routes) {
    if (profileNeedsCheck(fixture.profile)) return 'Check profile';
    if (!Array.isArray(routes)) return 'Mapping unknown';
    if (!routes.some((r) => r.universe === fixture.universe)) return 'No route';
    return 'Mapped';
  }

  // Slots each fixture writes, as "universe/slot" keys; returns the overlapping fixture ids.
  function overlappingFixtures(patch) {
    const owners = new Map();
    const hits = new Set();
    for (const f of patch.fixtures || []) {
      const n = (f.values || []).length;
      for (let i = 0; i < n; i++) {
        const key = f.universe + '/' + (f.address + i);
        const prev = owners.get(key);
        if (prev) { hits.add(prev.toLowerCase()); hits.add(f.id.toLowerCase()); }
        else owners.set(key, f.id);
      }
    }
    return hits;
  }

  // Cues in stack order: cue number when set, else list position; ties keep list order.
  function cueOrder(cues) {
    return (cues || []).map((c, i) => ({ cue: c, n: typeof c.cueNumber === 'number' ? c.cueNumber : i + 1, i }))
      .sort((a, b) => a.n - b.n || a.i - b.i);
  }

  L.models = {
    CATALOGUE, catalogueProfile, newIdentifier, validUUID, sameId, findById, channelIds, channelIndex, hasChannel,
    hasRGB, hasPanTilt, intensityIndex, axisValue, axisTravel, setAxisTravel, profileNeedsCheck, fixtureStatus,
    overlappingFixtures, cueOrder,
  };
})(typeof window !== 'undefined' ? window : globalThis);
