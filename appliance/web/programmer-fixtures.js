// Loaded after desk-programmer.js.

// ---------- Programmer panel: fixtures, groups and the selection ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const P = L.programmer;
  // Shift, Ctrl or Cmd adds to the selection instead of replacing it.
  const adding = (ev) => ev.shiftKey || ev.ctrlKey || ev.metaKey;

  function groupButtons(patch) {
    return (patch.groups || []).map((g) => {
      const b = L.dom.h('button.chip', { type: 'button', title: 'Select ' + g.name }, g.name);
      b.addEventListener('click', (ev) => P.select(g.fixtureIDs, adding(ev) ? 'add' : 'replace'));
      return b;
    });
  }

  // One tile: colour and level of the fixture, its address, and S / H / P tags.
  function tile(f, patch) {
    const { h } = L.dom;
    const sel = P.selection.has(f.id.toLowerCase());
    const col = P.colourOf(f);
    const bar = h('span.tile-level', { 'aria-hidden': 'true' });
    bar.style.width = Math.round(col.level * 100) + '%';
    const chip = h('span.tile-colour', { 'aria-hidden': 'true' });
    chip.style.background = col.css;
    chip.style.opacity = String(0.25 + 0.75 * col.level);
    const b = h('button.fixture-tile' + (sel ? '.selected' : ''), { type: 'button', 'aria-pressed': sel ? 'true' : 'false', dataset: { fixture: f.id } }, [
      h('span.tile-top', [chip, h('span.tile-name', f.name), h('span.tile-tags', tileTags(f, patch))]),
      h('span.tile-meta.mono', f.universe + '.' + String(f.address).padStart(3, '0')),
      h('span.tile-track', [bar]),
    ]);
    b.addEventListener('click', (ev) => P.select([f.id], adding(ev) ? 'toggle' : (sel && P.selection.size === 1 ? 'toggle' : 'replace')));
    return b;
  }
  function tileTags(f, patch) {
    const { h } = L.dom;
    const solos = (patch.isolation && patch.isolation.solos) || [];
    const highs = (patch.isolation && patch.isolation.highlights) || [];
    const tags = [];
    if (solos.some((x) => M().sameId(x, f.id))) tags.push(h('span.tag.solo', 'S'));
    if (highs.some((x) => M().sameId(x, f.id))) tags.push(h('span.tag.hl', 'H'));
    if ((patch.parks || []).some((x) => M().sameId(x.fixtureID, f.id))) tags.push(h('span.tag.park', 'P'));
    return tags;
  }

  function render(part, patch, target) {
    const { h } = L.dom;
    if (!patch) {
      L.dom.replace(part.tiles, h('p.empty', 'Connect to the engine to program fixtures.'));
      L.dom.setText(part.info, '');
      return;
    }
    L.dom.setText(part.info, target.length ? target.length + ' of ' + patch.fixtures.length + ' selected' : 'Nothing selected');
    L.dom.replace(part.groupBar, groupButtons(patch));
    const active = root.document.activeElement;
    const tileFocus = active && part.tiles.contains(active) ? active.dataset.fixture : null;
    L.dom.replace(part.tiles, patch.fixtures.length ? patch.fixtures.map((f) => tile(f, patch)) : h('p.empty', 'No fixtures yet. Add them in Patch.'));
    if (tileFocus) { const t = part.tiles.querySelector('[data-fixture="' + tileFocus + '"]'); if (t) t.focus(); }
  }

  // `info` ("2 of 6 selected") goes in the workspace head, `el` is the left column.
  function mount(pc) {
    const { h } = L.dom;
    const part = {
      groupBar: h('div.chip-row', { role: 'group', 'aria-label': 'Select a group' }),
      tiles: h('div.fixture-tiles', { role: 'group', 'aria-label': 'Fixtures' }),
      info: h('p.sel-info', { role: 'status' }),
    };
    const allBtn = h('button.chip', { type: 'button' }, 'All');
    const noneBtn = h('button.chip', { type: 'button' }, 'None');
    allBtn.addEventListener('click', () => P.select((pc.LX.viewPatch() || { fixtures: [] }).fixtures.map((f) => f.id), 'replace'));
    noneBtn.addEventListener('click', () => P.select([], 'replace'));
    part.el = h('div.prog-left', [h('div.chip-row', [allBtn, noneBtn, part.groupBar]), part.tiles]);
    part.render = (patch, target) => render(part, patch, target);
    return part;
  }

  (L.programmerUI = L.programmerUI || {}).fixtures = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
