// Loaded after desk-programmer.js.

// ---------- Programmer panel: presets ----------
// A palette by kind that applies to the selection, recording from the first
// selected fixture, and deleting (both behind an inline confirmation where
// something is overwritten or lost). Controls marked `free` work without a selection.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const P = L.programmer;

  async function applyFromPalette(pc, part, id) {
    const target = pc.ids();
    part.say('');
    let took = 0;
    let name = '';
    const ok = await pc.LX.changeLighting((p) => {
      const preset = M().findById(p.presets, id);
      if (!preset) throw new Error('That preset is no longer in the show.');
      name = preset.name;
      took = P.applyPreset(p, target, preset);
      if (!took) throw new Error('None of the selected fixtures has the channels of ' + preset.name + '.');
    });
    if (ok) P.noteChanged(target);
    if (ok) part.say(name + ' taken by ' + took + ' of ' + target.length + ' selected fixture' + (target.length === 1 ? '' : 's') + '.');
  }

  // Refusals come before any question; replacing a preset of the same name asks first.
  function recordFromSelection(pc, part) {
    const patch = pc.LX.viewPatch();
    if (!patch) return;
    const target = pc.ids();
    const kind = part.kindSel.value;
    const name = part.nameInput.value;
    part.say('');
    try { P.recordPreset(JSON.parse(JSON.stringify(patch)), target, kind, name); } catch (e) { pc.LX.say(e.message, 'error'); return; }
    const existing = P.findPreset(patch, kind, name);
    const label = P.presetKind(kind).label.toLowerCase();
    const save = async () => {
      let stored = null;
      let updated = false;
      if (await pc.LX.changeLighting((p) => { updated = !!P.findPreset(p, kind, name); stored = P.recordPreset(p, target, kind, name); })) {
        part.nameInput.value = '';
        part.say((updated ? 'Updated ' : 'Recorded ') + label + ' preset ' + stored.name + '.');
      }
    };
    if (!existing) { save(); return; }
    const source = patch.fixtures.find((f) => M().sameId(f.id, target[0]));
    pc.LX.ui.confirmInline(part.recordRow, 'Replace the ' + label + ' preset ' + existing.name + ' with the levels of ' + source.name + '?', 'Update preset', false, save);
  }

  function chipFor(preset) {
    const chip = L.dom.h('span.swatch-chip', { 'aria-hidden': 'true' });
    const css = P.presetChipColour(preset);
    if (css) chip.style.background = css;
    else chip.classList.add('wheel-only');
    return chip;
  }
  // Apply, and while editing a delete button beside it.
  function presetButton(pc, part, preset) {
    const { h } = L.dom;
    const kind = P.presetKind(preset.kind);
    const parts = preset.kind === 'color' ? [chipFor(preset)] : [];
    parts.push(h('span.preset-name', preset.name));
    const apply = h('button.preset-btn', { type: 'button', title: 'Apply ' + preset.name + ' to the selection', dataset: { preset: preset.id } }, parts);
    apply.addEventListener('click', () => applyFromPalette(pc, part, preset.id));
    if (!part.editing) return apply;
    const del = h('button.btn.danger.preset-del', { type: 'button', 'aria-label': 'Delete preset ' + preset.name, title: 'Delete ' + preset.name, dataset: { free: '', presetDelete: preset.id } }, '×');
    del.addEventListener('click', () => pc.LX.ui.confirmInline(part.confirm, 'Delete the ' + (kind ? kind.label.toLowerCase() + ' ' : '') + 'preset ' + preset.name + '?', 'Delete', true, async () => {
      part.say('');
      if (await pc.LX.changeLighting((p) => P.deletePreset(p, preset.id))) part.say('Deleted preset ' + preset.name + '.');
      part.editToggle.focus();
    }));
    return h('div.preset-item', [apply, del]);
  }

  // The palette keeps the focus on the same preset's button across a redraw.
  function render(pc, part, patch) {
    const { h } = L.dom;
    const active = root.document.activeElement;
    const focusKey = active && part.palette.contains(active) ? (active.dataset.preset ? 'preset' : 'presetDelete') : null;
    const focusId = focusKey ? active.dataset[focusKey] : null;
    const presets = patch.presets || [];
    const groups = P.PRESET_KINDS.map((k) => {
      const list = presets.filter((pr) => pr.kind === k.kind);
      if (!list.length) return null;
      return h('div.preset-group', { role: 'group', 'aria-label': k.label + ' presets' }, [
        h('h4.preset-kind', k.label), h('div.preset-grid' + (part.editing ? '.editing' : ''), list.map((pr) => presetButton(pc, part, pr)))]);
    });
    L.dom.replace(part.palette, presets.length ? groups : h('p.empty', 'No presets yet. Select a fixture and record one below.'));
    if (!focusId) return;
    const attr = focusKey === 'preset' ? 'data-preset' : 'data-preset-delete';
    const again = Array.from(part.palette.querySelectorAll('[' + attr + ']')).find((b) => M().sameId(b.getAttribute(attr), focusId));
    if (again) again.focus();
  }

  function recordRow(pc, part) {
    const { h } = L.dom;
    part.kindSel = h('select#preset-kind.field-input', { 'aria-label': 'Kind of preset to record' }, P.PRESET_KINDS.map((k) => h('option', { value: k.kind }, k.label)));
    part.nameInput = h('input#preset-name.field-input', { type: 'text', placeholder: 'Preset name', maxlength: '80', 'aria-label': 'Name of the preset to record', dataset: { free: '' } });
    const recordBtn = h('button.btn', { type: 'button', title: 'Record from the first selected fixture', dataset: { free: '' } }, 'Record preset');
    recordBtn.addEventListener('click', () => recordFromSelection(pc, part));
    part.nameInput.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); recordBtn.click(); } });
    part.recordRow = h('div.row.tight.preset-record', [part.kindSel, part.nameInput, recordBtn]);
  }

  function mount(pc) {
    const { h } = L.dom;
    const status = h('p.preset-status', { role: 'status' });
    const part = { palette: h('div.preset-palette'), confirm: h('div.preset-confirm'), editing: false, say: (text) => L.dom.setText(status, text) };
    part.editToggle = h('button.chip', { type: 'button', 'aria-pressed': 'false', title: 'Show the delete buttons of the presets', dataset: { free: '' } }, 'Edit');
    part.editToggle.addEventListener('click', () => {
      part.editing = !part.editing;
      part.editToggle.setAttribute('aria-pressed', String(part.editing));
      pc.render();
    });
    recordRow(pc, part);
    part.el = h('div.prog-block.presets-block', [
      h('div.prog-block-head', [h('h3.sub-title', 'Presets'), part.editToggle]),
      part.palette, part.confirm, part.recordRow, status]);
    part.render = (patch) => render(pc, part, patch);
    return part;
  }

  (L.programmerUI = L.programmerUI || {}).presets = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
