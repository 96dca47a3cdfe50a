import test from 'node:test';
import assert from 'node:assert/strict';
import { loadWeb } from '../lib/load-web.mjs';
import { show } from '../lib/engine-api.mjs';
import { validateLightingPatch } from '../lib/show-rules.mjs';

// Values made inside the script sandbox belong to another realm; compare plain copies.
const plain = (x) => JSON.parse(JSON.stringify(x));
const L = loadWeb(['fixture-library.js']);
const { profileFromDraft } = L.fixtureLibrary;
const ch = (kind, custom = '') => ({ kind, custom });

test('an editor draft becomes a profile the show validator accepts, or a clear refusal', () => {
  // [case, draft, channel identities or the refusal]
  const cases = [
    ['vocabulary channels', { name: ' Par ', channels: [ch('dimmer'), ch('red'), ch('green'), ch('blue')] }, ['dimmer', 'red', 'green', 'blue']],
    ['custom names keep a readable identity', { name: 'Fog machine', channels: [ch('custom', ' Fog output '), ch('custom', 'Fan speed 2'), ch('strobe')] },
      ['fogOutput', 'fanSpeed2', 'strobe']],
    ['16-bit position', { name: 'Head', channels: [ch('pan'), ch('panFine'), ch('tilt'), ch('tiltFine')] }, ['pan', 'panFine', 'tilt', 'tiltFine']],
    ['no name', { name: '  ', channels: [ch('dimmer')] }, 'Give the profile a name.'],
    ['no channels', { name: 'Empty', channels: [] }, 'Add at least one channel.'],
    ['too many channels', { name: 'Wall', channels: Array.from({ length: 513 }, (_, i) => ch('custom', 'c' + i)) }, 'A profile has at most 512 channels.'],
    ['a custom channel without letters', { name: 'X', channels: [ch('dimmer'), ch('custom', ' -- ')] }, 'Channel 2 needs a name with letters or digits.'],
    ['a function twice', { name: 'X', channels: [ch('red'), ch('dimmer'), ch('red')] }, 'Channels 1 and 3 are both “red”. Give each channel its own function or name.'],
    ['a custom name that spells a function', { name: 'X', channels: [ch('red'), ch('custom', 'Red')] }, 'Channels 1 and 2 are both “red”. Give each channel its own function or name.'],
  ];
  for (const [what, draft, want] of cases) {
    let profile;
    try { profile = plain(profileFromDraft(draft)); } catch (e) {
      assert.equal(e.message, want, what);
      continue;
    }
    assert.ok(Array.isArray(want), `${what}: built where a refusal was expected`);
    assert.deepEqual(profile.channels.map((c) => c.id), want, what);
    const fixture = { id: '6D1A7E0C-3B1F-4C59-9A0E-3C2B8E5F1A02', name: what, universe: 1, address: 1, profile, values: profile.channels.map((c) => c.defaultValue) };
    assert.equal(validateLightingPatch(show([fixture])), '', `${what} passes the show validator`);
  }
  const head = plain(profileFromDraft({ name: 'Head', channels: [ch('pan'), ch('tilt'), ch('dimmer')] }));
  assert.deepEqual(head.channels.map((c) => c.defaultValue), [128, 128, 0], 'pan and tilt rest in the middle');
  assert.equal(head.id, 'custom-head');
  assert.equal(head.name, 'Head (3 ch)');
});
