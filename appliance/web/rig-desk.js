// Frames view (the rendered DMX universes) and the host side of the rig preview:
// reads frames while one of them is shown and hands them to the rig frame, which
// itself may not touch the network.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const FRAME_PERIOD = 180;

  // One poller shared by the frames view and the rig preview.
  const watchers = new Set();
  let timer = null;
  let inFlight = false;
  async function pollFrames() {
    const LX = L.lighting;
    if (inFlight || root.document.hidden || !LX.state.deviceId || (!LX.state.key && !LX.state.owner)) return;
    inFlight = true;
    let data = null;
    let error = '';
    try {
      const res = await L.http.request('/api/lighting/frames', Object.assign({ timeoutMs: 3000 }, LX.authOptions()));
      if (res.ok) {
        data = res.json();
        if (!data || !Array.isArray(data.frames) || !Array.isArray(data.overlaps) || data.deviceId !== LX.state.deviceId) { data = null; error = 'The engine sent frames in an unexpected form.'; }
      } else {
        error = res.message || 'Frames unavailable (' + res.status + ').';
      }
    } catch (e) {
      error = e.kind === 'timeout' ? 'Frames did not arrive in time.' : 'Frames could not be read.';
    }
    inFlight = false;
    for (const w of watchers) {
      try { w(data, error); } catch (e) { /* one view's failure must not stop the other */ }
    }
  }
  function watch(fn) {
    watchers.add(fn);
    if (!timer) timer = root.setInterval(pollFrames, FRAME_PERIOD);
    pollFrames();
    return () => {
      watchers.delete(fn);
      if (!watchers.size && timer) { root.clearInterval(timer); timer = null; }
    };
  }

  // Which fixture and channel writes each slot of a universe.
  function slotMap(patch, universe) {
    const map = new Array(513).fill(null);
    for (const f of (patch && patch.fixtures) || []) {
      if (f.universe !== universe) continue;
      f.profile.channels.forEach((ch, i) => {
        const s = f.address + i;
        if (s <= 512) map[s] = { fixture: f, channel: ch, first: i === 0 };
      });
    }
    return map;
  }

  // ---------- frames view ----------
  function mountFrames(el) {
    const { h } = L.dom;
    const LX = L.lighting;
    const tabs = h('div.chip-row', { role: 'tablist', 'aria-label': 'Universe' });
    const grid = h('div.slot-grid', { role: 'grid', 'aria-label': 'DMX slots' });
    const info = h('p.ws-summary', { role: 'status' });
    const overlaps = h('div.overlaps');
    const cells = [];
    for (let s = 1; s <= 512; s++) {
      const c = h('div.slot', { role: 'gridcell' }, [h('span.slot-no', String(s)), h('span.slot-val.mono', '0')]);
      cells.push(c);
      grid.append(c);
    }
    let universe = null;
    let lastKey = '';
    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Frames'), info]),
      h('p.hint', 'The engine’s rendered output, refreshed about five times a second: cues, chases, effects, master and isolation included.'),
      tabs, grid, overlaps,
    ]);

    function render(data, error) {
      if (!data) { L.dom.setText(info, error || 'Connect to the engine to see its frames.'); return; }
      const universes = data.frames.map((f) => f.universe);
      if (!universes.includes(universe)) universe = universes.length ? universes[0] : null;
      const key = universes.join(',');
      if (key !== lastKey) {
        lastKey = key;
        L.dom.replace(tabs, universes.map((u) => {
          const b = h('button.chip', { type: 'button', role: 'tab', 'aria-selected': u === universe ? 'true' : 'false', dataset: { universe: String(u) } }, 'Universe ' + u);
          b.addEventListener('click', () => { universe = u; lastKey = ''; render(data, ''); });
          return b;
        }));
      }
      for (const b of tabs.children) b.setAttribute('aria-selected', Number(b.dataset.universe) === universe ? 'true' : 'false');
      const frame = data.frames.find((f) => f.universe === universe);
      L.dom.setText(info, frame ? 'Revision ' + data.revision + ' · universe ' + universe : 'No fixtures, so no frames yet.');
      const map = slotMap(LX.viewPatch(), universe);
      for (let s = 1; s <= 512; s++) {
        const v = frame ? frame.slots[s - 1] : 0;
        const c = cells[s - 1];
        L.dom.setText(c.lastChild, String(v));
        c.style.setProperty('--level', (v / 255).toFixed(3));
        c.classList.toggle('hot', v > 150);
        const m = map[s];
        const title = 'Slot ' + s + (m ? ' · ' + m.fixture.name + ' · ' + (m.channel.name || m.channel.id) : ' · unpatched') + ' · ' + v;
        if (c.title !== title) c.title = title;
        c.classList.toggle('patched', !!m);
        c.classList.toggle('start', !!(m && m.first));
      }
      const list = data.overlaps.filter((o) => o.universe === universe);
      const names = (id) => { const f = M().findById((LX.viewPatch() || {}).fixtures, id); return f ? f.name : id; };
      L.dom.replace(overlaps, list.length ? [h('h3.sub-title', 'Overlapping slots'),
        h('ul.overlap-list', list.slice(0, 40).map((o) => h('li', ['Slot ' + o.address + ': ', o.fixtureIDs.map(names).join(' and ')])))] : []);
    }
    let stop = null;
    return {
      show() { stop = watch(render); },
      hide() { if (stop) stop(); stop = null; },
    };
  }

  // ---------- rig preview host ----------
  function autoPlacement(patch) {
    // Fixtures without a saved place hang on one pipe across the room.
    const fixtures = patch.fixtures || [];
    const room = patch.rigRoom || { width: 12, depth: 12, height: 6, placements: [] };
    const placed = new Map((room.placements || []).map((p) => [p.fixtureID.toLowerCase(), p]));
    const loose = fixtures.filter((f) => !placed.has(f.id.toLowerCase()));
    const span = Math.max(1, room.width - 2);
    loose.forEach((f, i) => {
      const x = loose.length === 1 ? 0 : -span / 2 + (span * i) / (loose.length - 1);
      placed.set(f.id.toLowerCase(), { fixtureID: f.id, x, y: Math.min(room.height - 0.5, 5), z: 0, heading: 0 });
    });
    return { room: { width: room.width, depth: room.depth, height: room.height }, placed };
  }

  function mountRig(el) {
    const { h } = L.dom;
    const LX = L.lighting;
    const frame = h('iframe.rig-frame#rig-frame', { src: '/rig.html', title: 'Rig preview: three-dimensional view of the fixtures and their light', loading: 'lazy' });
    const info = h('p.ws-summary', { role: 'status' });
    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Rig'), info]),
      h('div.rig-wrap', frame),
      h('p.hint', 'Drag to orbit, scroll or pinch to zoom, or focus the view and use the arrow keys. Positions come from the show’s rig room; fixtures without a place hang on one pipe.'),
    ]);
    let ready = false;
    let last = null;
    frame.addEventListener('load', () => { ready = true; if (last) post(last); });
    function post(data) {
      if (!ready || !frame.contentWindow) return;
      const patch = LX.viewPatch();
      if (!patch) return;
      const { room, placed } = autoPlacement(patch);
      const fixtures = patch.fixtures.map((f) => ({
        id: f.id, name: f.name, universe: f.universe, address: f.address, panFlip: f.panFlip === true,
        profile: f.profile.id, channels: f.profile.channels.map((c) => c.id), place: placed.get(f.id.toLowerCase()),
      }));
      const frames = {};
      for (const fr of data.frames) frames[fr.universe] = fr.slots;
      frame.contentWindow.postMessage({ type: 'lumivar.rig', room, fixtures, frames }, root.location.origin);
    }
    function onFrames(data, error) {
      if (!data) { L.dom.setText(info, error || 'Connect to the engine to preview the rig.'); return; }
      L.dom.setText(info, (LX.viewPatch() || { fixtures: [] }).fixtures.length + ' fixtures · revision ' + data.revision);
      last = data;
      post(data);
    }
    let stop = null;
    return {
      show() { stop = watch(onFrames); },
      hide() { if (stop) stop(); stop = null; },
    };
  }

  L.rigDesk = { watch, slotMap, autoPlacement };
  const panels = (L.deskPanels = L.deskPanels || {});
  panels['desk-frames'] = { mount: mountFrames };
  panels['desk-rig'] = { mount: mountRig };
})(typeof window !== 'undefined' ? window : globalThis);
