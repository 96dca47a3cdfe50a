// Checks the embedded sample show: the counts the rehearsal desk promises, the
// document rules the engine enforces, and the references a show must keep whole.
// Usage: node tests/browser/check-sample-show.mjs   (exit status 1 on any failure)
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { validateLightingPatch } from './lib/show-rules.mjs';
import { loadWeb, webRoot } from './lib/load-web.mjs';

export function checkSampleShow(text) {
  const failures = [];
  const fail = (m) => failures.push(m);
  const verdict = validateLightingPatch(text);
  if (verdict) fail(`document validation: ${verdict}`);
  const show = JSON.parse(text);
  const M = loadWeb(['lighting-models.js']).models;

  const counts = { fixtures: 11, cues: 32, effects: 26, chases: 8, groups: 3, presets: 9, pilotPages: 2, executors: 2 };
  for (const [k, n] of Object.entries(counts)) {
    const got = Array.isArray(show[k]) ? show[k].length : 0;
    if (got !== n) fail(`${k}: expected ${n}, found ${got}`);
  }

  // Identities unique across the whole document (not only within a kind).
  const seen = new Map();
  for (const k of ['fixtures', 'cues', 'effects', 'chases', 'groups', 'presets', 'pilotPages', 'executors']) {
    for (const x of show[k] || []) {
      const id = String(x.id).toLowerCase();
      if (seen.has(id)) fail(`${k} "${x.name}" reuses the identity of ${seen.get(id)}`);
      seen.set(id, `${k} "${x.name}"`);
    }
    // The import matches records by name, so names must be unique per kind.
    const names = (show[k] || []).map((x) => String(x.name).toLowerCase());
    const dup = names.find((n, i) => names.indexOf(n) !== i);
    if (dup) fail(`${k}: name "${dup}" appears twice`);
  }

  // Addresses: in range and without overlaps; profiles straight from the catalogue
  // and all verified, so a routed universe can be armed.
  const slots = new Map();
  for (const f of show.fixtures) {
    const cat = M.catalogueProfile(f.profile.id);
    if (!cat) fail(`fixture "${f.name}" uses profile "${f.profile.id}" outside the catalogue`);
    else if (JSON.stringify(cat) !== JSON.stringify(f.profile)) fail(`fixture "${f.name}" profile differs from the catalogue entry`);
    if (M.profileNeedsCheck(f.profile)) fail(`fixture "${f.name}" uses a profile that needs checking`);
    for (let i = 0; i < f.values.length; i++) {
      const key = `${f.universe}/${f.address + i}`;
      if (slots.has(key)) fail(`fixture "${f.name}" overlaps "${slots.get(key)}" at ${key}`);
      slots.set(key, f.name);
    }
  }
  if (!M.hasPanTilt(show.fixtures[10] || {})) fail('fixture 11 must be the moving-head target (pan and tilt)');

  const byId = (k) => new Set((show[k] || []).map((x) => x.id.toLowerCase()));
  const fixtureIds = byId('fixtures'); const cueIds = byId('cues'); const effectIds = byId('effects');
  const chaseIds = byId('chases'); const groupIds = byId('groups'); const execIds = byId('executors');
  const need = (set, id, what) => { if (!set.has(String(id).toLowerCase())) fail(`${what} points at missing ${id}`); };

  for (const c of show.cues) {
    if (!c.looks.length) fail(`cue "${c.name}" has no looks`);
    for (const l of c.looks) {
      need(fixtureIds, l.fixtureID, `cue "${c.name}" look`);
      const f = M.findById(show.fixtures, l.fixtureID);
      if (f && JSON.stringify(f.profile) !== JSON.stringify(l.profile)) fail(`cue "${c.name}" look profile differs from fixture "${f.name}"`);
    }
    for (const e of c.effectIDs || []) need(effectIds, e, `cue "${c.name}" effect`);
  }
  for (const g of show.groups) for (const f of g.fixtureIDs) need(fixtureIds, f, `group "${g.name}"`);
  for (const ch of show.chases) {
    if (!ch.cueIDs.length) fail(`chase "${ch.name}" has no steps`);
    for (const c of ch.cueIDs) need(cueIds, c, `chase "${ch.name}"`);
  }
  for (const e of show.effects) {
    if (!e.fixtureIDs.length) fail(`effect "${e.name}" has no fixtures`);
    const attrs = [e.attribute, ...(e.oscillators || []).map((o) => o.attribute)];
    for (const id of e.fixtureIDs) {
      need(fixtureIds, id, `effect "${e.name}"`);
      const f = M.findById(show.fixtures, id);
      if (!f) continue;
      const chs = M.channelIds(f).map((c) => c.toLowerCase());
      const takes = (a) => (a === 'hue' ? ['red', 'green', 'blue'].every((c) => chs.includes(c))
        : ['dimmer', 'intensity'].includes(a.toLowerCase()) ? chs.includes('dimmer') || chs.includes('intensity') : chs.includes(a.toLowerCase()));
      if (!attrs.some(takes)) fail(`effect "${e.name}" drives "${f.name}", which has none of its channels`);
    }
  }
  const kinds = { cue: cueIds, chase: chaseIds, effect: effectIds };
  for (const x of show.executors) for (const a of x.actions) need(kinds[a.kind] || new Set(), a.targetID, `executor "${x.name}"`);
  for (const p of show.pilotPages) {
    for (const [k, set] of [['cueIDs', cueIds], ['groupIDs', groupIds], ['effectIDs', effectIds], ['chaseIDs', chaseIds],
      ['executorIDs', execIds], ['dimmerFixtureIDs', fixtureIds], ['rgbFixtureIDs', fixtureIds]]) {
      for (const id of p[k] || []) need(set, id, `Pilot page "${p.name}" ${k}`);
    }
  }
  if (show.cueFire) need(cueIds, show.cueFire.cueID, 'the last cue press');
  const placed = new Set((show.rigRoom?.placements || []).map((p) => p.fixtureID.toLowerCase()));
  for (const f of show.fixtures) if (!placed.has(f.id.toLowerCase())) fail(`fixture "${f.name}" has no place in the rig room`);
  return failures;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const file = path.join(webRoot, 'venue-library.json');
  const failures = checkSampleShow(readFileSync(file, 'utf8'));
  if (failures.length) {
    for (const f of failures) console.error(`FAIL ${f}`);
    process.exit(1);
  }
  console.log('sample show: counts, document rules and references hold');
}
