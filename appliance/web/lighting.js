// Engine connection, revision-checked editing, polling, the estimate of the
// engine's clock, the output panel's requests and the reboot watcher, then the
// engine workspace's helpers and shell; its panels (`Lumivar.engineUI`) are in
// engine-connection.js and engine-output.js, loaded after this file. The desk holds the whole
// show: every edit is applied to a private copy of the accepted snapshot and
// written back whole; a write is never retried, and an uncertain one is only
// resolved by reconnecting.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const http = () => L.http;
  const events = () => L.events;

  const REHEARSAL_KEY = 'sandboxer';
  const HEX64 = /^[0-9a-fA-F]{64}$/;
  const REVISION_CONFLICT = 'Revision changed; reload before editing';
  const MSG = {
    badKey: 'Enter the 64-character control key from the engine.',
    conflict: 'Another client changed the patch. Reconnect to load its saved state.',
    draftConflict: 'Another client changed the patch. Your open patch draft is still visible. Reconnect to discard it and load the saved state.',
    rejected: 'The control key was rejected.',
    importLocked: 'Stop output on this engine before importing a patch.',
    timeout: 'Engine request timed out. Reconnect before editing.',
    lost: 'Connection lost. Reconnect to load the engine’s saved state.',
    performing: 'Another controller is performing. Wait for the gesture to finish.',
    live: 'Live · another controller is performing',
    unsaved: 'Unsaved engine look · reconnect and save when storage recovers',
    upToDate: 'Saved · up to date',
    protocol: 'The engine answered in a form this desk does not understand. Reload the page before editing.',
    otherDevice: 'A different engine answered than the one this page was connected to. Reload the page to work with it.',
    notConnected: 'Connect to the engine before editing.',
    busy: 'Wait for the running request to finish.',
    piBack: 'The Pi is back. Connect to reload its saved state.',
    piStayed: 'The Pi accepted the reboot but stayed reachable. Reload this page in a minute.',
    piGone: 'The Pi has not come back yet. Check its power and network.',
  };
  // Where "Remember on this device" keeps the control key.
  const KEY_STORE = 'lumivar.control-key';
  const READ_TIMEOUT = 5000;
  // Slightly above the web service's own 5 s wait on the lighting state service,
  // so its answer (with its own text) arrives before the desk gives up.
  const WRITE_TIMEOUT = 6000;

  const listeners = new Set();
  const S = {
    conn: 'locked',
    snapshot: null,
    deviceId: '',
    perf: '',
    fadeRemainingMs: 0,
    fadeSeenAt: 0,
    key: '',
    owner: false,
    rehearsal: false,
    busy: false,
    draft: null,
    drafts: new Set(),
    // Set when a playback command had to reload over an open editor draft.
    draftLock: false,
    message: { text: 'Enter the control key to connect.', tone: 'info' },
    output: null,
    outputMessage: { text: '', tone: 'info' },
    outputBusy: false,
    // Set by the loopback simulation panel: this tab's actor label for writes.
    simulationActor: '',
    reboot: null,
  };
  let outputSeq = 0;
  let outputFloor = 0;
  let pollTimer = null;
  let outputShown = true;

  function emit(what) {
    for (const fn of Array.from(listeners)) {
      try { fn(what, S); } catch (e) { if (root.console) root.console.error(e); }
    }
  }
  function setMessage(text, tone, what) {
    S.message = { text, tone: tone || 'info' };
    emit(what || 'message');
  }
  function setConn(conn, text, tone) {
    const changed = S.conn !== conn;
    S.conn = conn;
    if (text != null) S.message = { text, tone: tone || (conn === 'connected' ? 'ok' : 'error') };
    if (changed && conn !== 'locked') events().record('connection.' + conn);
    emit('connection');
  }

  const clone = (x) => JSON.parse(JSON.stringify(x));
  const connected = () => S.conn === 'connected';

  function validSnapshot(s) {
    return !!(s && typeof s === 'object' && s.schema === 1 && s.outputEnabled === false &&
      Number.isSafeInteger(s.revision) && s.revision >= 0 &&
      typeof s.deviceId === 'string' && /^[0-9a-fA-F]{32}$/.test(s.deviceId) &&
      s.patch && typeof s.patch === 'object' && !Array.isArray(s.patch) && Array.isArray(s.patch.fixtures));
  }

  function parseSnapshot(res) {
    let s;
    try { s = res.json(); } catch (e) { return { error: MSG.protocol }; }
    if (!validSnapshot(s)) return { error: MSG.protocol };
    if (S.deviceId && s.deviceId !== S.deviceId) return { error: MSG.otherDevice };
    return { snapshot: s };
  }

  function keepHeaders(res) {
    const perf = res.headers.get('X-Performance-State') || '';
    S.perf = perf === 'live' || perf === 'unsaved' ? perf : '';
    const fade = Number(res.headers.get('X-Cue-Fade-Remaining-Ms'));
    S.fadeRemainingMs = Number.isFinite(fade) && fade > 0 ? fade : 0;
    S.fadeSeenAt = Date.now();
  }

  function authOpts() {
    return S.owner ? {} : { key: S.key };
  }

  // Whoever waits for the desk to be free (queued commands, a gesture's begin)
  // is woken whenever a write or gesture lets go of it.
  const idleWaiters = new Set();
  function setBusy(on) {
    S.busy = on;
    if (!on) wakeIdle();
  }
  function wakeIdle() {
    for (const fn of Array.from(idleWaiters)) { idleWaiters.delete(fn); fn(); }
    root.setTimeout(() => flushQueue(), 0);
  }
  const nextIdle = () => new Promise((resolve) => idleWaiters.add(resolve));

  // ---------- connecting ----------

  // ---------- the remembered key ----------
  // Only on an explicit choice; the browser's storage may be blocked, in which
  // case nothing is remembered and the key lives in this page only.
  function rememberedKey() {
    try {
      const k = root.localStorage.getItem(KEY_STORE) || '';
      return HEX64.test(k) ? k : '';
    } catch (e) {
      return '';
    }
  }
  function rememberKey(key) {
    try { root.localStorage.setItem(KEY_STORE, key); } catch (e) { return false; }
    emit('remembered');
    return true;
  }
  function forgetKey() {
    try { root.localStorage.removeItem(KEY_STORE); } catch (e) { /* nothing was kept */ }
    emit('remembered');
  }

  // `typed` is the key field's content. An empty field reuses the key of the last
  // successful connection, so "Reconnect" needs no retyping. With `remember`, a
  // key that the engine accepts is kept on this device.
  async function connect(typed, remember) {
    if (S.busy) { setMessage(MSG.busy, 'error'); return false; }
    if (S.reboot && S.reboot.watching) return false;
    const key = S.owner ? '' : (typed && typed.trim()) || S.key;
    if (!S.owner && !(HEX64.test(key) || key === REHEARSAL_KEY)) {
      setMessage(MSG.badKey, 'error', 'key');
      return false;
    }
    setBusy(true);
    setConn('connecting', 'Connecting…', 'info');
    let res;
    try {
      res = await http().request('/api/lighting', { key: S.owner ? '' : key, timeoutMs: READ_TIMEOUT });
    } catch (e) {
      setBusy(false);
      if (e.kind === 'timeout') setConn('timeout', 'The engine did not answer within 5 seconds. Check the Pi and connect again.');
      else setConn('unavailable', 'The engine could not be reached. Check the network and connect again.');
      return false;
    }
    setBusy(false);
    if (res.status === 401) {
      // A remembered key that the engine no longer takes is not kept.
      if (!S.owner && key === rememberedKey()) forgetKey();
      setConn('rejected', MSG.rejected);
      return false;
    }
    if (!res.ok) { setConn('unavailable', res.message || 'The engine answered ' + res.status + '.'); return false; }
    const parsed = parseSnapshot(res);
    if (parsed.error) { setConn('protocol', parsed.error); return false; }
    keepHeaders(res);
    if (remember && !S.owner && HEX64.test(key)) rememberKey(key);
    S.snapshot = parsed.snapshot;
    S.deviceId = parsed.snapshot.deviceId;
    if (!S.owner) S.key = key;
    S.draft = null;
    S.draftLock = false;
    S.drafts.clear();
    events().setDevice(S.deviceId);
    setConn('connected', 'Connected · revision ' + S.snapshot.revision, 'ok');
    emit('state');
    emit('key-accepted');
    measureEngineClock();
    refreshOutput();
    return true;
  }

  // Leaves the connected state; editing controls follow `conn`.
  function fail(conn, text) {
    setConn(conn, text, 'error');
  }

  // ---------- editing ----------

  // Applies `edit` to a copy of the accepted snapshot's patch and writes the copy.
  // `edit(patch, snapshot)` may throw an Error whose message is shown (nothing is
  // sent). With `importing`, the edit returns the whole new patch and the write
  // goes to the import route. With `command` (playback, see `command` below), a
  // revision conflict answers CONFLICT instead of leaving the connected state,
  // unless `retried` says this is already the second attempt.
  const CONFLICT = 'conflict';
  async function changeLighting(edit, opts) {
    const o = opts || {};
    if (S.perf === 'live') { setMessage(MSG.performing, 'error'); return false; }
    if (!connected()) { setMessage(MSG.notConnected, 'error'); return false; }
    if (S.busy || gestureHeld()) { setMessage(MSG.busy, 'error'); return false; }
    if (S.draftLock && !o.command) { setMessage(MSG.draftConflict, 'error'); return false; }
    const copy = clone(S.snapshot);
    try {
      const result = edit(copy.patch, copy);
      if (o.importing) copy.patch = result;
    } catch (e) {
      setMessage(e && e.message ? e.message : String(e), 'error');
      return false;
    }
    const headers = {};
    if (S.simulationActor) headers['X-Lumivar-Simulation-Actor'] = S.simulationActor;
    setBusy(true);
    emit('busy');
    let res;
    try {
      res = await http().request(o.importing ? '/api/lighting/import' : '/api/lighting', Object.assign({
        method: 'PUT', body: copy, headers, timeoutMs: WRITE_TIMEOUT,
      }, authOpts()));
    } catch (e) {
      S.draft = copy.patch;
      fail(e.kind === 'timeout' ? 'timeout' : 'unavailable', e.kind === 'timeout' ? MSG.timeout : MSG.lost);
      setBusy(false);
      emit('state');
      return false;
    }
    if (res.ok) {
      const parsed = parseSnapshot(res);
      if (parsed.error) {
        S.draft = copy.patch;
        fail('protocol', parsed.error);
        setBusy(false);
        emit('state');
        return false;
      }
      keepHeaders(res);
      S.snapshot = parsed.snapshot;
      S.draft = null;
      setMessage('Saved · revision ' + S.snapshot.revision, 'ok', 'saved');
      setBusy(false);
      emit('state');
      return true;
    }
    if (o.command && !o.retried && res.status === 409 && res.message === REVISION_CONFLICT) {
      setBusy(false);
      return CONFLICT;
    }
    // The edit stays visible as a draft that cannot be sent.
    S.draft = copy.patch;
    if (res.status === 401) fail('rejected', MSG.rejected);
    else if (res.status === 409 && res.message === REVISION_CONFLICT) fail('conflict', MSG.conflict);
    else if (res.status === 423 && o.importing) fail('conflict', MSG.importLocked);
    else if (res.status >= 500) fail('unavailable', res.message || 'The engine answered ' + res.status + '.');
    else fail('conflict', res.message || 'The engine refused the edit (' + res.status + ').');
    setBusy(false);
    emit('state');
    return false;
  }

  // Fader-style edits: while a write runs, only the latest edit per `slot` waits
  // and goes out once the desk is idle again. Nothing is re-sent after a failure.
  const pending = new Map();
  function queueEdit(slot, edit) {
    pending.set(slot, edit);
    flushQueue();
  }
  async function flushQueue() {
    if (S.busy || gestureHeld() || commands.length || !pending.size) return;
    if (!connected() || S.perf === 'live') { pending.clear(); return; }
    const [slot, edit] = pending.entries().next().value;
    pending.delete(slot);
    await changeLighting(edit);
    if (!connected()) pending.clear();
  }

  // Reads the saved state again after a conflict; false when the connection ended.
  // An open editor draft is never replayed onto what another desk saved: it stays
  // locked (only playback commands go on) until a reconnect.
  async function reload() {
    setBusy(true);
    let res;
    try {
      res = await http().request('/api/lighting', Object.assign({ timeoutMs: READ_TIMEOUT }, authOpts()));
    } catch (e) {
      fail(e.kind === 'timeout' ? 'timeout' : 'unavailable', e.kind === 'timeout' ? MSG.timeout : MSG.lost);
      setBusy(false);
      return false;
    }
    const parsed = res.ok ? parseSnapshot(res) : { error: res.status === 401 ? MSG.rejected : res.message || 'The engine answered ' + res.status + '.' };
    if (parsed.error) {
      fail(res.status === 401 ? 'rejected' : res.ok ? 'protocol' : 'unavailable', parsed.error);
      setBusy(false);
      return false;
    }
    keepHeaders(res);
    if (parsed.snapshot.revision > S.snapshot.revision && S.drafts.size) S.draftLock = true;
    S.snapshot = parsed.snapshot;
    S.draft = null;
    setBusy(false);
    emit('state');
    return true;
  }

  // ---------- playback commands ----------
  // GO, cue fire, back, pause, executor and runner presses are commands, not
  // drafts: every press is kept, in order, and carried out once the desk is free,
  // on the state saved at that moment (so two GOs advance two cues). When another
  // desk saved in between, the desk reloads and carries the command out once more
  // on what was saved; only a second conflict in a row ends the connection.
  const commands = [];
  let commandsRunning = false;
  function command(edit) {
    if (!connected()) { setMessage(MSG.notConnected, 'error'); return Promise.resolve(false); }
    return new Promise((resolve) => {
      commands.push({ edit, resolve });
      runCommands();
    });
  }
  async function runCommands() {
    if (commandsRunning) return;
    commandsRunning = true;
    try {
      while (commands.length) {
        if (!connected()) {
          for (const c of commands.splice(0)) c.resolve(false);
          break;
        }
        if (S.busy || gestureHeld()) { await nextIdle(); continue; }
        const c = commands.shift();
        let r = await changeLighting(c.edit, { command: true });
        if (r === CONFLICT) r = (await reload()) && (await changeLighting(c.edit, { command: true, retried: true }));
        c.resolve(r === true);
      }
    } finally {
      commandsRunning = false;
      root.setTimeout(flushQueue, 0);
    }
  }

  // ---------- live gestures ----------
  // A fader, the position pad or another continuous control is a live gesture:
  // the desk begins a performance session on the revision it has loaded, streams
  // the latest values (at most one request in flight, values merged per control
  // meanwhile), renews the session while the control is held still, and ends it
  // when the control is let go; the engine renders the values at once and saves
  // them once, as one revision. A session that expired or lost its place is begun
  // again once on a fresh read with the values held so far.
  const PERFORMANCE_TIMEOUT = 3000;
  const GESTURE_RENEW_MS = 900;
  const PERF_SUPERSEDED = 'Gesture expired or superseded; reconnect before editing';
  const PERF_BEGIN_REFUSED = 'Another controller is performing or the show changed; reload before editing';
  let G = null;
  const gestureHeld = () => !!G;
  const valueKey = (v) => ((v.fixtureID || '') + '/' + (v.effectID || '') + '/' + v.attribute).toLowerCase();

  // `values`: performance values ({fixtureID | effectID, attribute, value}).
  // A move that comes while the end is already on its way (quick key steps)
  // becomes the next gesture, begun as soon as this one is saved.
  function gestureMove(values) {
    if (G && G.endSent) {
      G.next = G.next || { values: [], ending: false };
      G.next.values.push(...values);
      G.next.ending = false;
      return true;
    }
    if (!G) {
      if (!connected()) { setMessage(MSG.notConnected, 'error'); return false; }
      if (S.perf === 'live') { setMessage(MSG.performing, 'error'); return false; }
      G = { token: '', sequence: 0, pending: new Map(), all: new Map(), inflight: false, ending: false, endSent: false, restarted: false, renew: null, next: null };
      G.renew = root.setInterval(() => { if (G && G.token && !G.inflight && !G.pending.size && !G.ending) pumpGesture(); }, GESTURE_RENEW_MS);
    }
    G.ending = false;
    for (const v of values) {
      G.pending.set(valueKey(v), v);
      G.all.set(valueKey(v), v);
    }
    pumpGesture();
    return true;
  }
  function gestureEnd() {
    if (!G) return;
    if (G.endSent) { if (G.next) G.next.ending = true; return; }
    G.ending = true;
    pumpGesture();
  }

  function dropGesture() {
    if (!G) return;
    root.clearInterval(G.renew);
    G = null;
    emit('state');
    wakeIdle();
  }

  async function perfRequest(body) {
    try {
      return await http().request('/api/lighting/performance', Object.assign({
        method: 'POST', body: Object.assign({ deviceId: S.deviceId }, body), timeoutMs: PERFORMANCE_TIMEOUT,
      }, authOpts()));
    } catch (e) {
      fail(e.kind === 'timeout' ? 'timeout' : 'unavailable', e.kind === 'timeout' ? MSG.timeout : MSG.lost);
      return null;
    }
  }

  async function pumpGesture() {
    const g = G;
    if (!g || g.inflight) return;
    if (!g.token && S.busy) { await nextIdle(); return pumpGesture(); }
    if (!connected()) { dropGesture(); return; }
    g.inflight = true;
    let ok;
    if (!g.token) ok = await beginGesture(g);
    else ok = await stepGesture(g);
    g.inflight = false;
    if (G !== g) return;
    if (!ok) { dropGesture(); return; }
    if (g.pending.size || (g.ending && g.token)) pumpGesture();
  }

  async function beginGesture(g) {
    let res = await perfRequest({ action: 'begin', revision: S.snapshot.revision, token: '', sequence: 0 });
    if (res && res.status === 409 && res.message === PERF_BEGIN_REFUSED && !g.restarted) {
      // The show may have changed under this desk: read it and try once more.
      g.restarted = true;
      if (!(await reload())) return false;
      res = await perfRequest({ action: 'begin', revision: S.snapshot.revision, token: '', sequence: 0 });
    }
    if (!res) return false;
    if (!res.ok) { perfRefused(res); return false; }
    let a;
    try { a = res.json(); } catch (e) { a = null; }
    if (!a || a.active !== true || typeof a.token !== 'string' || !/^[0-9a-f]{64}$/.test(a.token)) { fail('protocol', MSG.protocol); return false; }
    g.token = a.token;
    g.sequence = 0;
    return true;
  }

  async function stepGesture(g) {
    const end = g.ending && !g.pending.size;
    const values = Array.from(g.pending.values()).slice(0, 1024);
    for (const v of values) g.pending.delete(valueKey(v));
    g.sequence++;
    g.endSent = end;
    const res = await perfRequest({ action: end ? 'end' : 'move', token: g.token, sequence: g.sequence, values });
    if (!res) return false;
    if (res.status === 409 && res.message === PERF_SUPERSEDED && !g.restarted) {
      // The session ended on the engine (held still too long): begin a new one
      // with every value of this gesture, then go on.
      g.restarted = true;
      g.endSent = false;
      g.ending = g.ending || end;
      g.token = '';
      for (const [k, v] of g.all) g.pending.set(k, v);
      return beginGesture(g);
    }
    if (!res.ok) { perfRefused(res); return false; }
    g.restarted = false;
    if (!end) return true;
    let a;
    try { a = res.json(); } catch (e) { a = null; }
    if (!a || a.active !== false || !validSnapshot(a.state) || a.state.deviceId !== S.deviceId) { fail('protocol', MSG.protocol); return false; }
    const saved = a.state.revision !== S.snapshot.revision;
    S.snapshot = a.state;
    S.perf = '';
    S.draft = null;
    dropGesture();
    if (saved) setMessage('Saved · revision ' + S.snapshot.revision, 'ok', 'saved');
    if (g.next) {
      gestureMove(g.next.values);
      if (g.next.ending) gestureEnd();
    }
    return true;
  }

  function perfRefused(res) {
    if (res.status === 401) fail('rejected', MSG.rejected);
    else if (res.status >= 500) fail('unavailable', res.message || 'The engine answered ' + res.status + '.');
    else setMessage(res.message || 'The engine refused the gesture (' + res.status + ').', 'error');
  }

  // ---------- drafts of open editors ----------

  function openDraft(name) { S.drafts.add(name); emit('drafts'); }
  function closeDraft(name) { if (S.drafts.delete(name)) emit('drafts'); }
  // What the desk shows: the failed edit's draft when there is one, else the saved show.
  function viewPatch() {
    if (S.draft) return S.draft;
    return S.snapshot ? S.snapshot.patch : null;
  }
  // ---------- leaving with unsaved work ----------
  // Open drafts and other local changes (a route list being edited) would be lost
  // with the page: closing, reloading or leaving the tab asks through the browser
  // first. Moving between the desk and the device view stays in the page and
  // keeps them.
  const unsavedChecks = new Set();
  function unsavedWork() {
    if (S.drafts.size) return true;
    for (const fn of unsavedChecks) {
      try { if (fn()) return true; } catch (e) { /* a broken check never blocks leaving */ }
    }
    return false;
  }
  if (root.addEventListener) {
    root.addEventListener('beforeunload', (ev) => {
      if (!unsavedWork()) return;
      ev.preventDefault();
      ev.returnValue = '';
    });
  }
  L.leaving = { watch: (fn) => unsavedChecks.add(fn), unsaved: unsavedWork };

  function fadeRemaining() {
    if (!S.fadeRemainingMs) return 0;
    return Math.max(0, S.fadeRemainingMs - (Date.now() - S.fadeSeenAt));
  }

  // ---------- polling ----------

  function sliderFocused() {
    const a = root.document.activeElement;
    return !!(a && a.matches && a.matches('input[type="range"], [data-live-control]'));
  }

  async function poll() {
    if (root.document.hidden || S.busy || G || !connected() || sliderFocused()) return;
    let res;
    try {
      res = await http().request('/api/lighting', Object.assign({ timeoutMs: READ_TIMEOUT }, authOpts()));
    } catch (e) {
      if (!connected() || S.busy) return;
      fail(e.kind === 'timeout' ? 'timeout' : 'unavailable', e.kind === 'timeout' ? MSG.timeout : MSG.lost);
      return;
    }
    // A write that started meanwhile owns the state now.
    if (!connected() || S.busy || G) return;
    if (res.status === 401) { fail('rejected', MSG.rejected); return; }
    if (!res.ok) { fail('unavailable', res.message || 'The engine answered ' + res.status + '.'); return; }
    const parsed = parseSnapshot(res);
    if (parsed.error) { fail('protocol', parsed.error); return; }
    const s = parsed.snapshot;
    const perf = res.headers.get('X-Performance-State') || '';
    if (s.revision < S.snapshot.revision) return;
    if (s.revision === S.snapshot.revision && !perf && !S.perf) {
      keepHeaders(res);
      emit('fade');
      return;
    }
    if (s.revision > S.snapshot.revision && S.drafts.size) {
      fail('conflict', MSG.draftConflict);
      return;
    }
    keepHeaders(res);
    S.snapshot = s;
    setMessage(S.perf === 'live' ? MSG.live : S.perf === 'unsaved' ? MSG.unsaved : MSG.upToDate, S.perf ? 'warn' : 'ok', 'polled');
    emit('state');
  }

  async function tick() {
    await poll();
    if (outputShown && connected() && !root.document.hidden && !S.outputBusy) await refreshOutput(true);
  }

  function startPolling() {
    if (pollTimer) return;
    pollTimer = root.setInterval(() => { tick(); }, 1000);
  }

  // ---------- the engine's wall clock ----------
  // The timeline transport holds wall-clock milliseconds that the engine compares
  // with its own clock. A Pi without network time can be far off this browser's
  // clock, so transport times are stamped on the engine's clock, estimated at every
  // connection from the device status: its `observedAt` against the middle of the
  // request. Offsets within the measurement's own uncertainty count as none.
  function clockOffset(observedAt, sentAt, receivedAt) {
    const t = typeof observedAt === 'string' ? Date.parse(observedAt) : NaN;
    if (!Number.isFinite(t) || !(receivedAt >= sentAt)) return 0;
    const off = t - (sentAt + receivedAt) / 2;
    return Math.abs(off) <= Math.max(2000, receivedAt - sentAt) ? 0 : Math.round(off);
  }
  let skew = 0;
  const clockListeners = new Set();
  const engineNow = () => Date.now() + skew;
  async function measureEngineClock() {
    const sent = Date.now();
    try {
      const res = await http().request('/api/status', { timeoutMs: READ_TIMEOUT });
      const got = Date.now();
      if (res.ok) skew = clockOffset(res.json().observedAt, sent, got);
    } catch (e) {
      // Unknown: keep the last estimate.
    }
    for (const fn of Array.from(clockListeners)) {
      try { fn(skew); } catch (e) { if (root.console) root.console.error(e); }
    }
    return skew;
  }

  // ---------- output ----------

  function validOutput(o) {
    return !!(o && typeof o.armed === 'boolean' && typeof o.blackout === 'boolean' && Array.isArray(o.routes) &&
      (!S.deviceId || o.deviceId === S.deviceId));
  }
  function outputCode(o) {
    if (!o) return 'output.unavailable';
    if (o.armed && o.blackout) return 'output.blackout';
    if (o.armed) return 'output.armed';
    if (o.inhibited) return 'output.inhibited';
    return 'output.off';
  }
  function takeOutput(o) {
    const before = outputCode(S.output);
    S.output = o;
    const after = outputCode(o);
    if (before !== after) events().record(after);
    emit('output');
  }

  async function refreshOutput(quiet) {
    if (!S.deviceId) return;
    const seq = ++outputSeq;
    let res;
    try {
      res = await http().request('/api/output', Object.assign({ timeoutMs: READ_TIMEOUT }, authOpts()));
    } catch (e) {
      if (seq < outputFloor) return;
      if (!quiet || S.output) {
        S.outputMessage = { text: 'The output state could not be read. ' + (e.kind === 'timeout' ? 'The engine did not answer in time.' : 'Check the connection.'), tone: 'error' };
        takeOutput(null);
      }
      return;
    }
    if (seq < outputFloor) return;
    if (res.ok) {
      let o = null;
      try { o = res.json(); } catch (e) { o = null; }
      if (validOutput(o)) {
        if (!quiet) S.outputMessage = { text: '', tone: 'info' };
        takeOutput(o);
        return;
      }
      S.outputMessage = { text: 'The engine answered the output request in an unexpected form.', tone: 'error' };
    } else {
      S.outputMessage = { text: res.message || 'The output state could not be read (' + res.status + ').', tone: 'error' };
    }
    takeOutput(null);
  }

  const EMERGENCY = ['blackout', 'stop'];

  // POST an output command. Blackout and stop go out at once, even while another
  // request runs (or the editor is disconnected); every command makes the answers
  // to earlier output requests irrelevant.
  async function outputCommand(action, extra) {
    const emergency = EMERGENCY.includes(action);
    if (!S.deviceId || (!S.key && !S.owner)) {
      S.outputMessage = { text: 'Connect to the engine first.', tone: 'error' };
      emit('output');
      return false;
    }
    if (!emergency) {
      if (!connected()) { S.outputMessage = { text: MSG.notConnected, tone: 'error' }; emit('output'); return false; }
      if (S.outputBusy) { S.outputMessage = { text: MSG.busy, tone: 'error' }; emit('output'); return false; }
    }
    // Answers to anything sent before this command no longer describe the output.
    const seq = ++outputSeq;
    outputFloor = seq;
    S.outputBusy = true;
    emit('output');
    const body = Object.assign({ deviceId: S.deviceId, action }, extra || {});
    let res;
    try {
      res = await http().request('/api/output', Object.assign({ method: 'POST', body, timeoutMs: READ_TIMEOUT }, authOpts()));
    } catch (e) {
      if (seq < outputFloor) return false;
      S.outputBusy = false;
      S.outputMessage = { text: e.kind === 'timeout' ? 'The output command timed out; its effect is unknown. Check the lights and the output state.' : 'The output command could not be sent; its effect is unknown. Check the connection.', tone: 'error' };
      takeOutput(null);
      return false;
    }
    if (seq < outputFloor) return false;
    S.outputBusy = false;
    if (res.ok) {
      let o = null;
      try { o = res.json(); } catch (e) { o = null; }
      if (validOutput(o)) {
        const done = { arm: 'Output armed.', stop: 'Output stopped.', blackout: 'Blackout: light sources are dark.', resume: 'Resumed: the current look is live.', routes: 'Routes saved.' };
        S.outputMessage = { text: done[action] || 'Done.', tone: action === 'routes' || action === 'stop' ? 'ok' : 'warn' };
        takeOutput(o);
        return true;
      }
      S.outputMessage = { text: 'The engine answered the output command in an unexpected form.', tone: 'error' };
      takeOutput(null);
      return false;
    }
    S.outputMessage = { text: res.status === 401 ? MSG.rejected : res.message || 'The output command failed (' + res.status + ').', tone: 'error' };
    emit('output');
    return false;
  }

  // ---------- reboot ----------

  async function reboot() {
    if (!S.deviceId) return false;
    let res;
    try {
      res = await http().request('/api/system/reboot', Object.assign({ method: 'POST', body: { deviceId: S.deviceId }, timeoutMs: READ_TIMEOUT }, authOpts()));
    } catch (e) {
      S.reboot = { watching: false, text: e.kind === 'timeout' ? 'The reboot request timed out; the Pi may or may not restart.' : 'The reboot request could not be sent.', tone: 'error' };
      emit('reboot');
      return false;
    }
    if (res.status !== 202) {
      S.reboot = { watching: false, text: res.message || 'The Pi refused the reboot (' + res.status + ').', tone: 'error' };
      emit('reboot');
      return false;
    }
    S.reboot = { watching: true, text: 'The Pi is rebooting. Waiting for it to come back…', tone: 'warn', probes: 0, failed: false };
    pending.clear();
    setConn('rebooting', 'The Pi is rebooting.', 'warn');
    emit('reboot');
    watchHealth();
    return true;
  }

  function watchHealth() {
    const w = S.reboot;
    const step = async () => {
      if (!w.watching) return;
      w.probes++;
      let ok = false;
      try {
        const res = await http().request('/api/health', { timeoutMs: 1900 });
        ok = res.ok;
      } catch (e) {
        ok = false;
      }
      if (!ok) w.failed = true;
      if (ok && w.failed) {
        w.watching = false;
        w.text = MSG.piBack;
        w.tone = 'ok';
        setMessage(MSG.piBack, 'ok', 'reboot');
        return;
      }
      if (w.probes >= 90) {
        w.watching = false;
        w.text = w.failed ? MSG.piGone : MSG.piStayed;
        w.tone = w.failed ? 'error' : 'warn';
        setMessage(w.text, w.tone, 'reboot');
        return;
      }
      emit('reboot');
      root.setTimeout(step, 2000);
    };
    root.setTimeout(step, 2000);
  }

  L.lighting = {
    MSG, REHEARSAL_KEY,
    state: S,
    on(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    say: (text, tone) => setMessage(text, tone),
    connect, changeLighting, queueEdit, command, gestureMove, gestureEnd, gestureHeld, openDraft, closeDraft, viewPatch, fadeRemaining,
    connected, canEdit: () => connected() && !S.busy && !G && S.perf !== 'live',
    refreshOutput, outputCommand, reboot, startPolling, poll,
    setOwnerSession(on) { S.owner = !!on; emit('owner'); },
    rememberedKey, forgetKey,
    setRehearsal(on) { S.rehearsal = !!on; emit('engine'); },
    setOutputShown(on) { outputShown = !!on; },
    authOptions: authOpts,
    clockOffset, engineNow, measureEngineClock, clockSkew: () => skew,
    onEngineClock(fn) { clockListeners.add(fn); return () => clockListeners.delete(fn); },
  };
})(window);

// ---------- engine workspace helpers: labels and the inline confirmation ----------
// The workspace itself is made of panels (connection, output, Pi; in their own
// files) that each mount with the same small context, { LX, render }: the
// lighting connection and a redraw of the whole workspace; see `mountEngine` at the end.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const LX = L.lighting;

  const CONN_LABEL = {
    locked: 'Not connected', connecting: 'Connecting…', connected: 'Connected', unavailable: 'Unavailable',
    timeout: 'Timed out', rejected: 'Key rejected', conflict: 'Disconnected', protocol: 'Protocol error', rebooting: 'Rebooting',
  };

  function outputLabel(o) {
    if (!o) return { text: 'Unknown', cls: 'unknown' };
    if (o.armed && o.blackout) return { text: 'Blackout', cls: 'blackout' };
    if (o.armed) return { text: 'Armed · live', cls: 'armed' };
    return { text: 'Off', cls: 'off' };
  }

  // Inline confirmation: replaces a row of buttons with a question until answered.
  function confirmInline(host, question, confirmLabel, danger, onYes) {
    const { h } = L.dom;
    const restore = Array.from(host.childNodes);
    const opener = root.document.activeElement;
    const yes = h('button.btn' + (danger ? '.danger' : '.primary'), { type: 'button' }, confirmLabel);
    const no = h('button.btn', { type: 'button' }, 'Cancel');
    const box = h('div.confirm', { role: 'alertdialog', 'aria-label': question }, [h('p.confirm-text', question), h('div.row', [yes, no])]);
    // Keyboard users land back on the control that asked, when it is still there.
    const close = () => {
      const hadFocus = box.contains(root.document.activeElement);
      host.replaceChildren(...restore);
      if (hadFocus && opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    };
    yes.addEventListener('click', () => { close(); onYes(); });
    no.addEventListener('click', close);
    box.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { ev.stopPropagation(); close(); } });
    host.replaceChildren(box);
    yes.focus();
  }

  // Like `confirmInline` with several answers: `choices` are { label, tone, run }
  // ('danger' or 'primary'); Cancel (or Escape) runs `onCancel`.
  function chooseInline(host, question, choices, onCancel) {
    const { h } = L.dom;
    const restore = Array.from(host.childNodes);
    const close = () => host.replaceChildren(...restore);
    const buttons = choices.map((c) => {
      const b = h('button.btn' + (c.tone === 'danger' ? '.danger' : c.tone === 'primary' ? '.primary' : ''), { type: 'button' }, c.label);
      b.addEventListener('click', () => { close(); c.run(); });
      return b;
    });
    const no = h('button.btn', { type: 'button' }, 'Cancel');
    no.addEventListener('click', () => { close(); if (onCancel) onCancel(); });
    const box = h('div.confirm', { role: 'alertdialog', 'aria-label': question }, [h('p.confirm-text', question), h('div.row', buttons.concat([no]))]);
    box.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') { ev.stopPropagation(); no.click(); } });
    host.replaceChildren(box);
    buttons[0].focus();
    return close;
  }

  LX.ui = { outputLabel, confirmInline, chooseInline, CONN_LABEL };
})(window);

// ====================== the engine workspace ======================
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const LX = L.lighting;

  // Cards that other scripts add to this workspace (node scan, pump diagnostics).
  // A card marked data-side="left" joins the narrow column, any other the wide one.
  function addCards(left, right) {
    for (const make of L.engineCards || []) {
      try {
        const card = make();
        if (card) (card.dataset.side === 'left' ? left : right).append(card);
      } catch (e) {
        if (root.console) root.console.error(e);
      }
    }
  }

  function mountEngine(el) {
    const { h } = L.dom;
    const UI = L.engineUI;
    const ec = { LX, render: () => panels.forEach((p) => p.render()) };
    const conn = UI.connection.mount(ec);
    const output = UI.output.mount(ec);
    const pi = UI.pi.mount(ec);
    const panels = [conn, output, pi];
    const left = h('div.engine-col.engine-col-left', [conn.el]);
    const right = h('div.engine-col.engine-col-right', [output.el]);
    addCards(left, right);
    left.append(pi.el);
    L.dom.replace(el, [h('div.engine-grid', [left, right])]);
    LX.routeDraft = output.routeDraft;
    LX.on((what) => {
      if (what === 'key-accepted') conn.keyInput.value = '';
      if (what === 'fade') return;
      // Do not rebuild the route rows under a focused route field.
      if ((what === 'output' || what === 'polled' || what === 'state') && output.editingRoutes()) return;
      ec.render();
    });
    ec.render();
    return { keyInput: conn.keyInput };
  }

  LX.ui.mountEngine = mountEngine;
})(window);
