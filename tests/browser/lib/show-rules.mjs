// Show document checks used by the test double and the sample-show check.
// They mirror the engine's document validation closely enough to catch a
// desk that writes something the engine would refuse; the engine's own
// validator stays the authority.

// ---------- strict JSON reader that keeps number texts and key order ----------

class JsonError extends Error {}

export function parseJsonTree(text) {
  let i = 0;
  const ws = () => { while (i < text.length && ' \t\r\n'.includes(text[i])) i++; };
  const fail = (m) => { throw new JsonError(m || `invalid JSON at ${i}`); };
  function value(depth) {
    if (depth > 64) fail('lighting JSON is too deeply nested');
    ws();
    const c = text[i];
    if (c === '{') {
      i++; const entries = []; const seen = new Set();
      ws();
      if (text[i] === '}') { i++; return { t: 'obj', entries }; }
      for (;;) {
        ws();
        if (text[i] !== '"') fail('invalid JSON object key');
        const k = string();
        const low = k.toLowerCase();
        if (seen.has(low)) fail('duplicate or case-aliased lighting field');
        seen.add(low);
        ws(); if (text[i] !== ':') fail(); i++;
        entries.push([k, value(depth + 1)]);
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === '}') { i++; return { t: 'obj', entries }; }
        fail();
      }
    }
    if (c === '[') {
      i++; const items = [];
      ws();
      if (text[i] === ']') { i++; return { t: 'arr', items }; }
      for (;;) {
        items.push(value(depth + 1));
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === ']') { i++; return { t: 'arr', items }; }
        fail();
      }
    }
    if (c === '"') return { t: 'str', v: string() };
    if (text.startsWith('true', i)) { i += 4; return { t: 'bool', v: true }; }
    if (text.startsWith('false', i)) { i += 5; return { t: 'bool', v: false }; }
    if (text.startsWith('null', i)) { i += 4; return { t: 'null' }; }
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m) fail();
    i += m[0].length;
    return { t: 'num', text: m[0], v: Number(m[0]), int: !m[2] && !m[3] };
  }
  function string() {
    const start = i;
    i++;
    for (;;) {
      if (i >= text.length) fail();
      const ch = text[i];
      if (ch === '"') { i++; break; }
      if (ch === '\\') { i += 2; continue; }
      if (ch.charCodeAt(0) < 0x20) fail();
      i++;
    }
    return JSON.parse(text.slice(start, i));
  }
  const v = value(0);
  ws();
  if (i !== text.length) fail('expected one complete lighting JSON document');
  return v;
}

// ---------- helpers over the tree ----------

const isObj = (n) => n && n.t === 'obj';
const isArr = (n) => n && n.t === 'arr';
const exact = (n, k) => isObj(n) ? n.entries.find(([key]) => key === k)?.[1] : undefined;
// Typed decoding takes a key that differs only in letter case as the field.
const field = (n, k) => {
  if (!isObj(n)) return undefined;
  const low = k.toLowerCase();
  let found;
  for (const [key, v] of n.entries) if (key.toLowerCase() === low) found = v;
  return found && found.t === 'null' ? undefined : found;
};
const has = (n, k) => { const v = exact(n, k); return v !== undefined && v.t !== 'null'; };
const str = (n) => (n && n.t === 'str' ? n.v : undefined);
const isInt = (n) => n && n.t === 'num' && n.int;
const num = (n) => (n && n.t === 'num' ? n.v : undefined);
const bool = (n) => n && n.t === 'bool';
const blank = (s) => typeof s !== 'string' || s.trim() === '';

export function validUUID(s) {
  if (typeof s !== 'string' || s.length !== 36) return false;
  if (s[8] !== '-' || s[13] !== '-' || s[18] !== '-' || s[23] !== '-') return false;
  const rest = s.replace(/-/g, '');
  return rest.length % 2 === 0 && /^[0-9a-fA-F]*$/.test(rest);
}

class Invalid extends Error {}
const bad = (m) => { throw new Invalid(m); };

function anyNull(n) {
  if (n.t === 'null') return true;
  if (n.t === 'obj') return n.entries.some(([, v]) => anyNull(v));
  if (n.t === 'arr') return n.items.some(anyNull);
  return false;
}

const TOP_KEYS = ['fixtures', 'cues', 'groups', 'presets', 'pilotPages', 'parks', 'stackAuto', 'stackLoop',
  'isolation', 'rigRoom', 'executors', 'executorFire', 'cueFire', 'timelines', 'timelinePlay', 'effects',
  'chases', 'tempo', 'master'];

function profileOk(profile, values) {
  const id = str(field(profile, 'id')); const name = str(field(profile, 'name'));
  const channels = field(profile, 'channels');
  if (!id || !name || !isArr(channels) || channels.items.length < 1 || channels.items.length > 512) return 'invalid fixture profile or values';
  if (!isArr(values) || values.items.length !== channels.items.length) return 'invalid fixture profile or values';
  const seen = new Set();
  for (let k = 0; k < channels.items.length; k++) {
    const ch = channels.items[k];
    const cid = str(field(ch, 'id')); const dv = field(ch, 'defaultValue'); const v = values.items[k];
    if (!cid || seen.has(cid) || !isInt(dv) || dv.v < 0 || dv.v > 255 || !isInt(v) || v.v < 0 || v.v > 255) return 'invalid channel identity or byte';
    seen.add(cid);
  }
  return '';
}

const WAVEFORMS = ['sine', 'triangle', 'square', 'ramp', 'ramp_down', 'stab', 'random', 'step'];
const FANS = ['linear', 'symmetric', 'vee', 'random', 'alternate'];
const EFFECT_KEYS = ['id', 'name', 'waveform', 'attribute', 'rateHz', 'beats', 'depth', 'phaseSpread', 'phaseDeg', 'fanMode',
  'stepValues', 'oscillators', 'fixtureIDs', 'running', 'rateScale', 'depthScale'];
const LEG_KEYS = ['waveform', 'attribute', 'depth', 'phaseSpread', 'fanMode', 'phaseDeg', 'beatsMul', 'stepValues'];
const CHASE_KEYS = ['id', 'name', 'cueIDs', 'beatsPerStep', 'direction', 'fadeMs', 'running'];

function onlyKeys(n, keys) {
  const low = keys.map((k) => k.toLowerCase());
  return isObj(n) && n.entries.every(([k]) => low.includes(k.toLowerCase()));
}
const dbl = (n, dflt = 0) => (n === undefined ? dflt : n.t === 'num' ? n.v : NaN);

function leg(l, main) {
  const wave = str(field(l, 'waveform'));
  if (!WAVEFORMS.includes(wave)) bad('unknown effect waveform');
  const attr = str(field(l, 'attribute'));
  if (!attr || !/^[A-Za-z0-9]{1,32}$/.test(attr)) bad('invalid effect attribute');
  const depth = dbl(field(l, 'depth'));
  if (!(depth >= 0 && depth <= 100)) bad('effect depth must be 0–100');
  const spread = dbl(field(l, 'phaseSpread'));
  if (!(spread >= 0 && spread <= 1440)) bad('effect phase spread must be 0–1440 degrees');
  const phase = dbl(field(l, 'phaseDeg'));
  if (!(phase >= 0 && phase <= 360)) bad('effect phase must be 0–360 degrees');
  const fan = str(field(l, 'fanMode')) ?? '';
  if (!FANS.includes(main && fan === '' ? 'linear' : fan)) bad('unknown effect fan mode');
  const mul = main ? 1 : dbl(field(l, 'beatsMul'));
  if (!(mul >= 0.0625 && mul <= 16)) bad('effect leg speed multiplier out of range');
  const steps = field(l, 'stepValues');
  const list = steps === undefined ? [] : isArr(steps) ? steps.items : bad('invalid effects array');
  if (list.length > 32) bad('at most 32 step values');
  if (list.some((s) => !isInt(s) || s.v < 0 || s.v > 255)) bad('invalid step value');
  if (wave === 'step' && list.length === 0) bad('a step effect needs step values');
  if (wave === 'step' && attr === 'hue') bad('hue cannot use the step waveform');
}

function effects(n) {
  if (!isArr(n)) bad('invalid effects array');
  for (const e of n.items) {
    if (!onlyKeys(e, EFFECT_KEYS)) bad('invalid effects array');
    const osc = field(e, 'oscillators');
    if (osc !== undefined && (!isArr(osc) || osc.items.some((o) => !onlyKeys(o, LEG_KEYS)))) bad('invalid effects array');
    for (const k of ['rateHz', 'beats', 'depth', 'phaseSpread', 'phaseDeg', 'rateScale', 'depthScale']) {
      const v = field(e, k); if (v !== undefined && v.t !== 'num') bad('invalid effects array');
    }
    const run = field(e, 'running'); if (run !== undefined && !bool(run)) bad('invalid effects array');
  }
  if (n.items.length > 256) bad('at most 256 effects');
  const ids = new Set();
  for (const e of n.items) {
    const id = str(field(e, 'id'));
    if (!validUUID(id) || ids.has(id.toLowerCase()) || blank(str(field(e, 'name')))) bad('invalid or duplicate effects identity/name');
    ids.add(id.toLowerCase());
    const rate = dbl(field(e, 'rateHz'));
    if (!(rate > 0 && rate <= 30)) bad('effect rate must be above 0 and at most 30 Hz');
    const beats = dbl(field(e, 'beats'));
    if (!(beats === 0 || (beats >= 0.0625 && beats <= 64))) bad('effect beats out of range');
    const fx = exact(e, 'fixtureIDs') ?? field(e, 'fixtureIDs');
    if (!isArr(fx) || fx.items.length > 512) bad('invalid effect fixtures');
    const seen = new Set();
    for (const f of fx.items) {
      const s = str(f);
      if (!validUUID(s) || seen.has(s.toLowerCase())) bad('invalid or repeated effect fixture');
      seen.add(s.toLowerCase());
    }
    const osc = field(e, 'oscillators');
    if (osc && osc.items.length > 3) bad('at most 3 extra oscillators');
    leg(e, true);
    for (const o of osc ? osc.items : []) leg(o, false);
    const rs = field(e, 'rateScale');
    if (rs !== undefined && !(rs.v >= 0.1 && rs.v <= 4)) bad('effect speed must be 0.1–4');
    const ds = field(e, 'depthScale');
    if (ds !== undefined && !(ds.v >= 0 && ds.v <= 1)) bad('effect size must be 0–1');
  }
}

function chases(n) {
  if (!isArr(n) || n.items.some((c) => !onlyKeys(c, CHASE_KEYS))) bad('invalid chases array');
  for (const c of n.items) {
    for (const k of ['direction', 'fadeMs']) { const v = field(c, k); if (v !== undefined && !isInt(v)) bad('invalid chases array'); }
    const run = field(c, 'running'); if (run !== undefined && !bool(run)) bad('invalid chases array');
  }
  if (n.items.length > 256) bad('at most 256 chases');
  const ids = new Set();
  for (const c of n.items) {
    const id = str(field(c, 'id'));
    if (!validUUID(id) || ids.has(id.toLowerCase()) || blank(str(field(c, 'name')))) bad('invalid or duplicate chases identity/name');
    ids.add(id.toLowerCase());
    const steps = field(c, 'cueIDs');
    if (!isArr(steps) || steps.items.length > 256) bad('invalid chase steps');
    if (steps.items.some((s) => !validUUID(str(s)))) bad('invalid chase step identity');
    const b = dbl(field(c, 'beatsPerStep'));
    if (!(b >= 0.05 && b <= 64)) bad('chase beats per step must be 0.05–64');
    const d = dbl(field(c, 'direction'));
    if (d !== 1 && d !== -1) bad('chase direction must be 1 or -1');
    const f = dbl(field(c, 'fadeMs'));
    if (!(f >= 0 && f <= 60000)) bad('chase fade must be 0–60000 ms');
  }
}

function timelines(doc) {
  const list = exact(doc, 'timelines');
  const ids = new Set();
  if (list !== undefined) {
    if (!isArr(list) || list.items.length > 256 || list.items.some((t) => !isObj(t))) bad('invalid timeline library');
    for (const t of list.items) {
      if (!['id', 'name', 'loop', 'clips'].every((k) => has(t, k))) bad('incomplete timeline');
      const clips = field(t, 'clips');
      if (!isArr(clips) || clips.items.some((c) => !['id', 'cueID', 'atMs', 'durationMs', 'fadeMs'].every((k) => has(c, k)))) bad('incomplete timeline clip');
      const id = str(field(t, 'id'));
      if (!validUUID(id) || ids.has(id.toLowerCase()) || blank(str(field(t, 'name'))) || clips.items.length > 512) bad('invalid timeline');
      ids.add(id.toLowerCase());
      const clipIds = new Set(); const ats = new Set();
      for (const c of clips.items) {
        const cid = str(field(c, 'id')); const eff = str(field(c, 'effectID')) ?? '';
        if (!validUUID(cid) || clipIds.has(cid.toLowerCase()) || !validUUID(str(field(c, 'cueID'))) || (eff !== '' && !validUUID(eff))) bad('invalid timeline clip identity');
        clipIds.add(cid.toLowerCase());
        const at = field(c, 'atMs'); const dur = field(c, 'durationMs'); const fade = field(c, 'fadeMs');
        if (!isInt(at) || !isInt(dur) || !isInt(fade) || at.v < 0 || at.v > 86400000 || ats.has(at.v) || dur.v < 1 || dur.v > 86400000 || fade.v < 0 || fade.v > dur.v) bad('invalid or duplicate clip time');
        ats.add(at.v);
      }
    }
  }
  const play = exact(doc, 'timelinePlay');
  if (play !== undefined) {
    const tid = str(field(play, 'timelineID'));
    const started = field(play, 'startedMs'); const paused = field(play, 'pausedMs');
    if (!tid || !ids.has(tid.toLowerCase()) || !isInt(started) || started.v < 1 || started.v > 9007199254740991 ||
      (paused !== undefined && (!isInt(paused) || paused.v < started.v || paused.v >= 9007199254740992))) bad('invalid timeline transport');
  }
}

function executors(doc) {
  const fire = exact(doc, 'executorFire');
  if (fire !== undefined) {
    const restart = field(fire, 'restartIDs');
    if (!validUUID(str(field(fire, 'id'))) || !validUUID(str(field(fire, 'executorID'))) || !isArr(restart) || restart.items.length > 8) bad('invalid executor fire');
    if (restart.items.some((r) => !validUUID(str(r)))) bad('invalid executor restart binding');
  }
  const list = exact(doc, 'executors');
  if (list === undefined) return;
  const EXEC_KEYS = ['id', 'slot', 'name', 'color', 'macro', 'actions'];
  if (!isArr(list) || list.items.length > 256 || list.items.some((e) => !onlyKeys(e, EXEC_KEYS) ||
    (field(e, 'actions') !== undefined && (!isArr(field(e, 'actions')) || field(e, 'actions').items.some((a) => !onlyKeys(a, ['kind', 'targetID'])))) ||
    (field(e, 'slot') !== undefined && !isInt(field(e, 'slot'))))) bad('invalid executors');
  const ids = new Set(); const slots = new Set();
  for (const e of list.items) {
    const id = str(field(e, 'id')); const slot = num(field(e, 'slot')) ?? 0;
    if (!validUUID(id) || ids.has(id.toLowerCase()) || slots.has(slot) || slot < 1 || slot > 65535) bad('executor IDs and slots must be unique, slots 1–65535');
    const name = str(field(e, 'name')) ?? '';
    if (blank(name) || new TextEncoder().encode(name).length > 80 || !/^#[0-9a-fA-F]{6}$/.test(str(field(e, 'color')) ?? '')) bad('invalid executor label, color or action count');
    const actions = field(e, 'actions'); const n = actions ? actions.items.length : 0;
    const macro = field(e, 'macro')?.v === true;
    if (n < 1 || n > 8 || (!macro && n !== 1)) bad('invalid executor label, color or action count');
    ids.add(id.toLowerCase()); slots.add(slot);
    for (const a of actions.items) {
      if (!['cue', 'chase', 'effect', 'timeline'].includes(str(field(a, 'kind')))) bad('unsupported executor action');
      if (!validUUID(str(field(a, 'targetID')))) bad('invalid executor binding');
    }
  }
}

function cuePlayback(cue) {
  const n = field(cue, 'cueNumber');
  if (n !== undefined) {
    const x = n.v; const r = Math.sign(x) * Math.round(Math.abs(x) * 1000) / 1000;
    if (n.t !== 'num' || !(x >= 0.001 && x <= 999999.999) || Math.abs(x - r) > 1e-9) bad('cue number must be 0.001–999999.999 with up to three decimal places');
  }
  const f = field(cue, 'followMs');
  if (f !== undefined && (!isInt(f) || f.v < 0 || f.v > 600000)) bad('follow delay must be 0–600000 ms');
  const fade = field(cue, 'fadeMs');
  if (fade !== undefined && (!isInt(fade) || fade.v < 0 || fade.v > 600000)) bad('cue fade must be 0–600000 ms');
  const sc = field(cue, 'stopChases');
  if (sc !== undefined && !bool(sc)) bad('invalid cue chase action');
  const eff = field(cue, 'effectIDs');
  if (eff !== undefined) {
    if (!isArr(eff) || eff.items.length > 256 || eff.items.some((e) => e.t !== 'str')) bad('invalid cue effect list');
    const seen = new Set();
    for (const e of eff.items) {
      if (!validUUID(e.v) || seen.has(e.v.toLowerCase())) bad('invalid cue effect identity');
      seen.add(e.v.toLowerCase());
    }
  }
}

function surfaceLayout(l) {
  const sections = field(l, 'sections');
  if (!isObj(l) || !isInt(field(l, 'version')) || field(l, 'version').v !== 1 || !bool(field(l, 'showGrid')) || !isArr(sections) || sections.items.length !== 7) bad('invalid Pilot surface layout');
  const kinds = new Set();
  for (const s of sections.items) {
    const k = str(field(s, 'kind')); const span = field(s, 'span');
    if (!['cues', 'master', 'dimmers', 'colors', 'groups', 'effects', 'chases'].includes(k) || kinds.has(k) || !isInt(span) || ![4, 6, 8, 12].includes(span.v)) bad('invalid Pilot surface section');
    kinds.add(k);
  }
}

const REQUIRED = { fixtures: ['id', 'name', 'universe', 'address', 'profile', 'values'], cues: ['id', 'name', 'looks'],
  groups: ['id', 'name', 'fixtureIDs'], presets: ['id', 'name', 'kind', 'values'], pilotPages: ['id', 'name', 'cueIDs'] };
const PRESET_KINDS = { dimmer: ['dimmer'], color: ['red', 'green', 'blue', 'white', 'amber', 'uv', 'colorWheel'], position: ['pan', 'panFine', 'tilt', 'tiltFine'] };

function walk(text) {
  let doc;
  try { doc = parseJsonTree(text); } catch (e) { bad(e.message.startsWith('invalid JSON at') ? 'invalid patch JSON' : e.message); }
  if (anyNull(doc)) bad('null patch fields are unsupported');
  if (!isObj(doc) || doc.entries.some(([k]) => !TOP_KEYS.includes(k))) bad('expected current Mac patch format');

  const parks = exact(doc, 'parks');
  if (parks !== undefined) {
    if (!isArr(parks) || parks.items.length > 4096 || parks.items.some((p) => !isObj(p))) bad('invalid parked fixtures');
    const seen = new Set();
    for (const p of parks.items) {
      const id = str(field(p, 'fixtureID'));
      if (!validUUID(id) || seen.has(id.toLowerCase()) || profileOk(field(p, 'profile'), field(p, 'values'))) bad('invalid parked fixture look');
      seen.add(id.toLowerCase());
    }
  }
  for (const k of ['stackAuto', 'stackLoop']) { const v = exact(doc, k); if (v !== undefined && !bool(v)) bad('invalid cue stack setting'); }
  const iso = exact(doc, 'isolation');
  if (iso !== undefined) {
    const lists = [field(iso, 'solos'), field(iso, 'highlights')];
    if (lists.some((l) => !isArr(l) || l.items.some((x) => x.t !== 'str'))) bad('invalid solo or highlight list');
    for (const l of lists) {
      const seen = new Set();
      if (l.items.length > 4096) bad('invalid solo or highlight fixture');
      for (const x of l.items) { if (!validUUID(x.v) || seen.has(x.v.toLowerCase())) bad('invalid solo or highlight fixture'); seen.add(x.v.toLowerCase()); }
    }
  }
  const room = exact(doc, 'rigRoom');
  if (room !== undefined) {
    const w = num(field(room, 'width')); const d = num(field(room, 'depth')); const h = num(field(room, 'height'));
    const pl = field(room, 'placements');
    if (!(w >= 1 && w <= 100 && d >= 1 && d <= 100 && h >= 1 && h <= 30) || !isArr(pl) || pl.items.length > 4096) bad('invalid room dimensions or placements');
    const seen = new Set();
    for (const p of pl.items) {
      if (!['fixtureID', 'x', 'y', 'z', 'heading'].every((k) => has(p, k))) bad('incomplete fixture placement');
      const id = str(exact(p, 'fixtureID'));
      const [x, y, z, hd] = ['x', 'y', 'z', 'heading'].map((k) => num(exact(p, k)));
      if (!validUUID(id) || seen.has(id.toLowerCase()) || !(x >= -100 && x <= 100 && z >= -100 && z <= 100 && y >= 0 && y <= 30 && hd >= -360 && hd <= 360)) bad('invalid fixture placement');
      seen.add(id.toLowerCase());
    }
  }
  executors(doc);
  timelines(doc);
  const cueFire = exact(doc, 'cueFire');
  if (cueFire !== undefined) {
    if (!validUUID(str(field(cueFire, 'id'))) || !validUUID(str(field(cueFire, 'cueID')))) bad('invalid cue fire');
    if (!has(cueFire, 'paused')) bad('missing cue pause state');
  }
  if (exact(doc, 'effects') !== undefined) effects(exact(doc, 'effects'));
  if (exact(doc, 'chases') !== undefined) chases(exact(doc, 'chases'));
  const master = exact(doc, 'master');
  if (master !== undefined && !(master.t === 'num' && master.v >= 0 && master.v <= 1)) bad('grand master must be 0–1');
  const tempo = exact(doc, 'tempo');
  if (tempo !== undefined && (!onlyKeys(tempo, ['bpm']) || !(num(field(tempo, 'bpm')) >= 20 && num(field(tempo, 'bpm')) <= 300))) bad('tempo must be 20–300 BPM');

  for (const K of Object.keys(REQUIRED)) {
    const list = exact(doc, K);
    if (!isArr(list) || list.items.length > 4096 || list.items.some((e) => !isObj(e))) bad(`invalid ${K} array`);
    const seen = new Set();
    for (const el of list.items) {
      for (const k of REQUIRED[K]) if (!has(el, k)) bad(`missing ${k} field`);
      if (K === 'groups') { const s = exact(el, 'submaster'); if (s !== undefined && !(s.t === 'num' && s.v >= 0 && s.v <= 1)) bad('invalid group submaster'); }
      const profiles = [];
      if (K === 'fixtures') { if (!isObj(exact(el, 'profile'))) bad('invalid profile'); profiles.push(exact(el, 'profile')); }
      if (K === 'cues') {
        cuePlayback(el);
        const looks = exact(el, 'looks');
        if (!isArr(looks) || looks.items.some((l) => !isObj(l))) bad('invalid looks');
        for (const l of looks.items) {
          if (!['fixtureID', 'profile', 'values'].every((k) => has(l, k))) bad('missing look field');
          if (!isObj(exact(l, 'profile'))) bad('invalid look profile');
          profiles.push(exact(l, 'profile'));
        }
      }
      for (const p of profiles) {
        if (!['id', 'name', 'channels'].every((k) => has(p, k))) bad('missing profile field');
        const chs = exact(p, 'channels');
        if (!isArr(chs) || chs.items.some((c) => !isObj(c))) bad('invalid channels');
        if (chs.items.some((c) => !['id', 'name', 'defaultValue'].every((k) => has(c, k)))) bad('missing channel field');
      }
      const id = str(exact(el, 'id'));
      if (!validUUID(id) || seen.has(id.toLowerCase()) || blank(str(exact(el, 'name')))) bad(`invalid or duplicate ${K} identity/name`);
      seen.add(id.toLowerCase());
    }
  }
  for (const f of exact(doc, 'fixtures').items) {
    const u = field(f, 'universe'); const a = field(f, 'address'); const vals = field(f, 'values');
    if (!isInt(u) || !isInt(a) || !isArr(vals)) bad('invalid fixtures');
    if (u.v < 1 || u.v > 63999 || a.v < 1 || a.v > 512 || a.v + vals.items.length - 1 > 512) bad('invalid fixture universe/address');
    const m = profileOk(field(f, 'profile'), vals); if (m) bad(m);
  }
  for (const c of exact(doc, 'cues').items) {
    const seen = new Set();
    for (const l of field(c, 'looks').items) {
      const id = str(field(l, 'fixtureID'));
      if (!validUUID(id) || seen.has(id.toLowerCase())) bad('invalid cue fixture identity');
      seen.add(id.toLowerCase());
      const m = profileOk(field(l, 'profile'), field(l, 'values')); if (m) bad(m);
    }
  }
  for (const K of ['groups', 'pilotPages']) {
    for (const el of exact(doc, K).items) {
      let refs = ['fixtureIDs'];
      if (K === 'pilotPages') {
        const ups = exact(el, 'usesPerformanceSurface');
        if (ups !== undefined && !bool(ups)) bad('invalid Pilot presentation');
        if (ups?.v === true && exact(el, 'surfaceLayout') === undefined) bad('Pilot performance view requires a layout');
        if (exact(el, 'surfaceLayout') !== undefined) surfaceLayout(exact(el, 'surfaceLayout'));
        const cc = exact(el, 'columnCount');
        if (cc !== undefined && !(isInt(cc) && cc.v >= 0 && cc.v <= 3)) bad('invalid Pilot columns');
        refs = ['cueIDs', 'dimmerFixtureIDs', 'rgbFixtureIDs', 'groupIDs', 'effectIDs', 'chaseIDs', 'executorIDs'];
      }
      for (const r of refs) {
        const list = exact(el, r);
        if (list === undefined) continue;
        if (!isArr(list) || list.items.some((x) => x.t !== 'str')) bad(`invalid ${r} references`);
        if (list.items.some((x) => !validUUID(x.v))) bad('invalid reference identity');
      }
    }
  }
  for (const p of exact(doc, 'presets').items) {
    const kind = str(field(p, 'kind')); const vals = field(p, 'values');
    if (!PRESET_KINDS[kind] || !isObj(vals) || vals.entries.length === 0) bad('invalid preset scope');
    const keys = vals.entries.map(([k]) => k);
    if (vals.entries.some(([k, v]) => !PRESET_KINDS[kind].includes(k) || !isInt(v) || v.v < 0 || v.v > 255)) bad('invalid preset channel');
    if ((keys.includes('panFine') && !keys.includes('pan')) || (keys.includes('tiltFine') && !keys.includes('tilt'))) bad('orphan preset fine channel');
  }
}

// Returns '' for a valid document, else the first failure's message.
export function validateLightingPatch(text) {
  try { walk(typeof text === 'string' ? text : JSON.stringify(text)); return ''; } catch (e) {
    if (e instanceof Invalid || e instanceof JsonError) return e.message;
    throw e;
  }
}

// Output routes as the engine checks them before saving.
export function validateOutputRoutes(routes) {
  if (routes.length > 64) return 'at most 64 routes';
  const ids = new Set(); const ports = new Set();
  const quad = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  for (const r of routes) {
    if (typeof r.id !== 'string' || r.id.trim() === '' || ids.has(r.id)) return 'route identities must be nonempty and unique';
    ids.add(r.id);
    if (!Number.isInteger(r.universe) || r.universe < 1 || r.universe > 63999 || !Number.isInteger(r.portAddress) || r.portAddress < 0 || r.portAddress > 32767) return `route ${r.id} needs a desk universe 1–63999 and explicit Art-Net address 0–32767`;
    const d = r.destination;
    const o = quad.test(d) ? d.split('.').map(Number) : null;
    if (!o || d === '0.0.0.0' || d === '255.255.255.255' || o[0] === 127 || o[0] >= 224 || (o[0] === 169 && o[1] === 254)) return `route ${r.id} needs a numeric unicast IPv4 destination`;
    const key = `${d}/${r.portAddress}`;
    if (ports.has(key)) return `multiple routes would drive the same node port: ${key}`;
    ports.add(key);
  }
  for (const r of routes) {
    const o = r.destination.split('.').map(Number);
    if (!(o[0] === 10 || (o[0] === 172 && o[1] >= 16 && o[1] <= 31) || (o[0] === 192 && o[1] === 168))) return `route ${r.id} must point at a controller on your home network (private IPv4)`;
  }
  return '';
}
