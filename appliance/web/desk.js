// Playback and mix: the cue stack with GO, pause and back, executors, effects and
// chases, the grand master, group submasters, tempo and flash.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  // Writes a look into a fixture by channel identity. A look that sets a coarse
  // pan or tilt also sets the fine channel (to the look's fine value, else 0).
  function applyLook(fixture, look) {
    const lookIds = look.profile.channels.map((c) => c.id);
    const lookValue = (id) => {
      const i = lookIds.indexOf(id);
      return i >= 0 && i < look.values.length ? look.values[i] : undefined;
    };
    let n = 0;
    fixture.profile.channels.forEach((ch, i) => {
      if (ch.id === 'panFine' || ch.id === 'tiltFine') {
        const axis = ch.id === 'panFine' ? 'pan' : 'tilt';
        if (M().hasChannel(fixture, axis) && lookValue(axis) !== undefined) {
          const fine = lookValue(ch.id);
          fixture.values[i] = fine !== undefined ? fine : 0;
          n++;
        }
        return;
      }
      const v = lookValue(ch.id);
      if (v !== undefined) { fixture.values[i] = v; n++; }
    });
    return n;
  }

  // Fires a cue the way the engine's own cue recall does: looks into the fixtures,
  // the cue's effects running (when it names a list), chases stopped when asked,
  // timeline playback ended, and a new press recorded.
  function fireCue(patch, cueId) {
    const cue = M().findById(patch.cues, cueId);
    if (!cue) throw new Error('That cue no longer exists.');
    for (const f of patch.fixtures) {
      const look = (cue.looks || []).find((l) => M().sameId(l.fixtureID, f.id));
      if (look) applyLook(f, look);
    }
    if (Array.isArray(cue.effectIDs) && Array.isArray(patch.effects)) {
      for (const e of patch.effects) e.running = cue.effectIDs.some((id) => M().sameId(id, e.id));
    }
    if (cue.stopChases === true && Array.isArray(patch.chases)) for (const c of patch.chases) c.running = false;
    delete patch.timelinePlay;
    patch.cueFire = { id: M().newIdentifier(), cueID: cue.id, paused: false };
    return cue;
  }

  function stackPosition(patch) {
    const order = M().cueOrder(patch.cues);
    const fired = patch.cueFire ? order.findIndex((x) => M().sameId(x.cue.id, patch.cueFire.cueID)) : -1;
    return { order, fired };
  }
  function nextCue(patch) {
    const { order, fired } = stackPosition(patch);
    if (!order.length) return null;
    if (fired < 0) return order[0].cue;
    if (fired + 1 < order.length) return order[fired + 1].cue;
    return patch.stackLoop === true ? order[0].cue : null;
  }
  function previousCue(patch) {
    const { order, fired } = stackPosition(patch);
    return fired > 0 ? order[fired - 1].cue : null;
  }

  // GO fires the cue after the one fired last, as saved when the press is carried
  // out: presses made while a write runs wait their turn and each advances one cue.
  function goEdit(patch) {
    const cue = nextCue(patch);
    if (!cue) throw new Error('The end of the cue stack is reached.');
    fireCue(patch, cue.id);
  }
  function go() {
    return guardFire(() => L.lighting.command(goEdit));
  }

  // Firing a cue writes its looks over the programmer's unrecorded changes, so it
  // asks first (beside GO, in the strip). The question's own answer, or GO once
  // more, fires and forgets those changes; Cancel keeps them and fires nothing.
  let asking = null;
  function guardFire(run) {
    const P = L.programmer;
    const n = P ? P.changedIds(L.lighting.viewPatch()).length : 0;
    const host = root.document && root.document.getElementById('strip-ask');
    if (!n || !host) return run();
    if (asking) { asking.fire(); return undefined; }
    const fire = () => { if (asking) asking.close(); asking = null; P.clearChanged(); run(); };
    const close = L.lighting.ui.chooseInline(host, n + (n === 1 ? ' fixture has' : ' fixtures have') + ' unrecorded programmer changes that the cue may overwrite. Fire anyway?',
      [{ label: 'Fire anyway', tone: 'danger', run: fire }], () => { asking = null; });
    asking = { fire, close };
    return undefined;
  }
  function backEdit(patch) {
    const prev = previousCue(patch);
    if (!prev) throw new Error('This is the first cue of the stack.');
    fireCue(patch, prev.id);
  }

  // Executor press: cues fire; effects and chases start and restart their phase,
  // or stop when all of them already run.
  function pressExecutor(patch, execId) {
    const x = M().findById(patch.executors, execId);
    if (!x) throw new Error('That executor no longer exists.');
    const targets = (kind) => x.actions.filter((a) => a.kind === kind).map((a) => a.targetID);
    const fx = (patch.effects || []).filter((e) => targets('effect').some((id) => M().sameId(id, e.id)));
    const ch = (patch.chases || []).filter((c) => targets('chase').some((id) => M().sameId(id, c.id)));
    for (const id of targets('cue')) fireCue(patch, id);
    const runners = fx.concat(ch);
    if (runners.length) {
      if (runners.every((r) => r.running) && !targets('cue').length) {
        for (const r of runners) r.running = false;
      } else {
        for (const r of runners) r.running = true;
        patch.executorFire = { id: M().newIdentifier(), executorID: x.id, restartIDs: runners.slice(0, 8).map((r) => r.id) };
      }
    }
    const tl = targets('timeline')[0];
    // Wall-clock start on the engine's clock, as measured at connecting.
    const now = L.lighting.engineNow();
    if (tl && (patch.timelines || []).some((t) => M().sameId(t.id, tl))) patch.timelinePlay = { timelineID: tl, startedMs: now };
  }

  // ---------- cue editing ----------
  const MAX_MS = 600000;

  // Seconds typed by a person as whole milliseconds; blank gives `blank`.
  function secondsToMs(text, what, blank) {
    const t = String(text == null ? '' : text).trim().replace(',', '.');
    if (t === '') return blank;
    const v = Number(t);
    if (!Number.isFinite(v) || v < 0 || v * 1000 > MAX_MS) throw new Error(what + ' must be 0 to 600 seconds.');
    return Math.round(v * 1000);
  }
  function validCueNumber(n) {
    return Number.isFinite(n) && n >= 0.001 && n <= 999999.999 && Math.abs(n * 1000 - Math.round(n * 1000)) < 1e-6;
  }

  // Name, number, fade and follow of one cue. A number another cue uses is refused.
  // `edit`: { name, number, fade, follow } as typed (fade and follow in seconds;
  // blank fade is none, blank follow means the cue waits for GO).
  function editCue(patch, id, edit) {
    const cue = M().findById(patch.cues, id);
    if (!cue) throw new Error('That cue no longer exists.');
    const name = String(edit.name || '').trim();
    if (!name) throw new Error('Give the cue a name.');
    const numText = String(edit.number == null ? '' : edit.number).trim();
    const number = numText === '' ? null : Number(numText.replace(',', '.'));
    if (number != null && !validCueNumber(number)) throw new Error('A cue number is 0.001 to 999999.999 with at most three decimals.');
    const clash = number != null && (patch.cues || []).find((c) => c !== cue && typeof c.cueNumber === 'number' && Math.abs(c.cueNumber - number) < 1e-9);
    if (clash) throw new Error('Cue number ' + number + ' is already ' + clash.name + '.');
    const fadeMs = secondsToMs(edit.fade, 'The fade time', 0);
    const followMs = secondsToMs(edit.follow, 'The follow time', null);
    cue.name = name;
    if (number == null) delete cue.cueNumber; else cue.cueNumber = number;
    if (fadeMs) cue.fadeMs = fadeMs; else delete cue.fadeMs;
    if (followMs == null) delete cue.followMs; else cue.followMs = followMs;
    return cue;
  }

  // What else names a cue: chase steps, executor actions, timeline clips, Pilot pages.
  function cueReferences(patch, id) {
    const same = (x) => M().sameId(x, id);
    return {
      chases: (patch.chases || []).filter((c) => (c.cueIDs || []).some(same)).length,
      executors: (patch.executors || []).filter((x) => (x.actions || []).some((a) => a.kind === 'cue' && same(a.targetID))).length,
      timelines: (patch.timelines || []).filter((t) => (t.clips || []).some((c) => same(c.cueID))).length,
      pages: (patch.pilotPages || []).filter((p) => (p.cueIDs || []).some(same)).length,
    };
  }

  // Removes a cue and every reference to it; an executor left with no action goes too.
  function deleteCue(patch, id) {
    const same = (x) => M().sameId(x, id);
    const before = (patch.cues || []).length;
    patch.cues = (patch.cues || []).filter((c) => !same(c.id));
    if (patch.cues.length === before) throw new Error('That cue no longer exists.');
    for (const c of patch.chases || []) c.cueIDs = (c.cueIDs || []).filter((x) => !same(x));
    if (Array.isArray(patch.executors)) {
      for (const x of patch.executors) x.actions = (x.actions || []).filter((a) => !(a.kind === 'cue' && same(a.targetID)));
      patch.executors = patch.executors.filter((x) => x.actions.length);
    }
    for (const t of patch.timelines || []) t.clips = (t.clips || []).filter((c) => !same(c.cueID));
    for (const p of patch.pilotPages || []) if (Array.isArray(p.cueIDs)) p.cueIDs = p.cueIDs.filter((x) => !same(x));
    if (patch.cueFire && same(patch.cueFire.cueID)) delete patch.cueFire;
  }

  // Merges the current levels of the given fixtures into a cue: their looks are
  // replaced (or added); the cue's other looks stay. Returns how many were taken.
  function updateCue(patch, id, fixtureIds) {
    const cue = M().findById(patch.cues, id);
    if (!cue) throw new Error('That cue no longer exists.');
    const fixtures = (patch.fixtures || []).filter((f) => fixtureIds.some((x) => M().sameId(x, f.id)));
    if (!fixtures.length) throw new Error('Nothing to update: change some levels in the Programmer first.');
    for (const f of fixtures) {
      const look = { fixtureID: f.id, profile: JSON.parse(JSON.stringify(f.profile)), values: f.values.slice() };
      const i = (cue.looks || []).findIndex((l) => M().sameId(l.fixtureID, f.id));
      if (i >= 0) cue.looks[i] = look; else cue.looks = (cue.looks || []).concat([look]);
    }
    return fixtures.length;
  }

  // ---------- flash ----------
  // Held with a lease: begin, renew every 500 ms (the engine lets go after 750 ms),
  // end on release.
  function bindFlash(button, getIds) {
    let token = null;
    let timer = null;
    const LX = () => L.lighting;
    async function send(action, ids) {
      const S = LX().state;
      const body = { deviceId: S.deviceId, token, action };
      if (action === 'begin') body.fixtureIDs = ids;
      try {
        const res = await L.http.request('/api/playback/flash', Object.assign({ method: 'POST', body, timeoutMs: 1500 }, LX().authOptions()));
        if (res.status !== 204 && action !== 'end') {
          stop(false);
          LX().say(res.message || 'Flash refused (' + res.status + ').', 'error');
          return false;
        }
        return true;
      } catch (e) {
        if (action !== 'end') stop(false);
        return false;
      }
    }
    function stop(sendEnd) {
      if (timer) root.clearInterval(timer);
      timer = null;
      button.classList.remove('active');
      if (token && sendEnd) send('end');
      token = null;
    }
    async function start(ev) {
      if (token || button.disabled || !LX().connected()) return;
      const ids = getIds();
      if (!ids.length) return;
      if (ev && ev.pointerId != null) button.setPointerCapture(ev.pointerId);
      token = M().newIdentifier();
      button.classList.add('active');
      if (await send('begin', ids)) {
        timer = root.setInterval(() => { if (token) send('renew'); }, 500);
      }
    }
    button.addEventListener('pointerdown', start);
    button.addEventListener('pointerup', () => stop(true));
    button.addEventListener('pointercancel', () => stop(true));
    // Enter holds the flash from the keyboard (Space is GO everywhere on the desk).
    button.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && !ev.repeat) { ev.preventDefault(); start(); } });
    button.addEventListener('keyup', (ev) => { if (ev.key === 'Enter') stop(true); });
    button.addEventListener('blur', () => stop(true));
    root.document.addEventListener('visibilitychange', () => { if (root.document.hidden) stop(true); });
  }

  // A live control ends its gesture when it is let go: the range input's change
  // (pointer released, or one key step), a cancelled pointer or the focus leaving.
  function bindGestureEnd(el) {
    const end = () => L.lighting.gestureEnd();
    el.addEventListener('change', end);
    el.addEventListener('pointerup', end);
    el.addEventListener('pointercancel', end);
    el.addEventListener('blur', end);
  }

  // ---------- playback workspace ----------
  function fmtMs(ms) {
    if (!ms) return '—';
    return ms % 1000 === 0 ? ms / 1000 + ' s' : (ms / 1000).toFixed(1) + ' s';
  }
  function fmtNumber(n) {
    return typeof n === 'number' ? String(n) : '';
  }

  // The cue editor under the stack: name, number, fade and follow as a draft until
  // saved; "Update" merges the programmer's changed fixtures into the cue and
  // Delete removes it with every reference, both after a question.
  function mountCueEditor(LX) {
    const { h } = L.dom;
    const box = h('section.panel.cue-editor#cue-editor', { 'aria-label': 'Edit cue', hidden: true });
    let ed = null; // { id, name, number, fade, follow, dirty }
    const close = () => { ed = null; LX.closeDraft('cue-edit'); render(); };
    const open = (cue) => {
      ed = { id: cue.id, name: cue.name, number: typeof cue.cueNumber === 'number' ? String(cue.cueNumber) : '',
        fade: cue.fadeMs ? String(cue.fadeMs / 1000) : '0', follow: cue.followMs != null ? String(cue.followMs / 1000) : '', dirty: false };
      render();
      const first = box.querySelector('input');
      if (first) first.focus();
    };
    function field(id, label, key, attrs) {
      const i = h('input.field-input', Object.assign({ id, value: ed[key] }, attrs));
      i.addEventListener('input', () => { ed[key] = i.value; if (!ed.dirty) { ed.dirty = true; LX.openDraft('cue-edit'); } });
      return h('div.field', [h('label.field-label', { for: id }, label), i]);
    }
    function render() {
      const p = LX.viewPatch();
      const cue = ed && p ? M().findById(p.cues, ed.id) : null;
      if (!cue) { if (ed) { ed = null; LX.closeDraft('cue-edit'); } box.hidden = true; L.dom.replace(box, []); return; }
      if (box.contains(root.document.activeElement)) return;
      box.hidden = false;
      const save = h('button.btn.primary', { type: 'submit' }, 'Save cue');
      const update = h('button.btn#cue-update', { type: 'button' }, 'Update from programmer');
      const del = h('button.btn.danger.ghost#cue-delete', { type: 'button' }, 'Delete cue');
      const cancel = h('button.btn', { type: 'button' }, 'Close');
      const host = h('div.action-host', h('div.row', [save, update, del, cancel]));
      const form = h('form.cue-form', { novalidate: true, 'aria-label': 'Edit cue ' + cue.name }, [
        h('h3.sub-title', ['Edit cue ', h('span', cue.name)]),
        h('div.form-grid', [field('cue-name', 'Name', 'name', { type: 'text', maxlength: '80' }),
          field('cue-number', 'Number', 'number', { type: 'text', inputmode: 'decimal', placeholder: 'none' }),
          field('cue-fade', 'Fade (s)', 'fade', { type: 'text', inputmode: 'decimal' }),
          field('cue-follow', 'Follow (s)', 'follow', { type: 'text', inputmode: 'decimal', placeholder: 'waits for GO' })]),
        host]);
      cancel.addEventListener('click', close);
      form.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') close(); });
      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const e = Object.assign({}, ed);
        if (await LX.changeLighting((patch) => { editCue(patch, e.id, e); })) close();
      });
      update.addEventListener('click', () => {
        const targets = L.programmer ? L.programmer.changedIds(p) : [];
        if (!targets.length) { LX.say('Nothing to update: change some levels in the Programmer first.', 'error'); return; }
        LX.ui.confirmInline(host, 'Merge the current levels of ' + targets.length + (targets.length === 1 ? ' changed fixture' : ' changed fixtures') + ' into ' + cue.name + '? Their looks in the cue are replaced.',
          'Update cue', false, async () => {
            let n = 0;
            if (await LX.changeLighting((patch) => { n = updateCue(patch, cue.id, targets); })) {
              L.programmer.clearChanged();
              LX.say('Updated cue ' + cue.name + ' with ' + n + (n === 1 ? ' fixture' : ' fixtures') + ' · revision ' + LX.state.snapshot.revision, 'ok');
            }
          });
      });
      del.addEventListener('click', () => {
        const refs = cueReferences(p, cue.id);
        const also = [['chase', refs.chases], ['executor', refs.executors], ['timeline', refs.timelines], ['Pilot page', refs.pages]]
          .filter(([, n]) => n).map(([what, n]) => n + ' ' + what + (n === 1 ? '' : 's'));
        LX.ui.confirmInline(host, 'Delete cue ' + cue.name + '?' + (also.length ? ' It is also taken out of ' + also.join(', ') + '.' : ''), 'Delete', true, async () => {
          const id = cue.id;
          const label = cue.name;
          if (await LX.changeLighting((patch) => deleteCue(patch, id))) {
            close();
            LX.say('Deleted cue ' + label + ' · revision ' + LX.state.snapshot.revision, 'ok');
          }
        });
      });
      L.dom.replace(box, form);
    }
    LX.on((what) => {
      if (what === 'key-accepted') { ed = null; }
      if (what !== 'fade' && what !== 'message') render();
    });
    return { el: box, open, isOpen: (id) => !!ed && M().sameId(ed.id, id), dirty: () => !!(ed && ed.dirty) };
  }

  function mountPlayback(el) {
    const { h } = L.dom;
    const LX = L.lighting;
    const pauseBtn = h('button.btn', { type: 'button' }, 'Pause');
    const backBtn = h('button.btn', { type: 'button' }, 'Back');
    const nextInfo = h('p.next-info#playback-next');
    const fadeBar = h('span.fade-fill');
    const fade = h('div.fade-track', { role: 'progressbar', 'aria-label': 'Cue fade', 'aria-valuemin': '0', 'aria-valuemax': '100' }, fadeBar);
    backBtn.addEventListener('click', () => guardFire(() => LX.command(backEdit)));
    pauseBtn.addEventListener('click', () => LX.command((patch) => {
      if (!patch.cueFire) throw new Error('No cue has been fired yet.');
      patch.cueFire.paused = !patch.cueFire.paused;
    }));

    const cueBody = h('tbody');
    const cueTable = h('table.table.cue-table', [
      h('caption.sr-only', 'Cue stack'),
      h('thead', h('tr', [h('th.num', { scope: 'col' }, 'Cue'), h('th', { scope: 'col' }, 'Name'), h('th.num', { scope: 'col' }, 'Fade'),
        h('th.num', { scope: 'col' }, 'Follow'), h('th', { scope: 'col' }, 'Runs'), h('th', { scope: 'col' }, h('span.sr-only', 'Fire')),
        h('th', { scope: 'col' }, h('span.sr-only', 'Edit'))])),
      cueBody]);
    const editor = mountCueEditor(LX);
    const switchHost = h('div.action-host.cue-switch');
    const execBox = h('div.exec-grid');
    const fxBox = h('div.runner-list');
    const chaseBox = h('div.runner-list');

    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Playback')]),
      // GO itself is in the status strip, the one GO of the desk.
      h('div.transport', [h('div.transport-info', [nextInfo, fade]), pauseBtn, backBtn]),
      h('div.playback-layout', [
        h('div.playback-main', [
          h('section.panel', { 'aria-label': 'Cue stack' }, [h('h3.sub-title', 'Cue stack'), h('div.table-scroll', cueTable)]),
          switchHost, editor.el]),
        h('div.playback-side', [
          h('section.panel', { 'aria-label': 'Executors' }, [h('h3.sub-title', 'Executors'), execBox]),
          h('section.panel', { 'aria-label': 'Effects' }, [h('h3.sub-title', 'Effects'), fxBox]),
          h('section.panel', { 'aria-label': 'Chases' }, [h('h3.sub-title', 'Chases'), chaseBox]),
        ]),
      ]),
    ]);

    function runner(item, kind) {
      const on = item.running === true;
      const b = h('button.runner' + (on ? '.on' : ''), { type: 'button', 'aria-pressed': on ? 'true' : 'false' }, [
        h('span.runner-led', { 'aria-hidden': 'true' }), h('span.runner-name', item.name)]);
      b.addEventListener('click', () => LX.command((patch) => {
        const list = kind === 'effect' ? patch.effects : patch.chases;
        const x = M().findById(list, item.id);
        if (!x) throw new Error('It no longer exists.');
        x.running = !x.running;
      }));
      return b;
    }

    function render() {
      const p = LX.viewPatch();
      if (!p) {
        L.dom.replace(cueBody, h('tr', h('td', { colspan: '7' }, h('p.empty', 'Connect to the engine to run cues.'))));
        L.dom.setText(nextInfo, '');
        return;
      }
      const firedId = p.cueFire ? p.cueFire.cueID : null;
      const next = nextCue(p);
      const a = root.document.activeElement;
      const focus = a && cueBody.contains(a) ? (a.dataset.cue ? '[data-cue="' + a.dataset.cue + '"]' : a.dataset.cueEdit ? '[data-cue-edit="' + a.dataset.cueEdit + '"]' : null) : null;
      L.dom.replace(cueBody, M().cueOrder(p.cues).map(({ cue }) => {
        const isCur = firedId && M().sameId(cue.id, firedId);
        const isNext = next && M().sameId(cue.id, next.id);
        const fire = h('button.btn.compact', { type: 'button', dataset: { cue: cue.id }, 'aria-label': 'Fire cue ' + cue.name }, 'Fire');
        fire.addEventListener('click', () => guardFire(() => LX.command((patch) => { fireCue(patch, cue.id); })));
        const edit = h('button.btn.compact.ghost', { type: 'button', dataset: { cueEdit: cue.id }, 'aria-label': 'Edit cue ' + cue.name }, 'Edit');
        edit.addEventListener('click', () => {
          if (editor.dirty() && !editor.isOpen(cue.id)) {
            LX.ui.confirmInline(switchHost, 'Discard the unsaved changes to the open cue and edit ' + cue.name + '?', 'Discard changes', true, () => editor.open(cue));
          } else {
            editor.open(cue);
          }
        });
        const runs = [];
        if (cue.effectIDs && cue.effectIDs.length) runs.push(cue.effectIDs.length + ' fx');
        if (cue.stopChases) runs.push('stops chases');
        return h('tr' + (isCur ? '.current' : '') + (isNext ? '.next' : ''), [
          h('td.num.mono', [isCur ? h('span.cue-mark', { title: p.cueFire.paused ? 'Paused' : 'Current' }, p.cueFire.paused ? '❚❚' : '▶') : isNext ? h('span.cue-mark.next-mark', { title: 'Next' }, '›') : '', fmtNumber(cue.cueNumber)]),
          h('td', cue.name), h('td.num.mono', fmtMs(cue.fadeMs)), h('td.num.mono', cue.followMs != null ? fmtMs(cue.followMs) || '0 s' : '—'),
          h('td.muted', runs.join(' · ')), h('td', fire), h('td', edit)]);
      }));
      if (focus) { const b = cueBody.querySelector(focus); if (b) b.focus(); }
      L.dom.setText(nextInfo, next ? 'Next: ' + fmtNumber(next.cueNumber) + ' · ' + next.name : 'End of stack');
      L.dom.setText(pauseBtn, p.cueFire && p.cueFire.paused ? 'Resume fade' : 'Pause');
      pauseBtn.disabled = !p.cueFire;
      backBtn.disabled = !previousCue(p);

      L.dom.replace(execBox, (p.executors || []).length ? p.executors.slice().sort((a, b) => a.slot - b.slot).map((x) => {
        const sw = h('span.exec-colour', { 'aria-hidden': 'true' });
        sw.style.background = x.color;
        const b = h('button.exec-btn', { type: 'button', title: x.actions.map((a) => a.kind).join(' + ') }, [sw, h('span.exec-slot.mono', String(x.slot)), h('span.exec-name', x.name)]);
        b.addEventListener('click', () => {
          const fires = x.actions.some((a) => a.kind === 'cue');
          const press = () => LX.command((patch) => pressExecutor(patch, x.id));
          if (fires) guardFire(press); else press();
        });
        return b;
      }) : h('p.empty', 'No executors in this show.'));
      L.dom.replace(fxBox, (p.effects || []).length ? p.effects.map((e) => runner(e, 'effect')) : h('p.empty', 'No effects yet. Make them in the Studio.'));
      L.dom.replace(chaseBox, (p.chases || []).length ? p.chases.map((c) => runner(c, 'chase')) : h('p.empty', 'No chases yet. Make them in the Studio.'));
    }
    function renderFade() {
      const rem = LX.fadeRemaining();
      const p = LX.viewPatch();
      const cue = p && p.cueFire ? M().findById(p.cues, p.cueFire.cueID) : null;
      const total = cue && cue.fadeMs ? cue.fadeMs : 0;
      const pct = total && rem ? Math.max(0, Math.min(100, 100 - (rem / total) * 100)) : 100;
      fadeBar.style.width = pct.toFixed(1) + '%';
      fade.setAttribute('aria-valuenow', String(Math.round(pct)));
    }
    LX.on((what) => { if (what === 'fade') renderFade(); else if (what !== 'message') { render(); renderFade(); } });
    root.setInterval(renderFade, 200);
    render();
  }

  // ---------- mix workspace ----------
  function mountMix(el) {
    const { h } = L.dom;
    const LX = L.lighting;
    const master = h('input#mix-master.fader-v', { type: 'range', min: '0', max: '100', step: '1', value: '100', 'aria-label': 'Grand master' });
    const masterOut = h('output.level-readout.mono', { for: 'mix-master' }, '100%');
    master.addEventListener('input', () => {
      L.dom.setText(masterOut, master.value + '%');
      LX.gestureMove([{ attribute: 'master', value: Number(master.value) / 100 }]);
    });
    bindGestureEnd(master);
    const subs = h('div.fader-bank');
    const bpm = h('input#mix-bpm.field-input.mono.compact', { type: 'number', min: '20', max: '300', step: '0.1', 'aria-label': 'Tempo in beats per minute' });
    const setBpm = h('button.btn.compact', { type: 'button' }, 'Set');
    const tap = h('button.btn.tap-btn', { type: 'button' }, 'Tap');
    const clearTempo = h('button.btn.ghost.compact', { type: 'button' }, 'No tempo');
    const tempoMsg = h('p.hint');
    const saveBpm = (v) => LX.changeLighting((p) => {
      if (!(v >= 20 && v <= 300)) throw new Error('Choose a tempo from 20 to 300 BPM.');
      p.tempo = { bpm: Math.round(v * 10) / 10 };
    });
    setBpm.addEventListener('click', () => saveBpm(Number(bpm.value)));
    bpm.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') saveBpm(Number(bpm.value)); });
    let taps = [];
    tap.addEventListener('click', () => {
      const now = root.performance.now();
      taps = taps.filter((t) => now - t < 3000).concat([now]);
      if (taps.length >= 3) {
        const span = (taps[taps.length - 1] - taps[0]) / (taps.length - 1);
        const v = Math.round((60000 / span) * 10) / 10;
        bpm.value = String(v);
        L.dom.setText(tempoMsg, 'Tapped ' + v + ' BPM. Press Set to use it.');
      } else {
        L.dom.setText(tempoMsg, 'Keep tapping…');
      }
    });
    clearTempo.addEventListener('click', () => LX.changeLighting((p) => { delete p.tempo; }));
    const stackAuto = h('input#mix-stack-auto', { type: 'checkbox' });
    const stackLoop = h('input#mix-stack-loop', { type: 'checkbox' });
    stackAuto.addEventListener('change', () => { const v = stackAuto.checked; LX.changeLighting((p) => { if (v) p.stackAuto = true; else delete p.stackAuto; }); });
    stackLoop.addEventListener('change', () => { const v = stackLoop.checked; LX.changeLighting((p) => { if (v) p.stackLoop = true; else delete p.stackLoop; }); });

    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Mix')]),
      h('div.mix-layout', [
        h('section.panel.master-panel', { 'aria-label': 'Grand master' }, [h('h3.sub-title', 'Grand master'), h('div.fader-strip.master-strip', [master, masterOut, h('span.fader-label', 'GM')])]),
        h('section.panel', { 'aria-label': 'Group submasters' }, [h('h3.sub-title', 'Group submasters'), subs]),
        h('section.panel', { 'aria-label': 'Tempo and stack' }, [
          h('h3.sub-title', 'Tempo'), h('div.row', [bpm, h('span.unit', 'BPM'), setBpm, tap, clearTempo]), tempoMsg,
          h('h3.sub-title', 'Cue stack'),
          h('label.check', [stackAuto, ' Follow on by itself (cues with a follow time)']),
          h('label.check', [stackLoop, ' Loop from the last cue to the first']),
        ]),
      ]),
    ]);

    function render() {
      const p = LX.viewPatch();
      if (!p) { L.dom.replace(subs, h('p.empty', 'Connect to the engine to mix.')); return; }
      const gm = typeof p.master === 'number' ? p.master : 1;
      if (root.document.activeElement !== master) {
        master.value = String(Math.round(gm * 100));
        L.dom.setText(masterOut, Math.round(gm * 100) + '%');
      }
      if (root.document.activeElement !== bpm) bpm.value = p.tempo ? String(p.tempo.bpm) : '';
      stackAuto.checked = p.stackAuto === true;
      stackLoop.checked = p.stackLoop === true;
      const focused = root.document.activeElement;
      if (subs.contains(focused)) return;
      L.dom.replace(subs, (p.groups || []).length ? p.groups.map((g) => {
        const v = typeof g.submaster === 'number' ? g.submaster : 1;
        const input = h('input.fader-v', { type: 'range', min: '0', max: '100', step: '1', value: String(Math.round(v * 100)), 'aria-label': 'Submaster ' + g.name });
        const out = h('output.level-readout.mono', Math.round(v * 100) + '%');
        input.addEventListener('input', () => {
          const val = Number(input.value) / 100;
          L.dom.setText(out, input.value + '%');
          const id = g.id;
          LX.queueEdit('sub:' + id, (patch) => {
            const grp = M().findById(patch.groups, id);
            if (!grp) throw new Error('That group no longer exists.');
            if (val === 1) delete grp.submaster; else grp.submaster = val;
          });
        });
        return h('div.fader-strip', [input, out, h('span.fader-label', { title: g.name }, g.name)]);
      }) : h('p.empty', 'No groups in this show.'));
    }
    LX.on((what) => { if (what !== 'fade' && what !== 'message') render(); });
    render();
  }

  // ---------- Art-Net node scan ----------

  // A 15-bit Port-Address as the node's own switches show it.
  function portParts(port) {
    return { net: (port >> 8) & 0x7f, sub: (port >> 4) & 0x0f, universe: port & 0x0f };
  }
  function portLabel(port) {
    const p = portParts(port);
    return p.net + ':' + p.sub + ':' + p.universe;
  }

  // A draft route for one output of a found node: the first desk universe that has
  // fixtures but no route yet (else the one after the highest routed universe), and
  // an id named after the node that no route uses yet.
  function routeFromNode(routes, patch, node, port) {
    const routed = new Set(routes.map((r) => Number(r.universe)));
    const used = Array.from(new Set(((patch && patch.fixtures) || []).map((f) => f.universe))).sort((a, b) => a - b);
    let universe = used.find((u) => !routed.has(u));
    if (universe == null) universe = routed.size ? Math.min(63999, Math.max(...routed) + 1) : 1;
    const slug = String(node.name || '').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40) || 'node';
    const ids = new Set(routes.map((r) => r.id));
    let id = slug + '-' + port;
    for (let n = 2; ids.has(id); n++) id = slug + '-' + port + '-' + n;
    return { id, universe, destination: node.address, portAddress: port };
  }

  function validAdapters(v) {
    return Array.isArray(v) && v.every((a) => a && typeof a.name === 'string' && typeof a.address === 'string' && (a.broadcast == null || typeof a.broadcast === 'string'));
  }
  function validNodes(v) {
    return Array.isArray(v) && v.every((n) => n && typeof n.address === 'string' && typeof n.name === 'string' && Array.isArray(n.outputs) && n.outputs.every((p) => Number.isInteger(p) && p >= 0 && p <= 32767));
  }

  function mountNodeScan() {
    const { h } = L.dom;
    const LX = L.lighting;
    const S = LX.state;
    let adapters = null;
    let nodes = null;
    let busy = false;
    let loadedFor = '';
    let coolUntil = 0;
    const adapterSel = h('select.field-input.compact#scan-adapter', { 'aria-label': 'Network interface' });
    const target = h('input.field-input.compact.mono#scan-target', { type: 'text', inputmode: 'decimal', placeholder: 'broadcast', spellcheck: 'false', autocomplete: 'off', 'aria-describedby': 'scan-target-hint', maxlength: '15' });
    const scanBtn = h('button.btn.primary#scan-start', { type: 'button' }, 'Scan for nodes');
    const reload = h('button.btn.ghost.compact#scan-interfaces', { type: 'button' }, 'Reload interfaces');
    const message = h('p.message#scan-message', { role: 'status', 'aria-live': 'polite' });
    const results = h('div.scan-results#scan-results');
    const card = h('section.card.scan-card#node-scan', { 'aria-labelledby': 'scan-title', dataset: { side: 'left' } }, [
      h('div.card-head', [h('h2.card-title#scan-title', 'Art-Net nodes'), reload]),
      h('p.hint', 'Sends one ArtPoll on the chosen interface and lists the nodes that answer within 1.6 s. A found output can fill in a route while output is off.'),
      h('div.scan-form', [
        h('div.field', [h('label.field-label', { for: 'scan-adapter' }, 'Interface'), adapterSel]),
        h('div.field', [h('label.field-label', { for: 'scan-target' }, 'Node address (optional)'), target]),
        scanBtn]),
      h('p.hint#scan-target-hint', 'Leave the address empty to ask every node on the interface’s network.'),
      message, results]);

    const say = (text, tone) => { L.dom.setText(message, text); message.className = 'message ' + (tone || 'info'); };

    async function loadAdapters() {
      if (!S.deviceId || busy) return;
      busy = true;
      render();
      let res;
      try {
        res = await L.http.request('/api/discovery', Object.assign({ timeoutMs: 5000 }, LX.authOptions()));
      } catch (e) {
        busy = false;
        adapters = null;
        say(e.kind === 'timeout' ? 'The interface list did not arrive in time.' : 'The interface list could not be read. Check the connection.', 'error');
        render();
        return;
      }
      busy = false;
      loadedFor = S.deviceId;
      let list = null;
      if (res.ok) { try { list = res.json(); } catch (e) { list = null; } }
      if (res.ok && validAdapters(list)) {
        adapters = list;
        say(list.length ? '' : 'No usable interface: scanning needs a private IPv4 address (10.x, 172.16–31.x or 192.168.x) on a network port of the Pi.', list.length ? 'info' : 'warn');
      } else {
        adapters = null;
        say(res.ok ? 'The engine listed its interfaces in an unexpected form.' : res.message || 'The interfaces could not be listed (' + res.status + ').', 'error');
      }
      render();
    }

    // The first press lists the interfaces, then scans the chosen one.
    async function scan() {
      if (busy) return;
      if (!adapters) {
        await loadAdapters();
        if (!adapters || !adapters.length) return;
      }
      const a = adapters.find((x) => x.address === adapterSel.value);
      if (!a) return;
      const t = target.value.trim();
      busy = true;
      nodes = null;
      say('Scanning ' + (t || a.broadcast || a.address) + ' …', 'info');
      render();
      let res;
      try {
        res = await L.http.request('/api/discovery', Object.assign({ method: 'POST', body: t ? { address: a.address, target: t } : { address: a.address }, timeoutMs: 6000 }, LX.authOptions()));
      } catch (e) {
        busy = false;
        say(e.kind === 'timeout' ? 'The scan did not finish in time.' : 'The scan could not be sent. Check the connection.', 'error');
        render();
        return;
      }
      busy = false;
      coolUntil = Date.now() + 3000;
      root.setTimeout(render, 3100);
      let list = null;
      if (res.ok) { try { list = res.json(); } catch (e) { list = null; } }
      if (res.ok && validNodes(list)) {
        nodes = list;
        say(list.length ? list.length + (list.length === 1 ? ' node answered.' : ' nodes answered.') : 'No node answered within 1.6 s. Check that nodes are powered and on this network.', list.length ? 'ok' : 'warn');
      } else {
        say(res.ok ? 'The engine answered the scan in an unexpected form.' : res.message || 'The scan failed (' + res.status + ').', 'error');
        if (res.status === 409) loadAdapters();
      }
      render();
    }

    function useOutput(node, port) {
      const routes = LX.routeDraft ? LX.routeDraft.routes() : [];
      const route = routeFromNode(routes, LX.viewPatch(), node, port);
      const why = LX.routeDraft ? LX.routeDraft.add(route) : 'The output panel is not available.';
      if (why) say(why, 'error');
      else say('Route “' + route.id + '” drafted for universe ' + route.universe + '. Check it and press Save routes.', 'ok');
      render();
    }

    function render() {
      const live = LX.connected();
      const list = adapters || [];
      const keep = adapterSel.value;
      L.dom.replace(adapterSel, list.length ? list.map((a) => h('option', { value: a.address }, a.name + ' · ' + a.address + (a.broadcast ? ' → ' + a.broadcast : ' (no broadcast)'))) : h('option', { value: '' }, adapters ? 'None usable' : '—'));
      // Keep the choice; at first prefer an interface that can broadcast the poll.
      const pick = list.some((a) => a.address === keep) ? keep : (list.find((a) => a.broadcast) || list[0] || {}).address;
      if (pick) adapterSel.value = pick;
      adapterSel.disabled = busy || !list.length;
      target.disabled = busy || !list.length;
      reload.disabled = busy || !S.deviceId;
      reload.hidden = !adapters;
      scanBtn.disabled = busy || !live || (adapters && !list.length) || Date.now() < coolUntil;
      L.dom.setText(scanBtn, busy && nodes === null && adapters ? 'Scanning…' : 'Scan for nodes');
      if (!nodes || !nodes.length) { L.dom.replace(results, []); return; }
      const editable = LX.routeDraft && LX.routeDraft.editable();
      const taken = new Set((LX.routeDraft ? LX.routeDraft.routes() : []).map((r) => String(r.destination).trim() + '/' + Number(r.portAddress)));
      L.dom.replace(results, h('table.table.scan-table', [h('caption.sr-only', 'Nodes found'),
        h('thead', h('tr', [h('th', { scope: 'col' }, 'Node'), h('th', { scope: 'col' }, 'Address'), h('th', { scope: 'col' }, 'Outputs (port address · net:sub:uni)')])),
        h('tbody', nodes.map((n) => h('tr', [h('td', n.name || h('span.muted', 'Unnamed')), h('td.mono', n.address),
          h('td', n.outputs.length ? h('div.chip-row', n.outputs.map((port) => {
            const have = taken.has(n.address + '/' + port);
            const b = h('button.chip.port-chip', { type: 'button', disabled: !editable || have, title: have ? 'A route already uses this output' : editable ? 'Add a route to this output' : 'Stop output and connect to add routes',
              'aria-label': (have ? 'Routed: ' : 'Add route to ') + (n.name || n.address) + ' port address ' + port }, [h('span.mono', String(port)), h('span.port-sub.mono', portLabel(port))]);
            b.addEventListener('click', () => useOutput(n, port));
            return b;
          })) : h('span.muted', 'No DMX outputs reported'))])))]));
    }

    reload.addEventListener('click', loadAdapters);
    scanBtn.addEventListener('click', scan);
    target.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); scan(); } });
    LX.on((what) => {
      if (what === 'key-accepted' && loadedFor && loadedFor !== S.deviceId) { nodes = null; adapters = null; loadedFor = ''; }
      if (what === 'output' || what === 'connection' || what === 'state') render();
    });
    render();
    return card;
  }
  (L.engineCards = L.engineCards || []).push(mountNodeScan);

  L.desk = { applyLook, fireCue, nextCue, previousCue, go, goEdit, backEdit, pressExecutor, bindGestureEnd,
    secondsToMs, editCue, cueReferences, deleteCue, updateCue, bindFlash, portParts, portLabel, routeFromNode };
  const panels = (L.deskPanels = L.deskPanels || {});
  panels['desk-playback'] = { mount: mountPlayback };
  panels['desk-mix'] = { mount: mountMix };
})(typeof window !== 'undefined' ? window : globalThis);
