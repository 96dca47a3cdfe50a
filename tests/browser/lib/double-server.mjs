// A stand-in for the web service and the lighting state service, for developing
// and testing the pages before (or beside) the real processes: the same page
// paths and security headers, and an in-memory lighting API with the key,
// revision, validation and output rules the desk depends on.
import http from 'node:http';
import { readFile, readdir } from 'node:fs/promises';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { webRoot } from './load-web.mjs';
import { validateLightingPatch, validateOutputRoutes, parseJsonTree } from './show-rules.mjs';

const FIXTURE_LIBRARY = '/usr/share/qlcplus/fixtures';

const ASSETS = ['/', '/desk', '/device', '/pilot', '/screen', '/app.js', '/rig.js', '/desk.js', '/rig.css', '/rig.html', '/setup.js',
  '/theme.js', '/base.css', '/kit.html', '/pilot.js', '/screen.js', '/style.css', '/theme.css', '/owner.css', '/pilot.css', '/setup.html',
  '/lighting.js', '/rig-desk.js', '/app-shell.js', '/desk-tools.js', '/simulation.js', '/app-shell.css', '/components.css',
  '/desk-camera.js', '/pilot-models.js', '/venue-import.js', '/desk-console.js', '/desk-console.css', '/fixture-setup.js', '/fixture-library.js',
  '/owner-connect.js', '/pilot-console.js', '/browser-events.js', '/pilot-console.css', '/desk-brand-view.js', '/desk-programmer.js',
  '/lighting-models.js', '/playback-studio.js', '/venue-library.json', '/engine-discovery.js', '/device-dashboard.js', '/performance-client.js',
  '/engine-connection.js', '/engine-output.js', '/programmer-fixtures.js', '/programmer-attributes.js', '/programmer-presets.js',
  '/programmer-record.js', '/studio-parts.js', '/studio-effect-editor.js', '/studio-chase-editor.js', '/studio-timeline-editor.js',
  '/studio-editor-frame.js'];
const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
const RIG_CSP = "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'; frame-ancestors 'self'; base-uri 'none'; form-action 'none'";
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.json': 'application/json' };
const DEFAULT_PATCH = '{"fixtures":[],"cues":[],"groups":[],"presets":[],"pilotPages":[]}';
const EMITTERS = new Set(['uv', 'red', 'blue', 'amber', 'green', 'white', 'dimmer', 'intensity']);

export async function startDouble(opts = {}) {
  const key = opts.key || randomBytes(32).toString('hex');
  const mode = opts.engineMode || 'pi';
  const store = {
    deviceId: randomBytes(16).toString('hex'),
    revision: 0,
    patchText: DEFAULT_PATCH,
    routes: [],
    armed: false,
    blackout: false,
    darkFrames: null,
    // A live gesture: { token, sequence, patchText, changed, expires }.
    performance: null,
    setup: opts.setup || null,
    reboots: 0,
  };

  function send(res, status, body, headers = {}) {
    res.writeHead(status, headers);
    res.end(body);
  }
  const text = (res, status, msg, headers = {}) => send(res, status, msg + '\n', { 'Content-Type': 'text/plain; charset=utf-8', ...headers });
  const json = (res, status, v, headers = {}) => send(res, status, JSON.stringify(v) + '\n', { 'Content-Type': 'application/json', ...headers });
  const readBody = (req, cap) => new Promise((resolve, reject) => {
    const chunks = []; let n = 0;
    req.on('data', (c) => { n += c.length; if (n > cap) { reject(new Error('too large')); req.destroy(); } else chunks.push(c); });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });

  function snapshotText(patchText = store.patchText) {
    return `{"schema":1,"deviceId":"${store.deviceId}","revision":${store.revision},"patch":${patchText},"outputEnabled":false}`;
  }
  let fixtures = null;
  async function fixtureIndex() {
    if (fixtures) return fixtures;
    let makers;
    try { makers = await readdir(FIXTURE_LIBRARY, { withFileTypes: true }); } catch { return null; }
    const list = [];
    const named = (t, tag) => {
      const m = new RegExp('<' + tag + '>([^<]*)</' + tag + '>').exec(t);
      return m ? m[1].replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&').trim() : '';
    };
    for (const d of makers.filter((m) => m.isDirectory())) {
      for (const f of (await readdir(path.join(FIXTURE_LIBRARY, d.name), { withFileTypes: true })).filter((x) => x.isFile() && x.name.endsWith('.qxf'))) {
        const t = (await readFile(path.join(FIXTURE_LIBRARY, d.name, f.name), 'utf8')).slice(0, 16384);
        const manufacturer = named(t, 'Manufacturer');
        const model = named(t, 'Model');
        if (manufacturer && model) list.push({ id: d.name + '/' + f.name, manufacturer, model, search: (manufacturer + ' ' + model).toLowerCase() });
      }
    }
    fixtures = list.sort((a, b) => (a.search < b.search ? -1 : a.search > b.search ? 1 : 0));
    return fixtures;
  }

  function authorize(req, res) {
    if (req.headers.authorization !== 'Bearer ' + key) { text(res, 401, 'Control key required'); return false; }
    const origin = req.headers.origin;
    if (origin) {
      let ok = false;
      try { const u = new URL(origin); ok = u.protocol === 'http:' && u.host === req.headers.host && (u.pathname === '/' || u.pathname === ''); } catch { ok = false; }
      if (!ok) { text(res, 403, 'Same-origin control only'); return false; }
    }
    return true;
  }

  function fixturesOf(patchText) { return JSON.parse(patchText).fixtures; }

  // Static render: each fixture's own values, later fixtures win, overlaps listed.
  function render(patchText) {
    const fixtures = fixturesOf(patchText);
    const frames = new Map(); const writers = new Map();
    for (const f of fixtures) {
      if (!frames.has(f.universe)) frames.set(f.universe, new Array(512).fill(0));
      const slots = frames.get(f.universe);
      f.values.forEach((v, i) => {
        const s = f.address + i; slots[s - 1] = v;
        const k = f.universe + '/' + s;
        if (!writers.has(k)) writers.set(k, []);
        writers.get(k).push(f.id);
      });
    }
    const universes = [...frames.keys()].sort((a, b) => a - b);
    const overlaps = [];
    for (const u of universes) for (let s = 1; s <= 512; s++) { const w = writers.get(u + '/' + s); if (w && w.length > 1) overlaps.push({ universe: u, address: s, fixtureIDs: w }); }
    return { frames: universes.map((u) => ({ universe: u, slots: frames.get(u) })), overlaps };
  }

  function footprint(patchText) {
    const routed = new Set(store.routes.map((r) => r.universe));
    const populated = new Set(); const fp = {};
    for (const f of fixturesOf(patchText)) {
      if (!routed.has(f.universe)) continue;
      if (f.profile.id.toLowerCase() === 'led-bar-rgb-7' || `${f.profile.id} ${f.profile.name}`.toLowerCase().includes('unverified')) return { error: `universe ${f.universe} contains an unverified fixture profile` };
      populated.add(f.universe);
      fp[f.id.toLowerCase()] = JSON.stringify([f.id, f.universe, f.address, f.profile]);
    }
    for (const u of routed) if (!populated.has(u)) return { error: `routed universe ${u} has no fixtures` };
    return { fp };
  }

  function outputStatus() {
    const o = {};
    if (mode === 'rehearsal') o.inhibited = 'Rehearsal · physical output disabled';
    return { ...o, armed: store.armed, blackout: store.blackout, routes: store.routes, deviceId: store.deviceId, revision: store.revision };
  }

  // Performance sessions, as the store keeps them: one at a time, rendered live,
  // saved once at the end or 2 s after the last command.
  const PERF_FIXTURE = new Set(['dimmer', 'intensity', 'red', 'green', 'blue', 'white', 'uv', 'pan', 'panFine', 'tilt', 'tiltFine']);
  function livePatchText() { return store.performance ? store.performance.patchText : store.patchText; }
  function finishPerformance() {
    const s = store.performance;
    store.performance = null;
    if (s && s.changed) { store.patchText = s.patchText; store.revision += 1; }
  }
  function expirePerformance() { if (store.performance && Date.now() >= store.performance.expires) finishPerformance(); }
  function applyValues(patchText, values) {
    const patch = JSON.parse(patchText);
    const seen = new Set();
    for (const v of values) {
      const key = `${v.fixtureID || ''}/${v.effectID || ''}/${v.attribute}`.toLowerCase();
      if (seen.has(key) || !Number.isFinite(v.value)) throw new Error('Invalid or repeated performance value');
      seen.add(key);
      if (v.attribute === 'master' && !v.fixtureID && !v.effectID && v.value >= 0 && v.value <= 1) { patch.master = v.value; continue; }
      if (!PERF_FIXTURE.has(v.attribute) || !v.fixtureID || v.effectID || !Number.isInteger(v.value) || v.value < 0 || v.value > 255) throw new Error('Unsupported fixture control or level');
      let n = 0;
      for (const f of patch.fixtures) {
        if (f.id.toLowerCase() !== v.fixtureID.toLowerCase()) continue;
        f.profile.channels.forEach((c, i) => { if (c.id === v.attribute && i < f.values.length) { f.values[i] = v.value; n++; } });
      }
      if (!n) throw new Error('Fixture control is missing; reload before editing');
    }
    const text = JSON.stringify(patch);
    const verdict = validateLightingPatch(text);
    if (verdict) throw new Error(verdict);
    return text;
  }
  async function servePerformance(req, res) {
    if (req.method !== 'POST') return text(res, 405, 'Use POST for performance controls', { Allow: 'POST' });
    let cmd;
    try {
      if (req.headers['content-type'] !== 'application/json') throw new Error();
      cmd = JSON.parse(await readBody(req, 131072));
      if (!cmd || typeof cmd !== 'object' || Object.keys(cmd).some((k) => !['deviceId', 'action', 'revision', 'token', 'sequence', 'values'].includes(k))) throw new Error();
      if ((cmd.values || []).length > 1024) throw new Error();
    } catch { return text(res, 400, 'Invalid performance command'); }
    if (cmd.deviceId !== store.deviceId) return text(res, 409, 'Wrong device identity');
    expirePerformance();
    const cont = () => json(res, 200, { active: true, deviceId: store.deviceId, revision: store.revision, sequence: store.performance.sequence, token: store.performance.token });
    const values = cmd.values || [];
    if (cmd.action === 'begin') {
      if (store.performance || cmd.revision !== store.revision || cmd.token || cmd.sequence || values.length) return text(res, 409, 'Another controller is performing or the show changed; reload before editing');
      store.performance = { token: randomBytes(32).toString('hex'), sequence: 0, patchText: store.patchText, changed: false, expires: Date.now() + 2000 };
      return cont();
    }
    const s = store.performance;
    if (!s || cmd.token !== s.token || !(cmd.sequence > s.sequence) || cmd.sequence > Number.MAX_SAFE_INTEGER) return text(res, 409, 'Gesture expired or superseded; reconnect before editing');
    if (cmd.action !== 'move' && cmd.action !== 'end') return text(res, 400, 'Unknown performance action');
    if (values.length) {
      try { s.patchText = applyValues(s.patchText, values); } catch (e) { return text(res, 400, e.message); }
      s.changed = true;
    }
    s.sequence = cmd.sequence;
    if (cmd.action === 'end') {
      finishPerformance();
      return send(res, 200, `{"active":false,"deviceId":"${store.deviceId}","state":${snapshotText()}}\n`, { 'Content-Type': 'application/json' });
    }
    s.expires = Date.now() + 2000;
    return cont();
  }

  function disarm() { store.armed = false; store.blackout = false; store.darkFrames = null; }

  async function serveState(req, res, p) {
    expirePerformance();
    const headers = { 'X-Lighting-Revision': String(store.revision), 'X-Device-ID': store.deviceId };
    if (store.performance) headers['X-Performance-State'] = 'live';
    if (p === '/api/lighting/import' && req.method !== 'PUT') return text(res, 405, 'Use PUT to import a patch', { Allow: 'PUT', ...headers });
    if (p === '/api/lighting/frames') {
      if (req.method !== 'GET') return text(res, 405, 'Frames are read-only', { Allow: 'GET', ...headers });
      const r = render(livePatchText());
      return json(res, 200, { schema: 1, deviceId: store.deviceId, revision: store.revision, outputEnabled: false, ...r }, headers);
    }
    if (req.method === 'GET') return send(res, 200, snapshotText(livePatchText()) + '\n', { 'Content-Type': 'application/json', 'X-Cue-Fade-Remaining-Ms': '0', ...headers });
    if (req.method !== 'PUT') return text(res, 405, 'Method not allowed', { Allow: 'GET, PUT', ...headers });
    if (req.headers['content-type'] !== 'application/json') return text(res, 415, 'JSON required', headers);
    let body;
    try { body = await readBody(req, 2097152); } catch { return text(res, 413, 'Lighting document too large', headers); }
    let snap;
    let patchText;
    try {
      const tree = parseJsonTree(body);
      const keys = tree.t === 'obj' ? tree.entries.map(([k]) => k) : [];
      if (keys.length !== 5 || !['schema', 'deviceId', 'revision', 'patch', 'outputEnabled'].every((k) => keys.includes(k))) throw new Error('envelope');
      snap = JSON.parse(body);
      if (snap.schema !== 1 || snap.outputEnabled !== false || typeof snap.deviceId !== 'string' || !Number.isSafeInteger(snap.revision)) throw new Error('envelope');
      patchText = JSON.stringify(snap.patch);
    } catch { return text(res, 400, 'Invalid lighting document', headers); }
    if (snap.deviceId !== store.deviceId) return text(res, 409, 'Wrong device identity', headers);
    if (store.performance) return text(res, 409, 'A live gesture is active; wait for it to finish and reload', headers);
    if (snap.revision !== store.revision) return text(res, 409, 'Revision changed; reload before editing', headers);
    const verdict = validateLightingPatch(patchText);
    if (verdict) return text(res, 400, verdict, headers);
    if (p === '/api/lighting/import' && store.armed) return text(res, 423, 'Stop output before importing a patch', headers);
    if (store.armed) {
      const a = footprint(store.patchText); const b = footprint(patchText);
      if (a.error || b.error) return text(res, 409, a.error || b.error, headers);
      if (JSON.stringify(a.fp, Object.keys(a.fp).sort()) !== JSON.stringify(b.fp, Object.keys(b.fp).sort())) return text(res, 409, 'stop output before changing a routed fixture, address or profile', headers);
    }
    store.patchText = patchText;
    store.revision += 1;
    headers['X-Lighting-Revision'] = String(store.revision);
    return send(res, 200, snapshotText() + '\n', { 'Content-Type': 'application/json', 'X-Cue-Fade-Remaining-Ms': '0', ...headers });
  }

  async function serveOutput(req, res) {
    if (req.method === 'GET') return json(res, 200, outputStatus());
    if (req.method !== 'POST') return text(res, 405, 'Method not allowed', { Allow: 'GET, POST' });
    if (req.headers['content-type'] !== 'application/json') return text(res, 415, 'JSON required');
    let cmd;
    try {
      cmd = JSON.parse(await readBody(req, 65536));
      if (!cmd || typeof cmd !== 'object' || Object.keys(cmd).some((k) => !['deviceId', 'action', 'routes'].includes(k))) throw new Error();
      for (const r of cmd.routes || []) if (Object.keys(r).length !== 4 || ['id', 'universe', 'destination', 'portAddress'].some((k) => r[k] == null)) throw new Error();
    } catch { return text(res, 400, 'Invalid output command'); }
    if (mode === 'rehearsal' && cmd.action !== 'routes') return text(res, 403, 'Unavailable in the disposable rehearsal');
    if (cmd.deviceId !== store.deviceId) return text(res, 409, 'Wrong device identity');
    switch (cmd.action) {
      case 'arm': {
        if (!store.routes.length) return text(res, 409, 'Add at least one controller route before arming');
        if (store.armed) return text(res, 409, 'Already armed; use Resume to leave blackout');
        const f = footprint(store.patchText);
        if (f.error) return text(res, 409, f.error);
        store.armed = true; store.blackout = false;
        break;
      }
      case 'stop': disarm(); break;
      case 'resume':
        if (!store.armed) return text(res, 409, 'Arm output first');
        store.blackout = false;
        break;
      case 'blackout':
        if (!store.armed) return text(res, 409, 'Arm output before blackout');
        store.blackout = true;
        break;
      case 'routes': {
        if (store.armed) return text(res, 409, 'Stop output before changing routes');
        const m = validateOutputRoutes(cmd.routes || []);
        if (m) return text(res, 400, m);
        store.routes = cmd.routes || [];
        break;
      }
      default: return text(res, 400, 'Unknown output action');
    }
    return json(res, 200, outputStatus());
  }

  function status() {
    return {
      engineMode: mode, links: [{ name: 'eth0', state: 'up', receivedBytes: 48213544, transmittedBytes: 9123456 }],
      networkObservation: 'interfaces', services: { 'avahi-daemon.service': 'active', 'lumivar.service': 'active', 'ssh.service': 'active' },
      setup: { ready: false, checks: [
        { id: 'identity', title: 'Device identity', ready: true, detail: 'Generated automatically and retained across restarts' },
        { id: 'network', title: 'Network connection', ready: true, detail: 'An active local address is assigned' },
        { id: 'storage', title: 'SD card expansion', ready: false, detail: 'The root filesystem has grown beyond the base image' },
        { id: 'bootstrap', title: 'Appliance process', ready: true, detail: 'The preview bootstrap service is running' },
        { id: 'ssh', title: 'SSH access', ready: true, detail: 'Key-only access is available for your authorized Macs' },
        { id: 'discovery', title: 'Device discovery', ready: true, detail: 'The local discovery service is running' }] },
      developmentPreview: mode === 'rehearsal', requestId: randomBytes(16).toString('hex'), observedAt: new Date().toISOString(),
      displayName: mode === 'rehearsal' ? 'Lumivar · Rehearsal' : 'Lumivar', hostname: 'stage-pi', model: 'Raspberry Pi 5 Model B Rev 1.0',
      architecture: 'arm64', os: 'linux', osUptimeSeconds: 273840.5, memoryTotalBytes: 8454144000, memoryAvailableBytes: 6912345088,
      storageTotalBytes: 63864569856, storageAvailableBytes: 51234567890, addresses: [{ interface: 'eth0', address: '192.168.1.23/24' }],
      bootstrap: { deviceId: store.deviceId, stage: 'bootstrap', outputEnabled: false, ready: true, serviceState: 'active' },
      pairingImplemented: false, lightingEngineImplemented: false, configurationReadOnly: false,
    };
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const p = decodeURIComponent(url.pathname);
    res.setHeader('X-Request-ID', randomBytes(16).toString('hex'));
    res.setHeader('Cache-Control', 'no-store');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('Cross-Origin-Resource-Policy', 'same-origin');
    res.setHeader('Content-Security-Policy', CSP);
    const host = (req.headers.host || '').replace(/:\d+$/, '');
    if (!['127.0.0.1', 'localhost'].includes(host)) return text(res, 403, 'Use the appliance hostname or local address');
    try {
      if (p === '/api/screen-layout') return send(res, 200, '{"schemaVersion":1,"scale":0}', { 'Content-Type': 'application/json' });
      if (p === '/api/setup') {
        if (req.method !== 'GET') return text(res, 405, 'GET required');
        return store.setup ? json(res, 200, store.setup) : text(res, 404, '404 page not found');
      }
      if (p === '/' && store.setup) { res.writeHead(303, { Location: '/setup.html' }); return res.end(); }
      if (['/api/lighting', '/api/lighting/import', '/api/lighting/frames'].includes(p)) { if (authorize(req, res)) await serveState(req, res, p); return; }
      if (p === '/api/output') { if (authorize(req, res)) await serveOutput(req, res); return; }
      if (p === '/api/lighting/performance') { if (authorize(req, res)) await servePerformance(req, res); return; }
      if (p === '/api/playback/flash') {
        if (!authorize(req, res)) return;
        await readBody(req, 32768);
        return store.armed && store.blackout ? text(res, 409, 'Flash inhibited') : send(res, 204, '');
      }
      // The pump of a web service that has not sent anything: output in the double
      // never reaches a network, so no host ever appears. Like the real route, it
      // asks for no key.
      if (p === '/api/output/pump') {
        if (req.method !== 'GET') return text(res, 405, 'Read-only', { Allow: 'GET' });
        return json(res, 200, { sending: false, stale: false, hosts: [] });
      }
      // Node discovery on a machine without a private IPv4 interface: nothing to
      // list, so every poll names an interface that is not there.
      if (p === '/api/discovery') {
        if (mode === 'rehearsal') return text(res, 403, 'Network discovery is unavailable in rehearsal mode');
        if (!authorize(req, res)) return;
        if (req.method === 'GET') return json(res, 200, []);
        if (req.method !== 'POST') return text(res, 405, 'Method not allowed', { Allow: 'GET, POST' });
        let body;
        try {
          if (req.headers['content-type'] !== 'application/json') throw new Error();
          body = JSON.parse(await readBody(req, 2048));
          if (!body || typeof body !== 'object' || Array.isArray(body) || typeof body.address !== 'string' || (body.target != null && typeof body.target !== 'string')) throw new Error();
        } catch { return text(res, 400, 'Expected interface and optional target'); }
        return text(res, 409, 'Interface no longer available');
      }
      // The device's fixture library, read from the installed package as the web
      // service reads it: identities from its own index, never a client path.
      if (p === '/api/fixture-library' || p === '/api/fixture-library/definition') {
        if (!authorize(req, res)) return;
        if (req.method !== 'GET') return text(res, 405, 'GET required', { Allow: 'GET' });
        const lib = await fixtureIndex();
        if (!lib) return text(res, 404, 'No fixture library is installed on this device');
        if (p === '/api/fixture-library/definition') {
          const hit = lib.find((e) => e.id === url.searchParams.get('id'));
          if (!hit) return text(res, 404, 'Unknown fixture definition');
          return send(res, 200, await readFile(path.join(FIXTURE_LIBRARY, hit.id)), { 'Content-Type': 'application/xml; charset=utf-8' });
        }
        const words = (url.searchParams.get('q') || '').toLowerCase().split(' ').filter(Boolean);
        const found = lib.filter((e) => words.every((w) => e.search.includes(w)));
        return json(res, 200, { fixtures: found.slice(0, 50).map(({ id, manufacturer, model }) => ({ id, manufacturer, model })), total: found.length, truncated: found.length > 50 });
      }
      if (p === '/api/system/reboot') {
        if (!authorize(req, res)) return;
        if (mode === 'rehearsal') return text(res, 403, 'Unavailable in the disposable rehearsal');
        const body = JSON.parse(await readBody(req, 1024));
        if (body.deviceId !== store.deviceId) return text(res, 409, 'Wrong device identity');
        store.reboots += 1;
        return json(res, 202, { deviceId: store.deviceId, rebooting: true });
      }
      if (req.method !== 'GET' && req.method !== 'HEAD') return text(res, 405, 'Read-only dashboard', { Allow: 'GET, HEAD' });
      if (p === '/api/status' || p === '/api/status/download') return json(res, 200, status());
      if (p === '/api/health') return json(res, 200, { engineMode: mode, outputState: 'unknown', requestId: randomBytes(16).toString('hex'), web: 'ready' });
      if (!ASSETS.includes(p)) return text(res, 404, '404 page not found');
      const file = p === '/' || p === '/desk' || p === '/device' ? '/index.html' : p === '/screen' ? '/screen.html' : p === '/pilot' ? '/pilot.html' : p;
      if (p === '/rig.html') res.setHeader('Content-Security-Policy', RIG_CSP);
      let data;
      try { data = await readFile(path.join(webRoot, file)); } catch { return text(res, 404, '404 page not found'); }
      return send(res, 200, req.method === 'HEAD' ? '' : data, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    } catch (e) {
      return text(res, 500, 'test double failure: ' + e.message);
    }
  });
  await new Promise((resolve) => server.listen(opts.port || 0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    baseURL: `http://127.0.0.1:${port}`,
    key,
    store,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Run by itself: node tests/browser/lib/double-server.mjs [port] [pi|rehearsal]
if (import.meta.url === `file://${process.argv[1]}`) {
  const d = await startDouble({ port: Number(process.argv[2]) || 8099, engineMode: process.argv[3] || 'pi' });
  console.log(`desk double on ${d.baseURL}/desk  control key ${d.key}`);
}
