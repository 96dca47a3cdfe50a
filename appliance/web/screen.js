// Status page for the Pi's own HDMI screen: where to open the desk, network,
// startup checks and, while setup runs, how to reach it. Nothing to click.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const doc = root.document;
  const $ = (id) => doc.getElementById(id);
  let status = null;
  let setup = null;
  let statusFailedAt = 0;

  function hostText(s) {
    const host = s && s.hostname ? s.hostname : '';
    if (!host) return '';
    return host.includes('.') ? host : host + '.local';
  }

  function render() {
    const { h, setText, replace } = L.dom;
    const state = $('screen-state');
    if (!status) {
      setText(state, statusFailedAt ? 'Waiting for the local appliance service…' : 'Starting up…');
      state.className = 'screen-state warn';
    } else {
      const ready = status.setup && status.setup.ready;
      setText(state, ready ? 'Ready on your network' : 'Getting ready…');
      state.className = 'screen-state ' + (ready ? 'ok' : 'warn');
      const host = hostText(status);
      setText($('screen-url'), host ? 'http://' + host + ':8080/desk' : 'Waiting for a network name…');
      const addrs = Array.isArray(status.addresses) ? status.addresses : [];
      replace($('screen-addresses'), addrs.length ? addrs.map((a) => h('li', [h('span', a.interface), h('span.mono', a.address)]))
        : h('li', 'Waiting for a LAN address. Check Ethernet or Wi-Fi.'));
      const checks = status.setup && Array.isArray(status.setup.checks) ? status.setup.checks : [];
      replace($('screen-checks'), checks.map((c) => h('li.screen-check', [
        h('span.check-icon', { 'aria-hidden': 'true' }, c.ready ? '✓' : '…'), h('span', c.title), h('span.sr-only', c.ready ? 'ready' : 'waiting')])));
      $('screen-checks').querySelectorAll('li').forEach((li, i) => li.classList.toggle('ready', !!(checks[i] && checks[i].ready)));
      setText($('screen-host'), [status.model, status.hostname].filter(Boolean).join(' · '));
    }
    const box = $('screen-setup');
    if (setup && setup.complete === false) {
      const parts = [h('p.screen-label', 'Setup')];
      if (setup.hotspot === true && setup.setupSSID) parts.push(h('p', ['Join Wi-Fi ', h('strong', setup.setupSSID), setup.setupAddress ? [' and open ', h('strong', setup.setupAddress)] : null]));
      else if (setup.website) parts.push(h('p', ['Open ', h('strong', setup.website)]));
      if (setup.error) parts.push(h('p.message.error', setup.error));
      if (setup.fingerprint) parts.push(h('p.fingerprint.mono', 'Certificate SHA-256: ' + setup.fingerprint));
      replace(box, h('div.screen-alert', parts));
      box.hidden = false;
    } else {
      box.hidden = true;
    }
    setText($('screen-clock'), L.format.formatClock(Date.now()).slice(0, 5));
  }

  async function readStatus() {
    try {
      const res = await L.http.request('/api/status', { timeoutMs: 4500 });
      if (res.ok) { status = res.json(); L.brand.apply(status); statusFailedAt = 0; }
      else { status = null; statusFailedAt = Date.now(); }
    } catch (e) {
      status = null;
      statusFailedAt = Date.now();
    }
    setTextUpdated();
    render();
  }
  function setTextUpdated() {
    L.dom.setText($('screen-updated'), status ? 'Updated ' + L.format.formatClock(Date.now()) : '');
  }
  async function readSetup() {
    try {
      const res = await L.http.request('/api/setup', { timeoutMs: 3000 });
      setup = res.ok ? res.json() : null;
    } catch (e) {
      setup = null;
    }
    render();
  }
  // Layout hint of the display service: scale 0 fits the screen, 1..3 fixes it.
  async function readLayout() {
    let scale = 0;
    try {
      const res = await L.http.request('/api/screen-layout', { timeoutMs: 3000 });
      if (res.ok) {
        const l = res.json();
        if (l && typeof l.scale === 'number' && l.scale >= 1 && l.scale <= 3) scale = l.scale;
      }
    } catch (e) {
      scale = 0;
    }
    const auto = Math.max(0.6, Math.min(2.2, Math.min(root.innerWidth / 1280, root.innerHeight / 760)));
    $('main').style.setProperty('--s', String(scale || auto));
  }

  function boot() {
    readStatus();
    readSetup();
    readLayout();
    root.setInterval(readStatus, 5000);
    root.setInterval(readSetup, 5000);
    root.setInterval(readLayout, 2000);
    root.setInterval(() => L.dom.setText($('screen-clock'), L.format.formatClock(Date.now()).slice(0, 5)), 1000);
  }
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', boot);
  else boot();
})(window);
