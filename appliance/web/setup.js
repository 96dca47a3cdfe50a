// First-boot setup guide: follows the setup service's report.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const doc = root.document;
  const SETUP_WIFI_ADDRESS = '192.168.77.1';

  // Only plain web addresses become links; anything else is shown as text.
  function safeUrl(u) {
    if (typeof u !== 'string' || !u) return null;
    try {
      const url = new root.URL(u, root.location.href);
      return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
    } catch (e) {
      return null;
    }
  }

  function linkOrText(url, text) {
    const href = safeUrl(url);
    return href ? L.dom.h('a.big-link', { href }, text || url) : L.dom.h('span.big-link', text || url || '');
  }

  function render(s) {
    const { h, setText, replace } = L.dom;
    const badge = doc.getElementById('setup-badge');
    const msg = doc.getElementById('setup-message');
    const steps = doc.getElementById('setup-steps');
    const err = doc.getElementById('setup-error');
    const fp = doc.getElementById('setup-fingerprint');
    if (!s) {
      badge.className = 'badge muted';
      setText(badge, 'Waiting');
      setText(msg, 'Setup service is starting. This page will retry automatically.');
      msg.className = 'message warn';
      replace(steps, []);
      err.hidden = true;
      fp.hidden = true;
      return;
    }
    const onSetupWifi = root.location.hostname === SETUP_WIFI_ADDRESS;
    const target = onSetupWifi ? s.setupAddress : s.website;
    if (s.complete === true) {
      badge.className = 'badge ok';
      setText(badge, 'Complete');
      setText(msg, 'This device is claimed and configured.');
      msg.className = 'message ok';
      replace(steps, target ? [h('li', [h('div', [h('p', 'Continue in the owner settings:'), linkOrText(target)])])] : []);
    } else {
      badge.className = 'badge warn';
      setText(badge, 'In progress');
      setText(msg, 'Setup is not finished yet.');
      msg.className = 'message';
      const list = [];
      if (s.hotspot === true && s.setupSSID && !onSetupWifi) {
        list.push(h('li', h('div', [h('p', 'Join the setup Wi-Fi network:'), h('span.big-link', s.setupSSID)])));
      }
      if (target) list.push(h('li', h('div', [h('p', 'Open the setup address and follow the steps there:'), linkOrText(target)])));
      list.push(h('li', h('p', 'Check that the certificate fingerprint your browser shows matches the one below before you enter a password.')));
      replace(steps, list);
    }
    err.hidden = !s.error;
    setText(err, s.error || '');
    fp.hidden = !s.fingerprint;
    setText(fp, s.fingerprint ? 'Certificate SHA-256: ' + s.fingerprint : '');
  }

  async function refresh() {
    let s = null;
    try {
      const res = await L.http.request('/api/setup', { timeoutMs: 5000 });
      if (res.ok) s = res.json();
      if (!s || typeof s !== 'object') s = null;
    } catch (e) {
      s = null;
    }
    render(s);
  }
  function boot() {
    refresh();
    root.setInterval(refresh, 5000);
  }
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', boot);
  else boot();
})(window);
