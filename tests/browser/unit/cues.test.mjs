import test from 'node:test';
import assert from 'node:assert/strict';
import { loadWeb } from '../lib/load-web.mjs';

const L = loadWeb(['lighting-models.js', 'desk.js']);
const D = L.desk;
const plain = (x) => JSON.parse(JSON.stringify(x));
const A = '11111111-1111-4111-8111-111111111111';
const B = '22222222-2222-4222-8222-222222222222';
const F = '33333333-3333-4333-8333-333333333333';
const patch = () => ({
  fixtures: [{ id: F, name: 'Par', universe: 1, address: 1, profile: L.models.catalogueProfile('dimmer'), values: [200] }],
  cues: [{ id: A, name: 'One', cueNumber: 1, looks: [] }, { id: B, name: 'Two', cueNumber: 2, fadeMs: 500, looks: [] }],
  chases: [{ id: 'C', name: 'Ch', cueIDs: [A, B] }],
  executors: [{ id: 'X', slot: 1, actions: [{ kind: 'cue', targetID: B }] }, { id: 'Y', slot: 2, actions: [{ kind: 'cue', targetID: A }, { kind: 'cue', targetID: B }] }],
  timelines: [{ id: 'T', clips: [{ id: 'K', cueID: B }] }],
  pilotPages: [{ id: 'P', cueIDs: [B] }],
  cueFire: { id: 'Q', cueID: B, paused: false },
});

test('editing a cue checks name, number and times as typed', () => {
  const cases = [
    // [edit, error or expected { cueNumber, fadeMs, followMs }]
    [{ name: 'Two', number: '2.5', fade: '1,5', follow: '' }, { cueNumber: 2.5, fadeMs: 1500 }],
    [{ name: 'Two', number: '', fade: '0', follow: '0' }, { followMs: 0 }],
    [{ name: ' ', number: '2', fade: '0' }, 'Give the cue a name.'],
    [{ name: 'Two', number: '1', fade: '0' }, 'Cue number 1 is already One.'],
    [{ name: 'Two', number: '2.0005', fade: '0' }, 'A cue number is 0.001 to 999999.999 with at most three decimals.'],
    [{ name: 'Two', number: '0', fade: '0' }, 'A cue number is 0.001 to 999999.999 with at most three decimals.'],
    [{ name: 'Two', number: '2', fade: '601' }, 'The fade time must be 0 to 600 seconds.'],
    [{ name: 'Two', number: '2', fade: '1', follow: '-1' }, 'The follow time must be 0 to 600 seconds.'],
    [{ name: 'Two', number: '2', fade: 'soon' }, 'The fade time must be 0 to 600 seconds.'],
  ];
  for (const [edit, want] of cases) {
    const p = patch();
    if (typeof want === 'string') {
      assert.throws(() => D.editCue(p, B, edit), { message: want }, JSON.stringify(edit));
      assert.deepEqual(plain(p), plain(patch()), 'nothing changed');
    } else {
      const { id, name, looks, ...rest } = plain(D.editCue(p, B, edit));
      assert.deepEqual(rest, want, JSON.stringify(edit));
    }
  }
});

test('deleting a cue takes it out of chases, executors, timelines, pages and the fired cue', () => {
  const p = patch();
  assert.deepEqual(plain(D.cueReferences(p, B)), { chases: 1, executors: 2, timelines: 1, pages: 1 });
  D.deleteCue(p, B.toLowerCase());
  assert.deepEqual(plain(p.cues.map((c) => c.name)), ['One']);
  assert.deepEqual(plain(p.chases[0].cueIDs), [A]);
  assert.deepEqual(plain(p.executors), [{ id: 'Y', slot: 2, actions: [{ kind: 'cue', targetID: A }] }]);
  assert.deepEqual(plain(p.timelines[0].clips), []);
  assert.deepEqual(plain(p.pilotPages[0].cueIDs), []);
  assert.equal(p.cueFire, undefined);
  assert.throws(() => D.deleteCue(p, B), { message: 'That cue no longer exists.' });
});

test('updating a cue replaces or adds the looks of the given fixtures only', () => {
  const p = patch();
  p.cues[0].looks = [{ fixtureID: F, profile: p.fixtures[0].profile, values: [10] }];
  assert.equal(D.updateCue(p, A, [F.toLowerCase()]), 1);
  assert.deepEqual(plain(p.cues[0].looks.map((l) => l.values)), [[200]]);
  assert.equal(D.updateCue(p, B, [F]), 1);
  assert.deepEqual(plain(p.cues[1].looks.map((l) => [l.fixtureID, l.values])), [[F, [200]]]);
  assert.throws(() => D.updateCue(p, A, []), { message: 'Nothing to update: change some levels in the Programmer first.' });
});
