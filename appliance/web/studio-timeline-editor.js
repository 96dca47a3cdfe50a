// Loaded after playback-studio.js.

// ---------- Studio timeline editor ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const isNum = Number.isFinite;
  const SECONDS_LABEL = { atMs: 'Start', durationMs: 'Length', fadeMs: 'Fade' };

  // The lane of clip blocks and its ruler; redrawn when a clip's time or cue changes.
  function lane(x) {
    const { h } = L.dom;
    const t = x.draft;
    const blocks = h('div.studio-lane', { 'aria-hidden': 'true' });
    const ruler = h('div.studio-ruler', { 'aria-hidden': 'true' });
    function draw() {
      const span = ST.timelineSpan(t);
      L.dom.replace(ruler, span ? [0, 0.25, 0.5, 0.75, 1].map((f) => {
        const mark = h('span.studio-tick', ST.formatSeconds(Math.round((span * f) / 100) * 100));
        mark.style.left = (f * 100) + '%';
        return mark;
      }) : []);
      L.dom.replace(blocks, t.clips.filter((c) => isNum(c.atMs) && isNum(c.durationMs)).map((c) => clipBlock(x.patch, c, span))
        .concat([h('span.studio-playhead#studio-playhead', { hidden: true })]));
      x.drawPlayhead();
    }
    return { el: h('div.studio-lane-wrap', [blocks, ruler]), draw };
  }
  function clipBlock(p, c, span) {
    const cue = M().findById(p.cues, c.cueID);
    const block = L.dom.h('span.studio-clip' + (c.effectID ? '.has-fx' : ''), { title: (cue ? cue.name : 'Missing cue') + ' · ' + ST.formatSeconds(c.atMs) }, cue ? cue.name : '?');
    block.style.left = span ? ((c.atMs / span) * 100).toFixed(3) + '%' : '0';
    block.style.width = span ? Math.max(0.5, (c.durationMs / span) * 100).toFixed(3) + '%' : '0';
    if (c.fadeMs && c.durationMs) block.style.setProperty('--fade', ((c.fadeMs / c.durationMs) * 100).toFixed(2) + '%');
    return block;
  }

  // One table row per clip, `n` counting in time order.
  function clipRow(x, c, n, choices, drawLane) {
    const { h } = L.dom;
    const F = x.form;
    const p = x.patch;
    const secs = (key, attrs) => {
      const input = h('input.field-input.mono.compact', Object.assign({ type: 'number', step: '0.1', min: '0', inputmode: 'decimal', value: ST.msToSeconds(c[key]),
        'aria-label': SECONDS_LABEL[key] + ' of clip ' + (n + 1) + ' in seconds' }, attrs || {}));
      input.addEventListener('input', () => { c[key] = ST.secondsToMs(input.value); x.markDirty(); });
      input.addEventListener('change', () => { if (key === 'atMs' || key === 'durationMs') drawLane(); });
      return h('td', input);
    };
    const cueSel = F.selectInput(c, 'cueID', (M().findById(p.cues, c.cueID) ? [] : [[c.cueID || '', c.cueID ? 'Missing cue' : 'Choose a cue…']]).concat(choices.cues), { 'aria-label': 'Cue of clip ' + (n + 1) }, drawLane);
    const fxSel = F.selectInput(c, 'effectID', (c.effectID && !M().findById(p.effects, c.effectID) ? [[c.effectID, 'Missing effect']] : []).concat(choices.effects), { 'aria-label': 'Effect during clip ' + (n + 1) });
    const del = h('button.btn.ghost.icon-btn.compact', { type: 'button', 'aria-label': 'Remove clip ' + (n + 1), title: 'Remove clip' }, '×');
    del.addEventListener('click', () => { x.draft.clips.splice(x.draft.clips.indexOf(c), 1); x.markDirty(); x.rerender(); });
    return h('tr', [h('td.num.mono', String(n + 1)), h('td', cueSel), secs('atMs', { max: '86400' }), secs('durationMs', { min: '0.001', max: '86400' }), secs('fadeMs', { max: '86400' }), h('td', fxSel), h('td', del)]);
  }
  function clipTable(rows) {
    const { h } = L.dom;
    const col = (text) => h('th', { scope: 'col' }, text);
    return h('table.table.studio-clips', [h('caption.sr-only', 'Clips'),
      h('thead', h('tr', [h('th.num', { scope: 'col' }, '#'), col('Cue'), col('Start (s)'), col('Length (s)'), col('Fade (s)'), col('Effect'), col(h('span.sr-only', 'Remove'))])),
      h('tbody', rows)]);
  }
  // A new clip after the last one, on the first cue that differs from its cue.
  function addClipButton(x, order, cueOptions) {
    const add = L.dom.h('button.btn.compact#studio-add-clip', { type: 'button', disabled: !cueOptions.length }, 'Add clip');
    add.addEventListener('click', () => {
      const last = order.length ? order[order.length - 1].c : null;
      const next = cueOptions.find(([id]) => !last || !M().sameId(id, last.cueID)) || cueOptions[0];
      x.draft.clips.push(ST.newClip(x.draft, next[0]));
      x.markDirty(); x.rerender(); x.focusAfter('#studio-add-clip');
    });
    return add;
  }

  function mount(body, x) {
    const { h } = L.dom;
    const t = x.draft;
    const p = x.patch;
    const loop = h('input#studio-loop', { type: 'checkbox', checked: t.loop === true });
    loop.addEventListener('change', () => { t.loop = loop.checked; x.markDirty(); });
    const choices = {
      cues: M().cueOrder(p.cues).map(({ cue }) => [cue.id, (typeof cue.cueNumber === 'number' ? cue.cueNumber + ' · ' : '') + cue.name]),
      effects: [['', 'None']].concat((p.effects || []).map((e) => [e.id, e.name])),
    };
    const order = t.clips.map((c, i) => ({ c, i })).sort((a, b) => a.c.atMs - b.c.atMs || a.i - b.i);
    const clipLane = lane(x);
    const rows = order.map(({ c }, n) => clipRow(x, c, n, choices, clipLane.draw));
    L.dom.replace(body, [
      h('div.form-grid.studio-main-grid', [x.form.field('Name', x.form.textInput(t, 'name', { maxlength: '80', id: 'studio-name' }), { wide: true }),
        h('label.check', [loop, ' Loop: start again after the last clip'])]),
      h('h4.mini-title', 'Clips · ' + t.clips.length + ' · ' + ST.formatSeconds(ST.timelineSpan(t))),
      clipLane.el,
      t.clips.length ? h('div.table-scroll', clipTable(rows)) : h('p.empty', 'No clips yet. Each clip starts a cue at its time; the fade runs from the previous clip’s cue.'),
      h('div.row.wrap', [addClipButton(x, order, choices.cues), h('span.hint', 'A clip stays on until the next one starts. An effect runs on the clip’s cue fixtures while it plays.')]),
    ]);
    clipLane.draw();
  }

  ((L.studioUI = L.studioUI || {}).editors = L.studioUI.editors || {}).timeline = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
