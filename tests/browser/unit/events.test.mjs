import test from 'node:test';
import assert from 'node:assert/strict';
import { loadWeb } from '../lib/load-web.mjs';

// Values made inside the script sandbox belong to another realm; compare plain copies.
const plain = (x) => JSON.parse(JSON.stringify(x));

const KEY = 'lumivar.browser-events.v1';
const DEVICE = 'ab'.repeat(16);

// browser-events.js against a session storage of our own.
function load(stored) {
  const data = new Map(stored === undefined ? [] : [[KEY, stored]]);
  const sessionStorage = { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, String(v)) };
  const L = loadWeb(['browser-events.js'], { sessionStorage });
  return { events: L.events, saved: () => JSON.parse(data.get(KEY)) };
}

test('loading drops unknown codes and impossible times, and ignores an oversized history', () => {
  const now = Date.now();
  const entries = [
    { code: 'connection.connected', time: now - 5000 }, { code: 'made.up', time: now - 4000 },
    { code: 'output.armed', time: now + 10 * 86400000 }, { code: 'output.off', time: 1.5 }, { code: 'output.off', time: now - 1000, text: 'kept out' },
  ];
  const { events } = load(JSON.stringify({ schema: 1, deviceId: DEVICE, entries }));
  assert.deepEqual(plain(events.entries().map((e) => e.code)), ['connection.connected', 'output.off']);
  assert.equal(events.deviceId(), DEVICE);
  const big = JSON.stringify({ schema: 1, deviceId: DEVICE, entries: [{ code: 'output.off', time: now }], pad: 'x'.repeat(80000) });
  assert.deepEqual(plain(load(big).events.entries()), []);
  assert.deepEqual(plain(load(JSON.stringify({ schema: 2, deviceId: DEVICE, entries })).events.entries()), []);
});

test('the history keeps 500 codes with times for one device; another device starts afresh', () => {
  const { events, saved } = load();
  events.record('browser.opened');
  events.setDevice(DEVICE.toUpperCase());
  for (let i = 0; i < 600; i++) events.record(i % 2 ? 'output.armed' : 'output.off');
  events.record('not.a.code');
  const s = saved();
  assert.equal(s.schema, 1);
  assert.equal(s.deviceId, DEVICE);
  assert.equal(s.entries.length, 500);
  for (const e of s.entries) assert.deepEqual(Object.keys(e).sort(), ['code', 'time']);
  events.setDevice('cd'.repeat(16));
  assert.deepEqual(saved().entries.map((e) => e.code), ['engine.changed']);
  assert.equal(saved().deviceId, 'cd'.repeat(16));
});
