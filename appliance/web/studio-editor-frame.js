// Loaded after playback-studio.js.

// ---------- Studio editor frame: the open draft, save, revert, delete ----------
// The open editor is `ctx.ed`: { kind, isNew, draft, base, dirty, note: {text,
// tone, revision}, runOnSave }. `base` is the stored record the draft started
// from (without its running state): a save refuses to overwrite a record that
// changed since.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const ST = L.studio;
  const DRAFT = 'studio';
  const clone = (x) => JSON.parse(JSON.stringify(x));

  const fingerprint = (saved) => JSON.stringify(Object.assign({}, saved, { running: undefined }));
  const draftFromSaved = (k, saved) => (k === 'effect' ? ST.effectDraft(saved) : clone(saved));
  function editorFor(k, saved, note) {
    return { kind: k, isNew: false, draft: draftFromSaved(k, saved), base: fingerprint(saved), dirty: false, note: note || null, runOnSave: false };
  }
  const savedOf = (p, ed) => M().findById(p[ST.LIST_KEY[ed.kind]], ed.draft.id);

  function show(ctx, ed) {
    ctx.ed = ed;
    ctx.LX.closeDraft(DRAFT);
    if (ed) ctx.kind = ed.kind;
    ctx.renderAll();
  }
  // A new record opens as a draft with changes, its first field ready to type.
  function openNew(ctx, el, k, draft) {
    show(ctx, { kind: k, isNew: true, draft, base: null, dirty: false, note: null, runOnSave: false });
    markDirty(ctx, el);
    const first = el.querySelector('input');
    if (first) { first.focus(); first.select(); }
  }

  function markDirty(ctx, el) {
    const ed = ctx.ed;
    if (!ed) return;
    if (ed.note && ed.note.tone === 'error') setNote(ctx, el, null);
    if (ed.dirty) return;
    ed.dirty = true;
    ctx.LX.openDraft(DRAFT);
    const badge = el.querySelector('.studio-dirty');
    if (badge) badge.hidden = false;
    ctx.transport.render();
  }
  function setNote(ctx, el, note) {
    if (!ctx.ed) return;
    ctx.ed.note = note;
    const line = el.querySelector('.studio-note');
    if (line) {
      L.dom.setText(line, note ? note.text : '');
      line.className = 'message studio-note ' + (note ? note.tone : '');
    }
  }

  // The stored form of the draft; a new effect or chase runs once saved when asked.
  function recordOf(ed) {
    const record = ST.RECORD[ed.kind](ed.draft);
    if (ed.isNew) record.running = ed.kind !== 'timeline' ? ed.runOnSave : undefined;
    if (ed.kind === 'timeline') delete record.running;
    return record;
  }
  // The show edit of a save: a stored record must still be the one the draft began from.
  function putEdit(ed, record) {
    const k = ed.kind;
    const wasNew = ed.isNew;
    const base = ed.base;
    return (patch) => {
      if (!wasNew) {
        const current = M().findById(patch[ST.LIST_KEY[k]], record.id);
        if (!current) throw new Error('This ' + ST.NOUN[k] + ' was deleted meanwhile.');
        if (fingerprint(current) !== base) throw new Error('This ' + ST.NOUN[k] + ' was changed since you opened it. Revert to load the saved version, then make your change again.');
      }
      ST.putRecord(patch, k, record);
    };
  }
  async function save(ctx, el) {
    if (!ctx.ed) return;
    const k = ctx.ed.kind;
    const record = recordOf(ctx.ed);
    const problem = ST.PROBLEM[k](record);
    if (problem) { setNote(ctx, el, { text: problem, tone: 'error' }); return; }
    const ok = await ctx.LX.changeLighting(putEdit(ctx.ed, record));
    if (!ctx.ed) return;
    if (ok) {
      const S = ctx.LX.state;
      const saved = M().findById(ctx.LX.viewPatch()[ST.LIST_KEY[k]], record.id);
      ctx.ed = editorFor(k, saved, { text: 'Saved · revision ' + S.snapshot.revision, tone: 'ok', revision: S.snapshot.revision });
      ctx.LX.closeDraft(DRAFT);
      ctx.renderAll();
    } else {
      // The draft stays as typed; the reason is the desk's or the engine's own text.
      setNote(ctx, el, { text: ctx.LX.state.message.text, tone: 'error' });
      ctx.library.render();
    }
  }

  function revert(ctx) {
    if (!ctx.ed) return;
    const p = ctx.LX.viewPatch();
    const saved = !ctx.ed.isNew && p && savedOf(p, ctx.ed);
    show(ctx, saved ? editorFor(ctx.ed.kind, saved) : null);
  }

  function askDelete(ctx, el, host) {
    if (!ctx.ed) return;
    const k = ctx.ed.kind;
    const id = ctx.ed.draft.id;
    const p = ctx.LX.viewPatch();
    const uses = p ? ST.usesOf(p, k, id) : [];
    const q = 'Delete “' + ctx.ed.draft.name + '”?' + (uses.length ? ' It is also removed from ' + uses.join(', ') + '.' : '');
    ctx.LX.ui.confirmInline(host, q, 'Delete', true, async () => {
      const ok = await ctx.LX.changeLighting((patch) => ST.removeRecord(patch, k, id));
      if (ok) show(ctx, null);
      else setNote(ctx, el, { text: ctx.LX.state.message.text, tone: 'error' });
    });
  }

  // The playhead of the open timeline, from the saved transport.
  function drawPlayhead(ctx, el) {
    const head = el.querySelector('#studio-playhead');
    const ed = ctx.ed;
    if (!head || !ed || ed.kind !== 'timeline') return;
    const p = ctx.LX.viewPatch();
    const at = p ? ST.transportAt(p, ctx.LX.engineNow()) : null;
    const on = at && M().sameId(at.timeline.id, ed.draft.id) && !ed.dirty && at.span > 0;
    head.hidden = !on;
    if (on) head.style.left = ((at.position / at.span) * 100).toFixed(3) + '%';
  }

  // Save, revert (or discard) and delete, and for a new effect or chase "run once saved".
  function actionRows(ctx, el) {
    const { h } = L.dom;
    const ed = ctx.ed;
    const noun = ST.NOUN[ed.kind];
    const saveBtn = h('button.btn.primary#studio-save', { type: 'submit' }, ed.isNew ? 'Create ' + noun : 'Save ' + noun);
    const revertBtn = h('button.btn#studio-revert', { type: 'button' }, ed.isNew ? 'Discard' : 'Revert');
    const deleteBtn = ed.isNew ? null : h('button.btn.danger.ghost#studio-delete', { type: 'button' }, 'Delete');
    const host = h('div.action-host', h('div.row.wrap', [saveBtn, revertBtn, deleteBtn]));
    revertBtn.addEventListener('click', () => revert(ctx));
    if (deleteBtn) deleteBtn.addEventListener('click', () => askDelete(ctx, el, host));
    if (!(ed.isNew && ed.kind !== 'timeline')) return [null, host];
    const cb = h('input#studio-run-on-save', { type: 'checkbox', checked: ed.runOnSave });
    cb.addEventListener('change', () => { if (ctx.ed) ctx.ed.runOnSave = cb.checked; });
    return [h('label.check', [cb, ' Run it once saved']), host];
  }

  // The editor context an editor of one kind mounts with.
  function editorContext(ctx, el, p) {
    return {
      draft: ctx.ed.draft, patch: p, form: ctx.form,
      markDirty: () => markDirty(ctx, el),
      rerender: () => render(ctx, el),
      focusAfter: (sel) => { const f = el.querySelector(sel); if (f) f.focus(); },
      drawPlayhead: () => drawPlayhead(ctx, el),
    };
  }

  function render(ctx, el) {
    const { h } = L.dom;
    const p = ctx.LX.viewPatch();
    const ed = ctx.ed;
    if (!ed || !p) {
      L.dom.replace(el, [h('h3.sub-title', 'Editor'), h('p.empty', p ? 'Choose a ' + ST.NOUN[ctx.kind] + ' on the left, or make a new one.' : 'Connect to the engine first.')]);
      return;
    }
    const focusId = root.document.activeElement && el.contains(root.document.activeElement) ? root.document.activeElement.id : null;
    const body = h('div.studio-body');
    L.studioUI.editors[ed.kind].mount(body, editorContext(ctx, el, p));
    const title = (ed.isNew ? 'New ' : 'Edit ') + ST.NOUN[ed.kind];
    const note = h('p.message.studio-note', { role: 'status', 'aria-live': 'polite' });
    const form = h('form.studio-form', { novalidate: true, 'aria-label': title }, [
      h('div.studio-editor-head', [h('h3.sub-title', title), h('span.badge.warn.studio-dirty', { hidden: !ed.dirty }, 'Unsaved draft')]),
      body, ...actionRows(ctx, el), note]);
    form.addEventListener('submit', (ev) => { ev.preventDefault(); save(ctx, el); });
    form.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && ctx.ed && !ctx.ed.dirty) show(ctx, null); });
    L.dom.replace(el, form);
    setNote(ctx, el, ed.note);
    if (focusId) { const f = el.querySelector('#' + focusId); if (f) f.focus(); }
  }

  // A newer saved show replaces an editor without changes (so a later change
  // starts from what is saved now); a draft with changes is never touched here:
  // polling locks the desk instead.
  function refresh(ctx, el) {
    const p = ctx.LX.viewPatch();
    const S = ctx.LX.state;
    const ed = ctx.ed;
    if (ed && ed.note && ed.note.revision != null && S.snapshot && ed.note.revision !== S.snapshot.revision) setNote(ctx, el, null);
    let again = !el.contains(root.document.activeElement);
    if (ed && !ed.dirty && !ed.isNew && p) {
      const saved = savedOf(p, ed);
      if (!saved) { ctx.ed = null; again = true; }
      else if (fingerprint(saved) !== ed.base) { ctx.ed = editorFor(ed.kind, saved, ed.note); again = true; }
    }
    ctx.library.render();
    ctx.transport.render();
    if (again) render(ctx, el);
  }

  // A reconnect discards the draft along with the old state.
  function reconnected(ctx) {
    const ed = ctx.ed;
    if (ed) {
      const p = ctx.LX.viewPatch();
      const saved = !ed.isNew && p && savedOf(p, ed);
      ctx.ed = saved ? editorFor(ed.kind, saved) : null;
    }
    ctx.renderAll();
  }

  function mount(ctx) {
    const el = L.dom.h('section.panel.studio-editor#studio-editor', { 'aria-label': 'Editor' });
    return {
      el,
      render: () => render(ctx, el),
      openNew: (k, draft) => openNew(ctx, el, k, draft),
      openSaved: (k, saved) => show(ctx, editorFor(k, saved)),
      markDirty: () => markDirty(ctx, el),
      setNote: (note) => setNote(ctx, el, note),
      drawPlayhead: () => drawPlayhead(ctx, el),
      refresh: () => refresh(ctx, el),
      reconnected: () => reconnected(ctx),
    };
  }

  (L.studioUI = L.studioUI || {}).editor = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
