// Shared shell: DOM and request helpers, and the page header (brand, navigation,
// connection indicator, theme toggle) on every page except inside a frame and on
// the Pi's own screen.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const doc = root.document;

  // ---------- DOM ----------
  // h('button.btn.primary', {type: 'button', onclick}, ['text', child])
  function h(selector, props, children) {
    if (Array.isArray(props) || typeof props === 'string' || props instanceof root.Node) { children = props; props = null; }
    const m = /^([a-z0-9-]+)?((?:[.#][\w-]+)*)$/i.exec(selector);
    const el = doc.createElement((m && m[1]) || 'div');
    if (m && m[2]) {
      for (const part of m[2].match(/[.#][\w-]+/g)) {
        if (part[0] === '.') el.classList.add(part.slice(1));
        else el.id = part.slice(1);
      }
    }
    for (const [k, v] of Object.entries(props || {})) {
      if (v == null || v === false) continue;
      if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k === 'text') el.textContent = v;
      else if (k === 'hidden') el.hidden = !!v;
      else if (k === 'value') el.value = v;
      else if (k === 'checked') el.checked = !!v;
      else if (k === 'disabled') el.disabled = !!v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
    append(el, children);
    return el;
  }
  function append(el, children) {
    if (children == null || children === false) return el;
    for (const c of Array.isArray(children) ? children : [children]) {
      if (c == null || c === false) continue;
      if (Array.isArray(c)) append(el, c);
      else el.append(c instanceof root.Node ? c : doc.createTextNode(String(c)));
    }
    return el;
  }
  function replace(el, children) {
    el.replaceChildren();
    return append(el, children);
  }
  function setText(el, text) {
    const t = String(text);
    if (el && el.textContent !== t) el.textContent = t;
  }

  // ---------- requests ----------
  class RequestError extends Error {
    constructor(kind, message) {
      super(message);
      this.kind = kind; // 'timeout' | 'network'
    }
  }

  // One same-origin request with a hard time-out. Answers of any status resolve;
  // only a time-out or a failed exchange rejects with a RequestError.
  async function request(path, opts) {
    const o = opts || {};
    const ctrl = new root.AbortController();
    const timer = root.setTimeout(() => ctrl.abort(), o.timeoutMs || 5000);
    const headers = Object.assign({}, o.headers || {});
    if (o.key) headers.Authorization = 'Bearer ' + o.key;
    let body;
    if (o.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = typeof o.body === 'string' ? o.body : JSON.stringify(o.body);
    }
    try {
      const res = await root.fetch(path, {
        method: o.method || 'GET', headers, body, signal: ctrl.signal, cache: 'no-store', credentials: 'same-origin',
        redirect: 'error',
      });
      const text = await res.text();
      return {
        status: res.status,
        ok: res.ok,
        headers: res.headers,
        text,
        message: text.trim(),
        json() {
          return JSON.parse(text);
        },
      };
    } catch (e) {
      if (ctrl.signal.aborted) throw new RequestError('timeout', 'timed out');
      throw new RequestError('network', 'network failure');
    } finally {
      root.clearTimeout(timer);
    }
  }

  // ---------- formatting ----------
  function formatBytes(n) {
    if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return 'Not reported';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = n;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
    return (u >= 2 ? v.toFixed(1) : String(Math.floor(v))) + ' ' + units[u];
  }
  function formatUptime(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return 'Not reported';
    const minutes = Math.floor(seconds / 60);
    const hours = Math.floor(minutes / 60);
    const days = Math.floor(hours / 24);
    if (hours >= 24) return days + ' d ' + (hours % 24) + ' h';
    if (hours >= 1) return hours + ' h ' + (minutes % 60) + ' min';
    return minutes + ' min';
  }
  function formatClock(ms) {
    const d = new Date(ms);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map((x) => String(x).padStart(2, '0')).join(':');
  }

  // ---------- shell ----------
  function currentSection(path) {
    if (path === '/desk') return 'desk';
    if (path === '/pilot') return 'pilot';
    if (path === '/' || path === '/device') return 'device';
    if (path === '/owner' || path === '/setup.html') return 'settings';
    return '';
  }

  function navEntries() {
    const settings = root.location.protocol === 'https:' ? '/owner' : '/desk#desk-engine';
    return [
      { id: 'desk', label: 'Desk', href: '/desk' },
      { id: 'pilot', label: 'Pilot', href: '/pilot' },
      { id: 'device', label: 'Device', href: '/device' },
      { id: 'settings', label: 'Settings', href: settings },
    ];
  }

  function buildShell() {
    if (root.top !== root.self) return null;
    if (root.location.pathname === '/screen') return null;
    if (doc.querySelector('.shell-header')) return doc.querySelector('.shell-header');
    const here = currentSection(root.location.pathname);
    const nav = h('nav.shell-nav', { 'aria-label': 'Main' }, navEntries().map((e) =>
      h('a.shell-nav-link', { href: e.href, 'aria-current': e.id === here ? 'page' : null, dataset: { nav: e.id } }, e.label)));
    const tools = h('div.shell-tools');
    for (const el of doc.querySelectorAll('[data-shell-move]')) tools.append(el);
    if (!tools.querySelector('[data-theme-toggle]')) {
      tools.append(h('button.btn.ghost.theme-toggle', { type: 'button', 'data-theme-toggle': true }, [
        h('span.theme-icon', { 'aria-hidden': 'true' }), h('span', { 'data-theme-label': true }, 'Dark')]));
    }
    const header = h('header.shell-header', [
      h('a.skip-link', { href: '#main' }, 'Skip to content'),
      h('a.shell-brand', { href: '/device', 'aria-label': 'Device overview' }, [
        h('span.shell-mark', { 'data-brand-mark': true, 'aria-hidden': 'true' }, 'LU'),
        h('span.shell-name', { 'data-brand-name': true }, 'Lumivar'),
      ]),
      nav,
      tools,
    ]);
    doc.body.prepend(header);
    if (L.theme) L.theme.set(L.theme.current());
    if (root.location.pathname !== '/setup.html') checkSetup(header);
    return header;
  }

  // While the setup service reports an unfinished setup, point at its guide.
  async function checkSetup(header) {
    try {
      const res = await request('/api/setup', { timeoutMs: 3000 });
      if (!res.ok) return;
      const s = res.json();
      if (s && s.complete === false) {
        header.after(h('div.shell-banner', { role: 'status' }, [
          'This device is still being set up. ',
          h('a', { href: '/setup.html' }, 'Open the setup guide'),
        ]));
      }
    } catch (e) {
      // no setup service: nothing to show
    }
  }

  // Page icon: the brand's own icon when it has one, else the two-letter mark drawn
  // here (a blob, so no icon request can fail).
  function setIcon(href) {
    let link = doc.querySelector('link[rel="icon"]');
    if (!link) {
      link = doc.createElement('link');
      link.rel = 'icon';
      doc.head.append(link);
    }
    if (link.href !== href) link.href = href;
  }
  let drawnIcon = null;
  function drawIcon(mark) {
    const c = doc.createElement('canvas');
    c.width = 64;
    c.height = 64;
    const g = c.getContext('2d');
    if (!g) return;
    const grad = g.createLinearGradient(0, 0, 64, 64);
    grad.addColorStop(0, '#ffb224');
    grad.addColorStop(1, '#ff6a3d');
    g.fillStyle = grad;
    g.beginPath();
    if (g.roundRect) g.roundRect(0, 0, 64, 64, 14); else g.rect(0, 0, 64, 64);
    g.fill();
    g.fillStyle = '#160d00';
    g.font = '800 28px system-ui, sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(mark, 32, 34);
    // Synchronous, so the icon is in place before the page finishes loading and
    // the browser never asks for a default icon file.
    const data = root.atob(c.toDataURL('image/png').split(',')[1]);
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) bytes[i] = data.charCodeAt(i);
    if (drawnIcon) root.URL.revokeObjectURL(drawnIcon);
    drawnIcon = root.URL.createObjectURL(new root.Blob([bytes], { type: 'image/png' }));
    setIcon(drawnIcon);
  }

  L.dom = { h, append, replace, setText };
  L.icon = { setIcon, drawIcon };
  L.http = { request, RequestError };
  L.format = { formatBytes, formatUptime, formatClock };
  L.shell = { buildShell, navEntries, currentSection };

  drawIcon('LU');
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', buildShell);
  else buildShell();
})(window);
