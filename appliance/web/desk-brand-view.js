// The desk's name and logo in the shell, taken from the device status.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const doc = root.document;
  let last = null;
  let lastMark = 'LU';
  const listeners = [];

  // Two-letter mark: the first two characters of the display name, upper case.
  function markFor(name) {
    return Array.from(String(name || 'Lumivar')).slice(0, 2).join('').toUpperCase();
  }

  function apply(status) {
    if (!status || typeof status !== 'object') return;
    last = status;
    const name = typeof status.displayName === 'string' && status.displayName.trim() ? status.displayName : 'Lumivar';
    for (const el of doc.querySelectorAll('[data-brand-name]')) L.dom.setText(el, name);
    for (const el of doc.querySelectorAll('[data-brand-mark]')) {
      if (status.hasDeskLogo === true) {
        if (!el.querySelector('img')) {
          const img = L.dom.h('img.shell-logo', { src: '/brand/logo.png', alt: '' });
          img.addEventListener('error', () => { img.remove(); L.dom.setText(el, markFor(name)); el.classList.remove('has-logo'); });
          el.replaceChildren(img);
          el.classList.add('has-logo');
        }
      } else {
        el.classList.remove('has-logo');
        L.dom.setText(el, markFor(name));
      }
    }
    if (L.icon) {
      if (status.hasDeskIcon === true) L.icon.setIcon('/brand/icon.png');
      else if (markFor(name) !== lastMark) L.icon.drawIcon(markFor(name));
    }
    lastMark = markFor(name);
    const page = doc.body && doc.body.dataset.pageTitle;
    doc.title = page ? page + ' · ' + name : name;
    for (const fn of listeners) {
      try { fn(status); } catch (e) { /* keep going */ }
    }
  }

  async function load() {
    try {
      const res = await L.http.request('/api/status', { timeoutMs: 5000 });
      if (!res.ok) return null;
      const s = res.json();
      apply(s);
      return s;
    } catch (e) {
      return null;
    }
  }

  L.brand = { apply, load, markFor, last: () => last, onChange: (fn) => listeners.push(fn) };

  // Pages without a script of their own that reads the status ask for it here.
  const auto = () => { if (doc.body && doc.body.hasAttribute('data-brand-auto')) load(); };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', auto);
  else auto();
})(window);
