// Device dashboard: health, setup progress, addresses and access of this appliance.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const REFRESH_MS = 15000;

  const MODE_LABEL = { pi: 'Pi appliance', mac: 'Mac engine', simulation: 'Loopback simulation', rehearsal: 'Rehearsal · in memory' };
  const SERVICE_LABEL = { 'lumivar.service': 'Lighting engine', 'ssh.service': 'SSH', 'avahi-daemon.service': 'Discovery (mDNS)' };

  // A plain host name: letters, digits and hyphens in dot-separated labels, not an address.
  function plainHostname(name) {
    if (typeof name !== 'string' || !name || name.length > 253) return false;
    if (/^[0-9.]+$/.test(name) || name.includes(':')) return false;
    return name.split('.').every((p) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(p));
  }
  function sshCommand(hostname) {
    if (!plainHostname(hostname)) return null;
    return 'ssh lumivar-admin@' + (hostname.includes('.') ? hostname : hostname + '.local');
  }

  function mount(el) {
    const { h } = L.dom;
    const F = L.format;
    const title = h('h1.page-title', { 'data-brand-name': true }, 'Lumivar');
    const sub = h('p.page-sub');
    const mode = h('span.badge.mode-badge', { hidden: true });
    const updated = h('p.updated.muted', { role: 'status' });
    const offline = h('p.message.error', { hidden: true, role: 'alert' });

    const setupCount = h('p.setup-count');
    const setupState = h('p.setup-state');
    const checks = h('ol.checklist');
    const setupMeter = h('span.meter-fill');

    const facts = h('dl.facts.wide');
    const addrList = h('ul.addr-list');
    const links = h('table.table.compact-table', { hidden: true });
    const services = h('ul.service-list');
    const memBar = h('span.meter-fill');
    const memText = h('span.meter-text');
    const diskBar = h('span.meter-fill');
    const diskText = h('span.meter-text');
    const ssh = h('div.ssh-box');

    const card = (id, titleText, children, extra) => h('section.card' + (extra || ''), { 'aria-labelledby': id }, [h('div.card-head', h('h2.card-title', { id }, titleText)), children]);
    L.dom.replace(el, [
      h('div.page-head', [
        h('div', [h('div.title-row', [title, mode]), sub]),
        h('div.row', [h('a.btn.primary', { href: '/desk' }, 'Open the desk'), h('a.btn', { href: '/api/status/download', download: 'lumivar-status.json' }, 'Download status')]),
      ]),
      offline,
      h('div.dash-grid', [
        card('setup-title', 'Automatic setup', [h('div.meter.setup-meter', setupMeter), setupCount, setupState, checks], '.setup-card'),
        card('system-title', 'System', [facts,
          h('div.meter-row', [h('span.meter-label', 'Memory'), h('div.meter', memBar), memText]),
          h('div.meter-row', [h('span.meter-label', 'Storage'), h('div.meter', diskBar), diskText])]),
        card('network-title', 'Network', [addrList, links]),
        card('services-title', 'Services', [services]),
        card('access-title', 'Access', [ssh]),
      ]),
      updated,
    ]);

    function meter(bar, text, total, avail) {
      if (typeof total !== 'number' || typeof avail !== 'number' || total <= 0) {
        bar.style.width = '0%';
        L.dom.setText(text, 'Not reported');
        return;
      }
      const used = Math.max(0, total - avail);
      const pct = Math.min(100, (used / total) * 100);
      bar.style.width = pct.toFixed(1) + '%';
      bar.classList.toggle('high', pct > 90);
      L.dom.setText(text, F.formatBytes(used) + ' used of ' + F.formatBytes(total) + ' · ' + F.formatBytes(avail) + ' free');
    }

    function render(s) {
      L.brand.apply(s);
      L.dom.setText(sub, [s.model || 'Not reported', (s.os || '?') + ' / ' + (s.architecture || '?'), s.hostname || ''].filter(Boolean).join(' · '));
      mode.hidden = !s.engineMode || s.engineMode === 'pi';
      L.dom.setText(mode, MODE_LABEL[s.engineMode] || s.engineMode || '');
      root.document.body.classList.toggle('is-rehearsal', s.engineMode === 'rehearsal');

      const list = (s.setup && Array.isArray(s.setup.checks)) ? s.setup.checks : [];
      const ready = list.filter((c) => c.ready).length;
      L.dom.setText(setupCount, ready + ' of ' + list.length + ' checks ready');
      L.dom.setText(setupState, s.setup && s.setup.ready ? 'Automatic setup complete.' : 'Setting itself up.');
      setupState.className = 'setup-state ' + (s.setup && s.setup.ready ? 'ok' : 'warn');
      setupMeter.style.width = (list.length ? (ready / list.length) * 100 : 0).toFixed(0) + '%';
      L.dom.replace(checks, list.map((c) => h('li.check-item' + (c.ready ? '.ready' : '.waiting'), [
        h('span.check-icon', { 'aria-hidden': 'true' }, c.ready ? '✓' : '…'),
        h('div', [h('p.check-title', [c.title, h('span.sr-only', c.ready ? ' (ready)' : ' (waiting)')]),
          h('p.check-detail', c.ready ? c.detail : 'Waiting for this step to be confirmed')])])));

      const rows = [
        ['Name', s.displayName || 'Lumivar'], ['Host name', s.hostname || 'Not reported'], ['Model', s.model || 'Not reported'],
        ['System', (s.os || '?') + ' / ' + (s.architecture || '?')], ['Uptime', F.formatUptime(s.osUptimeSeconds)],
        ['Engine', MODE_LABEL[s.engineMode] || s.engineMode || 'Not reported'],
      ];
      if (s.bootstrap && s.bootstrap.deviceId) rows.push(['Device ID', s.bootstrap.deviceId]);
      L.dom.replace(facts, rows.flatMap(([k, v]) => [h('dt', k), h('dd' + (k === 'Device ID' ? '.mono' : ''), v)]));
      meter(memBar, memText, s.memoryTotalBytes, s.memoryAvailableBytes);
      meter(diskBar, diskText, s.storageTotalBytes, s.storageAvailableBytes);

      const addrs = Array.isArray(s.addresses) ? s.addresses : [];
      L.dom.replace(addrList, addrs.length ? addrs.map((a) => h('li', [h('span.addr-if', a.interface), h('span.mono', a.address)]))
        : h('li.empty', 'No network address yet. Check Ethernet or Wi-Fi.'));
      const ls = Array.isArray(s.links) ? s.links : [];
      links.hidden = !ls.length;
      L.dom.replace(links, [h('caption.sr-only', 'Network links'),
        h('thead', h('tr', [h('th', { scope: 'col' }, 'Link'), h('th', { scope: 'col' }, 'State'), h('th.num', { scope: 'col' }, 'Received'), h('th.num', { scope: 'col' }, 'Sent')])),
        h('tbody', ls.map((l) => h('tr', [h('td', l.name), h('td', h('span.badge.' + (l.state === 'up' ? 'ok' : 'muted'), l.state)),
          h('td.num.mono', F.formatBytes(l.receivedBytes)), h('td.num.mono', F.formatBytes(l.transmittedBytes))])))]);

      const svc = s.services && typeof s.services === 'object' ? s.services : {};
      L.dom.replace(services, Object.keys(svc).sort().map((k) => {
        const st = svc[k];
        const cls = st === 'active' ? 'ok' : st === 'failed' ? 'error' : st === 'activating' || st === 'deactivating' ? 'warn' : 'muted';
        return h('li', [h('span', SERVICE_LABEL[k] || k), h('span.badge.' + cls, st)]);
      }));

      const cmd = sshCommand(s.hostname);
      if (cmd) {
        const code = h('code.mono#ssh-command', cmd);
        const copy = h('button.btn.compact', { type: 'button' }, 'Copy');
        const note = h('span.hint', { role: 'status' });
        copy.addEventListener('click', async () => {
          try {
            await root.navigator.clipboard.writeText(cmd);
            L.dom.setText(note, 'Copied.');
          } catch (e) {
            const r = root.document.createRange();
            r.selectNodeContents(code);
            const sel = root.getSelection();
            sel.removeAllRanges();
            sel.addRange(r);
            L.dom.setText(note, 'Selected: press Ctrl+C or ⌘C to copy.');
          }
        });
        L.dom.replace(ssh, [h('p.hint', 'SSH with a key you have authorised for this device:'), h('div.row.tight', [code, copy]), note]);
      } else {
        L.dom.replace(ssh, h('p.hint', 'SSH access appears here once the device reports a host name.'));
      }
      L.dom.setText(updated, 'Updated ' + F.formatClock(Date.now()));
    }

    let online = null;
    async function refresh() {
      let s = null;
      try {
        const res = await L.http.request('/api/status', { timeoutMs: 5000 });
        if (res.ok) s = res.json();
      } catch (e) {
        s = null;
      }
      const ind = root.document.getElementById('conn-indicator');
      if (s && typeof s === 'object') {
        if (online !== true) L.events.record('dashboard.online');
        online = true;
        offline.hidden = true;
        render(s);
        if (ind) { ind.className = 'conn-indicator conn-connected'; L.dom.setText(ind.querySelector('.conn-label'), 'Online'); }
      } else {
        if (online !== false) L.events.record('dashboard.offline');
        online = false;
        offline.hidden = false;
        L.dom.setText(offline, 'The device status could not be read. Retrying every 15 seconds.');
        if (ind) { ind.className = 'conn-indicator conn-unavailable'; L.dom.setText(ind.querySelector('.conn-label'), 'Offline'); }
      }
    }
    refresh();
    root.setInterval(() => { if (!root.document.hidden) refresh(); }, REFRESH_MS);
    root.document.addEventListener('visibilitychange', () => { if (!root.document.hidden) refresh(); });
  }

  L.dashboard = { mount, sshCommand, plainHostname };
})(window);
