// Desk tools: the output pump diagnostics in the Engine workspace. The pump is
// the web service's Art-Net sender; its status says whether frames are fetched and
// sent, and, per node address, how many packets went out and the last send error.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});

  const REFRESH_MS = 1000;
  const NO_PUMP = 'This engine has no output pump: it never sends Art-Net to real nodes.';

  function validPump(v) {
    return !!(v && typeof v.sending === 'boolean' && typeof v.stale === 'boolean' && Array.isArray(v.hosts) &&
      v.hosts.every((x) => x && typeof x.host === 'string' && Number.isSafeInteger(x.packets) && x.packets >= 0 &&
        typeof x.unreachable === 'boolean' && (x.lastError == null || typeof x.lastError === 'string')));
  }

  // Overall state of a pump status: the browser event code and how the badge reads.
  function pumpHealth(status) {
    if (!status) return { code: 'diagnostics.unavailable', label: 'Unavailable', tone: 'error' };
    if (status.stale) return { code: 'diagnostics.stale', label: 'Stale', tone: 'warn' };
    // A host keeps its last error text until a later success; only a failure in
    // the last 3 s (unreachable) is trouble now.
    if (status.hosts.some((x) => x.unreachable)) return { code: 'diagnostics.errors', label: 'Send errors', tone: 'error' };
    return { code: 'diagnostics.healthy', label: status.sending ? 'Sending' : 'Idle', tone: status.sending ? 'ok' : 'muted' };
  }

  // Packets per second per host between two reads; a counter that went back (a new
  // web service) gives no rate.
  function packetRates(prev, next, seconds) {
    const out = {};
    if (!prev || !(seconds > 0)) return out;
    const before = new Map(prev.hosts.map((x) => [x.host, x.packets]));
    for (const x of next.hosts) {
      const b = before.get(x.host);
      if (b != null && x.packets >= b) out[x.host] = (x.packets - b) / seconds;
    }
    return out;
  }

  // Hosts in address order (the engine lists them in no particular order).
  function sortHosts(hosts) {
    const key = (a) => (/^\d+\.\d+\.\d+\.\d+$/.test(a) ? a.split('.').map((n) => n.padStart(3, '0')).join('.') : a);
    return hosts.slice().sort((a, b) => (key(a.host) < key(b.host) ? -1 : key(a.host) > key(b.host) ? 1 : 0));
  }

  L.tools = { validPump, pumpHealth, packetRates, sortHosts };
  if (!root.document) return;

  function mountPump() {
    const { h } = L.dom;
    const LX = L.lighting;
    const S = LX.state;
    let status = null;
    let statusAt = 0;
    let rates = {};
    let error = '';
    let missing = false;
    let reading = false;
    // The history notes when the pump goes wrong and when it recovers; a healthy
    // pump at the first read says nothing new.
    let lastCode = 'diagnostics.healthy';

    const badge = h('span.badge#pump-badge', { role: 'status' });
    const facts = h('dl.facts.pump-facts#pump-facts');
    const message = h('p.message#pump-message', { role: 'status', 'aria-live': 'polite' });
    const body = h('tbody');
    const table = h('table.table.pump-table#pump-hosts', [h('caption.sr-only', 'Nodes the pump sends to'),
      h('thead', h('tr', [h('th', { scope: 'col' }, 'Node'), h('th.num', { scope: 'col' }, 'Packets'), h('th.num', { scope: 'col' }, 'Rate'),
        h('th', { scope: 'col' }, 'State'), h('th', { scope: 'col' }, 'Last error')])), body]);
    const empty = h('p.empty#pump-empty', 'No packets yet. The pump sends only while output is armed.');
    const card = h('section.card.pump-card#pump-panel', { 'aria-labelledby': 'pump-title' }, [
      h('div.card-head', [h('h2.card-title#pump-title', 'Output pump'), badge]),
      h('p.hint', 'What the web service sends to the nodes, read every second while this workspace is open.'),
      facts, message, h('div.table-scroll', table), empty]);

    function visible() {
      return !root.document.hidden && card.isConnected && !card.closest('[hidden]');
    }
    // The rehearsal and the simulation have no pump; the Pi and the Mac do.
    const pumpless = () => L.engineMode === 'rehearsal' || L.engineMode === 'simulation' || S.rehearsal;

    async function refresh() {
      if (reading || !visible() || pumpless() || missing) return;
      if (!S.deviceId || (!S.key && !S.owner)) return;
      reading = true;
      let res;
      try {
        res = await L.http.request('/api/output/pump', Object.assign({ timeoutMs: 3000 }, LX.authOptions()));
      } catch (e) {
        reading = false;
        take(null, e.kind === 'timeout' ? 'The pump status did not arrive in time.' : 'The pump status could not be read. Check the connection.');
        return;
      }
      reading = false;
      if (res.status === 404) { missing = true; take(null, NO_PUMP); return; }
      let v = null;
      if (res.ok) { try { v = res.json(); } catch (e) { v = null; } }
      if (res.ok && validPump(v)) take(v, '');
      else take(null, res.ok ? 'The pump answered in an unexpected form.' : res.message || 'The pump status could not be read (' + res.status + ').');
    }

    function take(v, why) {
      const now = Date.now();
      if (v) {
        rates = packetRates(status, v, (now - statusAt) / 1000);
        status = v;
        statusAt = now;
      }
      error = why;
      const health = pumpHealth(v);
      if (!missing && health.code !== lastCode) {
        lastCode = health.code;
        L.events.record(health.code);
      }
      render();
    }

    function render() {
      card.hidden = L.engineMode === 'simulation';
      if (pumpless() || missing) {
        badge.className = 'badge muted';
        L.dom.setText(badge, 'No pump');
        L.dom.replace(facts, []);
        L.dom.setText(message, S.rehearsal || L.engineMode === 'rehearsal' ? 'The rehearsal never sends Art-Net, so there is no pump to watch.' : NO_PUMP);
        message.className = 'message info';
        table.hidden = true;
        empty.hidden = true;
        return;
      }
      if (!status && !error) {
        badge.className = 'badge muted';
        L.dom.setText(badge, '—');
        L.dom.setText(message, S.deviceId ? 'Reading the pump status…' : 'Connect to the engine to read the pump status.');
        message.className = 'message info';
        table.hidden = true;
        empty.hidden = true;
        return;
      }
      const health = error ? pumpHealth(null) : pumpHealth(status);
      badge.className = 'badge ' + health.tone;
      L.dom.setText(badge, health.label);
      const armedSilent = !error && !status.stale && !status.sending && S.output && S.output.armed;
      L.dom.setText(message, error ? error + (status ? ' Last good read at ' + L.format.formatClock(statusAt) + '.' : '')
        : status.stale ? 'The pump has not fetched frames from the lighting state service for more than a second: nothing is sent.'
          : armedSilent ? 'Output is armed but no packet went out in the last tick. Check the nodes below and the routes.' : '');
      message.className = 'message ' + (error ? 'error' : status.stale || armedSilent ? 'warn' : 'info');
      if (!status) { L.dom.replace(facts, []); table.hidden = true; empty.hidden = true; return; }
      L.dom.replace(facts, [h('dt', 'Sending'), h('dd#pump-sending', status.sending ? 'Yes · packets went out in the last tick' : 'No'),
        h('dt', 'Frames'), h('dd#pump-stale', status.stale ? 'Stale · fetches failing' : 'Fresh'),
        h('dt', 'Read'), h('dd.mono', L.format.formatClock(statusAt))]);
      const hosts = sortHosts(status.hosts);
      table.hidden = hosts.length === 0;
      empty.hidden = hosts.length !== 0;
      L.dom.replace(body, hosts.map((x) => {
        const rate = rates[x.host];
        return h('tr' + (x.unreachable ? '.pump-bad' : ''), { dataset: { host: x.host } }, [
          h('td.mono', x.host), h('td.num.mono', x.packets.toLocaleString('en-GB')),
          h('td.num.mono', rate == null ? '—' : rate.toFixed(1) + '/s'),
          h('td', h('span.badge.' + (x.unreachable ? 'error' : x.lastError ? 'warn' : 'ok'), x.unreachable ? 'Unreachable' : x.lastError ? 'Earlier error' : 'OK')),
          h('td.pump-error', x.lastError || '')]);
      }));
    }

    root.setInterval(refresh, REFRESH_MS);
    root.document.addEventListener('visibilitychange', refresh);
    LX.on((what) => {
      if (what === 'key-accepted') { missing = false; refresh(); }
      if (what === 'engine' || what === 'connection' || what === 'output') render();
    });
    render();
    return card;
  }

  (L.engineCards = L.engineCards || []).push(mountPump);
})(typeof window !== 'undefined' ? window : globalThis);
