// Entry of index.html, which serves "/", "/device" (the device dashboard) and
// "/desk" (the lighting desk).
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const doc = root.document;

  // Old bookmarks named a lighting panel on the dashboard ("/#patch"); they now
  // live on the desk.
  const OLD_PANELS = {
    engine: 'desk-engine', lighting: 'desk-engine', output: 'desk-engine', connection: 'desk-engine',
    patch: 'desk-patch', fixtures: 'desk-patch', programmer: 'desk-programmer', playback: 'desk-playback',
    transport: 'desk-playback', cues: 'desk-playback', mix: 'desk-mix', frames: 'desk-frames', rig: 'desk-rig',
    library: 'desk-library', events: 'desk-events', guide: 'desk-guide',
  };
  function forwardOldBookmark() {
    const hash = root.location.hash.slice(1);
    if (!hash) return false;
    const ws = L.console.WORKSPACES.some((w) => w.id === hash) ? hash : OLD_PANELS[hash.replace(/^(desk|lighting)-/, '')];
    if (!ws) return false;
    root.location.replace('/desk#' + ws);
    return true;
  }

  // The desk and the device dashboard are two views of this one document: moving
  // between them through the shell's links stays in the page, so the engine
  // connection (and its key, which lives in this page only) is kept.
  const booted = { desk: false, device: false };
  function view(path) {
    return path === '/desk' ? 'desk' : path === '/' || path === '/device' ? 'device' : '';
  }

  async function bootDesk() {
    const LX = L.lighting;
    doc.getElementById('desk-view').hidden = false;
    L.console.build();
    LX.startPolling();
    const [status, owner] = await Promise.all([L.brand.load(), L.owner.probe()]);
    const mode = status && status.engineMode;
    L.engineMode = mode || 'pi';
    doc.body.classList.toggle('is-rehearsal', mode === 'rehearsal');
    LX.setOutputShown(mode !== 'simulation');
    if (owner) {
      LX.setOwnerSession(true);
      LX.connect('');
    } else if (mode === 'rehearsal') {
      LX.setRehearsal(true);
      LX.connect(LX.REHEARSAL_KEY);
    } else if (LX.rememberedKey()) {
      LX.connect(LX.rememberedKey());
    } else {
      LX.say('Enter the control key to connect.', 'info');
      const key = doc.getElementById('engine-key');
      const hash = root.location.hash.slice(1);
      if (key && (!hash || hash === 'desk-engine')) key.focus();
    }
  }

  function bootDevice() {
    L.dashboard.mount(doc.getElementById('device-view'));
  }

  function showView(which) {
    doc.body.dataset.pageTitle = which === 'desk' ? 'Desk' : 'Device';
    doc.getElementById('desk-view').hidden = which !== 'desk';
    doc.getElementById('device-view').hidden = which !== 'device';
    for (const a of doc.querySelectorAll('.shell-nav-link')) {
      if (a.dataset.nav === 'desk' || a.dataset.nav === 'device') {
        if (a.dataset.nav === which) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
      }
    }
    if (!booted[which]) {
      booted[which] = true;
      if (which === 'desk') bootDesk(); else bootDevice();
    }
    doc.dispatchEvent(new root.CustomEvent('lumivar:view', { detail: which }));
  }

  // Same-document links between the two views; anything else loads normally.
  function followInPage(ev) {
    const a = ev.target.closest && ev.target.closest('a[href]');
    if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey || a.target) return;
    const url = new URL(a.href, root.location.href);
    const which = view(url.pathname);
    if (url.origin !== root.location.origin || !which || url.pathname === root.location.pathname) return;
    ev.preventDefault();
    root.history.pushState(null, '', url.pathname + url.hash);
    showView(which);
    if (url.hash) root.dispatchEvent(new root.HashChangeEvent('hashchange'));
  }

  function boot() {
    L.events.record('browser.opened');
    const which = view(root.location.pathname) || 'device';
    if (which === 'device' && forwardOldBookmark()) return;
    showView(which);
    doc.addEventListener('click', followInPage);
    root.addEventListener('popstate', () => showView(view(root.location.pathname) || 'device'));
  }
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', boot);
  else boot();
})(window);
