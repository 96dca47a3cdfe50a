// Browser event history: what this tab saw happen (connections, output, dashboard),
// kept per device in session storage. Only codes and times are stored, never text,
// names or keys. Failures here never get in the way of a lighting request.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const KEY = 'lumivar.browser-events.v1';
  const MAX_ENTRIES = 500;
  const MAX_TEXT = 80000;

  // code: [level, category, message]
  const CODES = {
    'browser.opened': ['info', 'Browser', 'This page was opened.'],
    'engine.changed': ['warn', 'Engine', 'A different engine answered; a new history started.'],
    'dashboard.online': ['info', 'Dashboard', 'The device status is reachable.'],
    'dashboard.offline': ['warn', 'Dashboard', 'The device status could not be read.'],
    'connection.connecting': ['info', 'Connection', 'Connecting to the engine.'],
    'connection.connected': ['info', 'Connection', 'Connected to the engine.'],
    'connection.unavailable': ['error', 'Connection', 'The engine could not be reached.'],
    'connection.timeout': ['error', 'Connection', 'The engine did not answer in time.'],
    'connection.rejected': ['error', 'Connection', 'The control key was rejected.'],
    'connection.conflict': ['warn', 'Connection', 'Another client changed the show, or the engine refused an edit.'],
    'connection.protocol': ['error', 'Connection', 'The engine answered in an unexpected form.'],
    'connection.rebooting': ['warn', 'Connection', 'The Pi is rebooting.'],
    'output.off': ['info', 'Output', 'Output is off.'],
    'output.armed': ['warn', 'Output', 'Output armed: the real lights follow the desk.'],
    'output.blackout': ['warn', 'Output', 'Blackout: light sources held dark.'],
    'output.inhibited': ['error', 'Output', 'Arming is inhibited.'],
    'output.unavailable': ['error', 'Output', 'The output state could not be read.'],
    'diagnostics.healthy': ['info', 'Diagnostics', 'The output pump is healthy.'],
    'diagnostics.stale': ['warn', 'Diagnostics', 'The output pump has not reported recently.'],
    'diagnostics.errors': ['error', 'Diagnostics', 'The output pump reports send errors.'],
    'diagnostics.unavailable': ['warn', 'Diagnostics', 'Output pump diagnostics are unavailable.'],
  };

  const isDevice = (id) => typeof id === 'string' && /^[0-9a-fA-F]{32}$/.test(id);
  // Plausible epoch milliseconds: after 2001 and not more than a day ahead.
  const plausible = (t) => Number.isSafeInteger(t) && t > 1e12 && t <= Date.now() + 86400000;

  let history = { deviceId: '', entries: [] };
  const listeners = [];

  function load() {
    try {
      const text = root.sessionStorage.getItem(KEY);
      if (!text || text.length > MAX_TEXT) return;
      const v = JSON.parse(text);
      if (!v || v.schema !== 1 || !isDevice(v.deviceId) || !Array.isArray(v.entries)) return;
      history = {
        deviceId: v.deviceId.toLowerCase(),
        entries: v.entries.filter((e) => e && CODES[e.code] && plausible(e.time))
          .map((e) => ({ code: e.code, time: e.time })).slice(-MAX_ENTRIES),
      };
    } catch (e) {
      // Unreadable or blocked storage: keep the history in memory only.
    }
  }

  function save() {
    if (!isDevice(history.deviceId)) return;
    try {
      root.sessionStorage.setItem(KEY, JSON.stringify({ schema: 1, deviceId: history.deviceId, entries: history.entries }));
    } catch (e) {
      // Storage blocked or full: the history stays in memory for this page.
    }
  }

  function notify() {
    for (const fn of listeners) {
      try { fn(); } catch (e) { /* rendering failures stay here */ }
    }
  }

  function record(code) {
    try {
      if (!CODES[code]) return;
      history.entries.push({ code, time: Date.now() });
      if (history.entries.length > MAX_ENTRIES) history.entries.splice(0, history.entries.length - MAX_ENTRIES);
      save();
      notify();
    } catch (e) {
      // never block the caller
    }
  }

  // The history belongs to one device; another device starts a new one.
  function setDevice(deviceId) {
    try {
      if (!isDevice(deviceId)) return;
      const id = deviceId.toLowerCase();
      if (history.deviceId && history.deviceId !== id) {
        history = { deviceId: id, entries: [] };
        record('engine.changed');
        return;
      }
      history.deviceId = id;
      save();
      notify();
    } catch (e) {
      // never block the caller
    }
  }

  function entries() {
    return history.entries.map((e) => {
      const [level, category, message] = CODES[e.code];
      return { code: e.code, time: e.time, level, category, message };
    });
  }

  load();
  L.events = { CODES, record, setDevice, entries, deviceId: () => history.deviceId, onChange: (fn) => listeners.push(fn) };
})(window);
