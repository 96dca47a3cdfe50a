// Direct calls to the engine with the control key, for preparing and checking
// state around the browser flows (never a substitute for what the page does).
import { randomUUID } from 'node:crypto';
import { loadWeb } from './load-web.mjs';

const M = loadWeb(['lighting-models.js']).models;

export function engineApi(baseURL, key) {
  async function req(path, { method = 'GET', body } = {}) {
    const headers = { Authorization: `Bearer ${key}` };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(baseURL + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    return { status: res.status, text, json: () => JSON.parse(text) };
  }
  async function state() {
    const r = await req('/api/lighting');
    if (r.status !== 200) throw new Error(`GET /api/lighting answered ${r.status}: ${r.text}`);
    return r.json();
  }
  async function output() {
    const r = await req('/api/output');
    if (r.status !== 200) throw new Error(`GET /api/output answered ${r.status}: ${r.text}`);
    return r.json();
  }
  async function command(action, extra = {}) {
    const s = await state();
    const r = await req('/api/output', { method: 'POST', body: { deviceId: s.deviceId, action, ...extra } });
    if (r.status !== 200) throw new Error(`output ${action} answered ${r.status}: ${r.text}`);
    return r.json();
  }
  // Output off, no routes, and the given show; returns the new snapshot.
  async function reset(patch) {
    await command('stop');
    await command('routes', { routes: [] });
    const s = await state();
    const r = await req('/api/lighting/import', { method: 'PUT', body: { ...s, patch } });
    if (r.status !== 200) throw new Error(`import answered ${r.status}: ${r.text}`);
    return r.json();
  }
  async function put(patch) {
    const s = await state();
    const r = await req('/api/lighting', { method: 'PUT', body: { ...s, patch } });
    if (r.status !== 200) throw new Error(`PUT answered ${r.status}: ${r.text}`);
    return r.json();
  }
  return { req, state, output, command, reset, put };
}

// Small shows for the flows.
export function fixture(name, profileId, address, universe = 1) {
  const profile = M.catalogueProfile(profileId);
  return { id: randomUUID().toUpperCase(), name, universe, address, profile, values: profile.channels.map((c) => c.defaultValue) };
}
export function show(fixtures, extra = {}) {
  return { fixtures, cues: [], groups: [], presets: [], pilotPages: [], ...extra };
}
export { M as models };
