import test from 'node:test';
import assert from 'node:assert/strict';

// Values made inside the script sandbox belong to another realm; compare plain copies.
const plain = (x) => JSON.parse(JSON.stringify(x));
import { loadWeb } from '../lib/load-web.mjs';

const L = loadWeb(['lighting-models.js', 'fixture-setup.js']);
const { nextLightingAddress, addLightingFixtures } = L.fixtureSetup;
const profile = (id) => L.models.catalogueProfile(id);
const at = (address, width, universe = 1) => ({ id: 'X', universe, address, profile: { channels: new Array(width).fill({}) }, values: new Array(width).fill(0) });

test('next free address skips taken slots and respects the end of the universe', () => {
  const p = { fixtures: [at(1, 10), at(1, 4, 2)] };
  assert.equal(nextLightingAddress(p, 1, 1), 11);
  assert.equal(nextLightingAddress(p, 1, 502), 11);
  assert.equal(nextLightingAddress(p, 1, 503), null);
  assert.equal(nextLightingAddress(p, 2, 4, 3), 5, 'a start inside a fixture moves past it');
  assert.equal(nextLightingAddress({ fixtures: [at(5, 4)] }, 1, 4), 1, 'a gap before a fixture is used');
  assert.equal(nextLightingAddress(p, 1, 0), null);
  assert.equal(nextLightingAddress(p, 1, 513), null);
});

test('adding fixtures places each after the previous, names them and keeps defaults', () => {
  const p = { fixtures: [at(5, 4)] };
  const added = addLightingFixtures(p, { profile: profile('rgb-dimmer'), name: ' Wash ', quantity: 3, universe: 1 });
  assert.deepEqual(plain(added.map((f) => [f.name, f.address])), [['Wash 1', 1], ['Wash 2', 9], ['Wash 3', 13]]);
  assert.equal(p.fixtures.length, 4);
  const head = addLightingFixtures(p, { profile: profile('generic-moving-rgbw-16'), name: 'Spot', quantity: 1, universe: 1 })[0];
  assert.equal(head.name, 'Spot');
  assert.deepEqual(plain(head.values), [128, 0, 128, 0, 0, 0, 0, 0, 0]);
  assert.match(head.id, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
});

test('adding fixtures that do not fit changes nothing', () => {
  const p = { fixtures: [] };
  const seven = profile('led-bar-rgb-7');
  assert.throws(() => addLightingFixtures(p, { profile: seven, name: 'Bar', quantity: 3, universe: 1, address: 505 }),
    { message: 'Not enough free DMX slots in this universe. Choose another universe or fewer fixtures.' });
  assert.deepEqual(plain(p.fixtures), []);
  assert.throws(() => addLightingFixtures(p, { profile: seven, name: 'Bar', quantity: 33, universe: 1 }), { message: 'Add between 1 and 32 fixtures at a time.' });
  assert.throws(() => addLightingFixtures(p, { profile: seven, name: 'Bar', quantity: 0, universe: 1 }), { message: 'Add between 1 and 32 fixtures at a time.' });
  assert.throws(() => addLightingFixtures(p, { profile: seven, name: '   ', quantity: 1, universe: 1 }), { message: 'Give the fixture a name.' });
});

test('a chosen address that overlaps another fixture is refused with the next free address', () => {
  const wash = { ...at(5, 4), id: 'W', name: 'Wash' };
  const house = { ...at(9, 1), id: 'H', name: 'House' };
  const tail = { ...at(510, 1), id: 'T', name: 'Tail' };
  const p = () => ({ fixtures: [wash, house, tail] });
  const cases = [
    // [address, width, message, free address]
    [7, 4, 'Slots 1.007–1.010 overlap Wash (1.005). The next free address is 1.010.', 10],
    [2, 4, 'Slots 1.002–1.005 overlap Wash (1.005). The next free address is 1.010.', 10],
    [9, 1, 'Slot 1.009 overlaps House (1.009). The next free address is 1.010.', 10],
    [509, 4, 'Slots 1.509–1.512 overlap Tail (1.510). The next free address is 1.001.', 1],
  ];
  for (const [address, width, message, free] of cases) {
    const q = p();
    assert.throws(() => addLightingFixtures(q, { profile: { channels: new Array(width).fill({ defaultValue: 0 }) }, name: 'New', quantity: 1, universe: 1, address }),
      (e) => e.message === message && e.freeAddress === free, `address ${address}`);
    assert.equal(q.fixtures.length, 3, 'nothing added');
  }
  // Free slots, another universe, and the fixture itself when it is edited.
  const { checkAddressFree } = L.fixtureSetup;
  assert.doesNotThrow(() => checkAddressFree(p(), 1, 1, 4));
  assert.doesNotThrow(() => checkAddressFree(p(), 2, 5, 4));
  assert.doesNotThrow(() => checkAddressFree(p(), 1, 6, 3, 'w'), 'moving within its own slots');
  assert.throws(() => checkAddressFree({ fixtures: [at(1, 512)] }, 1, 1, 2), (e) => e.freeAddress === null && /No 2-slot range is free in universe 1\./.test(e.message));
  // Without a chosen address the first free one is taken, as before.
  const q = p();
  assert.equal(addLightingFixtures(q, { profile: profile('dimmer'), name: 'D', quantity: 1, universe: 1 })[0].address, 1);
});
