// Dark and light themes. Loaded in <head> without defer so the first paint already
// has the right colours. The choice lives in local storage and follows along in
// every tab and frame of this origin; with storage blocked it holds for the page.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const KEY = 'lumivar.theme';
  let memory = null;

  // A touch screen gets finger-sized controls (see the .touch rules of the style sheets).
  try {
    const coarse = root.matchMedia && root.matchMedia('(pointer: coarse)').matches;
    if (coarse || (root.navigator && root.navigator.maxTouchPoints > 0)) root.document.documentElement.classList.add('touch');
  } catch (e) { /* no media queries: keep the default sizes */ }

  function stored() {
    try {
      return root.localStorage.getItem(KEY);
    } catch (e) {
      return memory;
    }
  }
  const normalise = (v) => (v === 'light' ? 'light' : 'dark');

  function apply(theme) {
    const t = normalise(theme);
    root.document.documentElement.dataset.theme = t;
    root.document.documentElement.style.colorScheme = t;
    for (const b of root.document.querySelectorAll('[data-theme-toggle]')) {
      b.setAttribute('aria-pressed', t === 'light' ? 'true' : 'false');
      b.setAttribute('aria-label', t === 'light' ? 'Switch to dark theme' : 'Switch to light theme');
      b.title = b.getAttribute('aria-label');
      const label = b.querySelector('[data-theme-label]');
      if (label) label.textContent = t === 'light' ? 'Light' : 'Dark';
    }
    for (const fn of listeners) {
      try { fn(t); } catch (e) { /* a listener's failure must not stop the theme */ }
    }
  }
  const listeners = [];

  function set(theme) {
    const t = normalise(theme);
    memory = t;
    try {
      root.localStorage.setItem(KEY, t);
    } catch (e) {
      // Storage blocked: the page still switches, other tabs do not follow.
    }
    apply(t);
  }
  const current = () => normalise(stored());
  const toggle = () => set(current() === 'light' ? 'dark' : 'light');

  root.addEventListener('storage', (ev) => {
    if (ev.key === KEY || ev.key === null) apply(stored());
  });
  root.document.addEventListener('click', (ev) => {
    const b = ev.target.closest && ev.target.closest('[data-theme-toggle]');
    if (b) toggle();
  });

  apply(stored());
  root.document.addEventListener('DOMContentLoaded', () => apply(current()));

  L.theme = { current, set, toggle, onChange: (fn) => listeners.push(fn) };
})(window);
