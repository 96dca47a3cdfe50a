// Loaded after desk-programmer.js.

// ---------- Programmer panels: record a cue, isolation ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const P = L.programmer;

  // Record takes every fixture changed since the last record or Clear, and the
  // selection. A name that a cue already has asks: update that cue, or a new one.
  // `free` lists the controls that work without a selection.
  function mountRecord(pc) {
    const { h } = L.dom;
    const name = h('input#record-name.field-input', { type: 'text', placeholder: 'Cue name', maxlength: '80', 'aria-label': 'Name of the new cue' });
    const btn = h('button.btn.primary#record-cue', { type: 'button', dataset: { free: '' } }, 'Record cue');
    const clear = h('button.btn.ghost.compact#record-clear', { type: 'button', dataset: { free: '' }, title: 'Forget the changes since the last record (levels stay as they are)' }, 'Clear');
    const status = h('p.hint.record-status', { role: 'status' });
    const host = h('div.action-host.record-host', [h('div.row.tight', [name, btn])]);
    const done = (text) => { name.value = ''; P.clearChanged(); pc.LX.say(text, 'ok'); };
    async function recordNew(targets, text) {
      let cue = null;
      if (await pc.LX.changeLighting((p) => { cue = P.recordCue(p, targets, text); })) done('Recorded cue ' + cue.name + ' · revision ' + pc.LX.state.snapshot.revision);
    }
    async function updateExisting(id, targets) {
      let n = 0;
      let label = '';
      if (await pc.LX.changeLighting((p) => { n = L.desk.updateCue(p, id, targets); label = L.models.findById(p.cues, id).name; })) {
        done('Updated cue ' + label + ' with ' + n + ' fixture' + (n === 1 ? '' : 's') + ' · revision ' + pc.LX.state.snapshot.revision);
      }
    }
    btn.addEventListener('click', () => {
      const patch = pc.LX.viewPatch();
      if (!patch) return;
      const targets = P.recordTargets(patch, pc.ids());
      if (!targets.length) { pc.LX.say('Nothing to record: change some levels or select fixtures first.', 'error'); return; }
      const text = name.value;
      const existing = P.findCue(patch, text);
      if (!existing) { recordNew(targets, text); return; }
      pc.LX.ui.chooseInline(host, 'A cue named ' + existing.name + ' exists. Update it with these ' + targets.length + ' fixtures, or record a new cue?', [
        { label: 'Update ' + existing.name, tone: 'primary', run: () => updateExisting(existing.id, targets) },
        { label: 'Record new cue', run: () => recordNew(targets, text) },
      ]);
    });
    name.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); btn.click(); } });
    clear.addEventListener('click', () => { P.clearChanged(); pc.LX.say('Programmer changes cleared; nothing was changed on the engine.', 'info'); });
    const render = () => {
      const n = P.changedIds(pc.LX.viewPatch()).length;
      L.dom.setText(status, n ? n + (n === 1 ? ' fixture changed' : ' fixtures changed') + ' since the last record' : 'No changes since the last record');
      status.classList.toggle('warn', n > 0);
      clear.disabled = !n;
    };
    P.onChanged(render);
    render();
    return { el: h('div.prog-block.record-block', [h('div.prog-block-head', [h('h3.sub-title', 'Record'), clear]), host, status]), free: [name, btn, clear], render };
  }

  function mountIsolation(pc) {
    const { h } = L.dom;
    const isoBtn = (label, fn, hint) => {
      const b = h('button.btn.compact', { type: 'button', title: hint }, label);
      b.addEventListener('click', () => { const target = pc.ids(); if (!target.length) return; pc.LX.changeLighting((p) => fn(p, target)); });
      return b;
    };
    const clearIso = h('button.btn.compact.ghost', { type: 'button' }, 'Clear solo & highlight');
    clearIso.addEventListener('click', () => pc.LX.changeLighting((p) => { delete p.isolation; }));
    return { el: h('div.prog-block', [h('h3.sub-title', 'Isolation'), h('div.row', [
      isoBtn('Solo', (p, t) => P.toggleIsolation(p, 'solos', t), 'Only soloed fixtures give light'),
      isoBtn('Highlight', (p, t) => P.toggleIsolation(p, 'highlights', t), 'Highlighted fixtures at full, others dimmed'),
      isoBtn('Park', (p, t) => P.toggleParks(p, t), 'Hold the selection at its current levels'),
      clearIso])]) };
  }

  const UI = (L.programmerUI = L.programmerUI || {});
  UI.record = { mount: mountRecord };
  UI.isolation = { mount: mountIsolation };
})(typeof window !== 'undefined' ? window : globalThis);
