// The room camera panel: settings read without the key, the camera list, and
// live H.264 decoded by the browser's own decoder. The camera routes are
// answered by the flow (a console and a camera are not part of the run): the
// live stream is an ffmpeg clip framed the way the web service frames it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { watchedContext, connect, ABSENT_SETUP, shot } from '../lib/harness.mjs';

const FRAMES = 10;

// NAL units of an Annex B stream.
function nalUnits(buf) {
  const out = [];
  let start = -1;
  for (let i = 0; i + 3 <= buf.length;) {
    if (buf[i] === 0 && buf[i + 1] === 0 && buf[i + 2] === 1) {
      if (start >= 0) out.push(buf.subarray(start, i > start && buf[i - 1] === 0 ? i - 1 : i));
      i += 3;
      start = i;
    } else i += 1;
  }
  if (start >= 0) out.push(buf.subarray(start));
  return out;
}

// The clip as the web service streams it: a codec record, then one frame
// record per access unit (a new picture starts at a slice whose first
// macroblock is 0, or at a non-slice unit after a slice).
function liveStream(clip) {
  const units = nalUnits(clip);
  const sps = units.find((u) => (u[0] & 0x1f) === 7);
  const codec = 'avc1.' + Buffer.from(sps.subarray(1, 4)).toString('hex');
  const pictures = [];
  let current = [];
  let slice = false;
  for (const u of units) {
    const t = u[0] & 0x1f;
    const isSlice = t >= 1 && t <= 5;
    if (slice && (!isSlice || (u[1] & 0x80))) { pictures.push(current); current = []; slice = false; }
    current.push(u);
    slice = slice || isSlice;
  }
  if (current.length) pictures.push(current);
  const record = (type, content) => {
    const head = Buffer.alloc(5);
    head.writeUInt32BE(content.length + 1, 0);
    head[4] = type;
    return Buffer.concat([head, content]);
  };
  const parts = [record(1, Buffer.from(JSON.stringify({ codec })))];
  pictures.forEach((units, i) => {
    const key = units.some((u) => (u[0] & 0x1f) === 5);
    const fields = Buffer.alloc(9);
    fields[0] = key ? 1 : 0;
    fields.writeBigUInt64BE(BigInt(Math.floor((i * 3000 * 1000000) / 90000)), 1);
    const data = Buffer.concat(units.flatMap((u) => [Buffer.from([0, 0, 0, 1]), u]));
    parts.push(record(2, Buffer.concat([fields, data])));
  });
  return { codec, body: Buffer.concat(parts), pictures: pictures.length };
}

function makeClip() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivar-camera-'));
  const file = path.join(dir, 'clip.h264');
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=30', '-frames:v', String(FRAMES),
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-f', 'h264', file]);
  assert.equal(r.status, 0, 'ffmpeg could not make the clip (scripts/install-deps.sh installs it): ' + (r.stderr || r.error));
  const clip = fs.readFileSync(file);
  fs.rmSync(dir, { recursive: true, force: true });
  return clip;
}

export const tests = [
  {
    name: 'room camera: settings without the key, camera list, live H.264 decoded with WebCodecs',
    async run(env) {
      const stream = liveStream(makeClip());
      assert.equal(stream.pictures, FRAMES);
      const w = await watchedContext(env);
      const seen = [];
      await w.context.route('**/api/protect/**', (route) => {
        const req = route.request();
        const u = new URL(req.url());
        seen.push(req.method() + ' ' + u.pathname + u.search + ' ' + (req.headers().authorization || ''));
        if (u.pathname === '/api/protect/settings')
          return route.fulfill({ status: 200, contentType: 'application/json', body: '{"console":"https://192.168.1.10","fingerprint":"","configured":true}\n' });
        if (u.pathname === '/api/protect/cameras')
          return route.fulfill({ status: 200, contentType: 'application/json', body: '[{"id":"cam1","name":"Door"}]\n' });
        if (u.pathname === '/api/protect/live')
          return route.fulfill({ status: 200, headers: { 'Content-Type': 'application/x-lumivar-video', 'X-Accel-Buffering': 'no' }, body: stream.body });
        return route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found\n' });
      });
      try {
        const page = await w.page('/desk');
        await connect(page, env.key);
        await page.waitForFunction(() => document.querySelector('#camera-console')?.value === 'https://192.168.1.10');
        assert.equal(await page.inputValue('#camera-key'), '');
        assert.equal(await page.getAttribute('#camera-key', 'placeholder'), 'Stored; leave empty to keep');
        await page.click('#camera-load');
        await page.waitForFunction(() => document.querySelector('#camera-status')?.textContent === '1 cameras');
        assert.equal(await page.inputValue('#camera-list'), 'cam1');
        await page.click('#camera-live');
        await page.waitForFunction((n) => document.querySelector('#camera-status')?.textContent === 'The live view ended · ' + n + ' frames decoded',
          FRAMES, { timeout: 10000 }).catch(async () => assert.fail('live view: ' + (await page.textContent('#camera-status'))));
        assert.equal(await page.getAttribute('#camera-canvas', 'data-codec'), stream.codec);
        const size = await page.$eval('#camera-canvas', (c) => [c.width, c.height, c.hidden]);
        assert.deepEqual(size, [64, 48, false]);
        // The decoded picture is not blank: the test pattern has colour.
        const colours = await page.$eval('#camera-canvas', (c) => {
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          const set = new Set();
          for (let i = 0; i < d.length; i += 4 * 7) set.add(d[i] >> 5 << 6 | d[i + 1] >> 5 << 3 | d[i + 2] >> 5);
          return set.size;
        });
        assert.ok(colours > 4, 'the decoded frame shows the test pattern');
        assert.ok(seen.some((s) => s.startsWith('GET /api/protect/live?id=cam1 Bearer ' + env.key)), seen.join('\n'));
        await shot(env, page, 'desk-camera-live');
        assert.deepEqual(w.issues({ allow: ABSENT_SETUP }), []);
      } finally {
        await w.close();
      }
    },
  },
];
