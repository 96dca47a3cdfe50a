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

  async function bootDesk() {
    const LX = L.lighting;
    doc.body.dataset.pageTitle = 'Desk';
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
    } else {
      LX.say('Enter the control key to connect.', 'info');
      const key = doc.getElementById('engine-key');
      const hash = root.location.hash.slice(1);
      if (key && (!hash || hash === 'desk-engine')) key.focus();
    }
  }

  function bootDevice() {
    if (forwardOldBookmark()) return;
    doc.body.dataset.pageTitle = 'Device';
    doc.getElementById('device-view').hidden = false;
    L.dashboard.mount(doc.getElementById('device-view'));
  }

  function boot() {
    L.events.record('browser.opened');
    const path = root.location.pathname;
    if (path === '/desk') bootDesk();
    else bootDevice();
  }
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', boot);
  else boot();
})(window);
