// Loaded after playback-studio.js.

// ---------- Studio chase editor ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const cueLabel = (cue) => (typeof cue.cueNumber === 'number' ? cue.cueNumber + ' · ' : '') + cue.name;

  function stepList(x) {
    const { h } = L.dom;
    const c = x.draft;
    return h('ol.studio-order', { 'aria-label': 'Steps in order' }, c.cueIDs.map((id, i) => {
      const cue = M().findById(x.patch.cues, id);
      const label = cue ? cueLabel(cue) : 'Missing cue';
      return h('li.studio-order-item' + (cue ? '' : '.missing'), [h('span.studio-order-no.mono', String(i + 1)), h('span.studio-order-name', label),
        h('span.studio-order-tools', x.form.moveButtons(c.cueIDs, i, 'step ' + (i + 1), x.rerender))]);
    }));
  }
  function addStepSelect(x) {
    const { h } = L.dom;
    const addStep = h('select.field-input.compact#studio-add-step', { 'aria-label': 'Add a cue as the next step' }, [h('option', { value: '' }, 'Add cue as step…'),
      ...M().cueOrder(x.patch.cues).map(({ cue }) => h('option', { value: cue.id }, cueLabel(cue)))]);
    addStep.addEventListener('change', () => {
      if (!addStep.value) return;
      x.draft.cueIDs.push(addStep.value);
      x.markDirty(); x.rerender(); x.focusAfter('#studio-add-step');
    });
    return addStep;
  }
  function stepHint(c, tempo) {
    const stepMs = Number.isFinite(c.beatsPerStep) ? ST.chaseStepMs(c.beatsPerStep, tempo) : NaN;
    if (!Number.isFinite(stepMs)) return '';
    return 'Each step lasts ' + ST.formatSeconds(Math.round(stepMs)) + (tempo ? ' at the show tempo of ' + tempo + ' BPM.' : ' (no show tempo: chases count at 120 BPM).');
  }

  function mount(body, x) {
    const { h } = L.dom;
    const c = x.draft;
    const F = x.form;
    const tempo = x.patch.tempo && Number.isFinite(x.patch.tempo.bpm) ? x.patch.tempo.bpm : 0;
    const fade = h('input.field-input.mono.compact#studio-fade', { type: 'number', min: '0', max: '60', step: '0.05', value: ST.msToSeconds(c.fadeMs), inputmode: 'decimal' });
    fade.addEventListener('input', () => { c.fadeMs = ST.secondsToMs(fade.value); x.markDirty(); });
    L.dom.replace(body, [
      h('div.form-grid.studio-main-grid', [
        F.field('Name', F.textInput(c, 'name', { maxlength: '80', id: 'studio-name' }), { wide: true }),
        F.field('Beats per step', F.numberInput(c, 'beatsPerStep', { id: 'studio-beats-per-step', min: '0.05', max: '64', step: '0.25' }), { unit: 'beats' }),
        F.field('Direction', F.selectInput(c, 'direction', [['1', 'Forward'], ['-1', 'Backward']], { id: 'studio-direction' }, () => { c.direction = Number(c.direction); })),
        F.field('Crossfade', fade, { unit: 's' })]),
      h('p.hint', stepHint(c, tempo)),
      h('h4.mini-title', 'Steps · ' + c.cueIDs.length),
      c.cueIDs.length ? stepList(x) : h('p.empty', 'No steps yet. Each step shows one cue’s looks; a cue may appear more than once.'),
      h('div.row.wrap', [addStepSelect(x)]),
    ]);
  }

  ((L.studioUI = L.studioUI || {}).editors = L.studioUI.editors || {}).chase = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
