// The patch view's two other sources of profiles: the fixture library of the
// device (searched on the web service, converted in the page like an imported
// file) and a small editor for a fixture that is in no library.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});

  // Channel identities the engine gives a meaning to, as the editor offers them.
  const VOCABULARY = [
    ['dimmer', 'Dimmer'], ['dimmerFine', 'Dimmer fine'], ['red', 'Red'], ['green', 'Green'], ['blue', 'Blue'],
    ['white', 'White'], ['amber', 'Amber'], ['uv', 'UV'], ['cyan', 'Cyan'], ['magenta', 'Magenta'], ['yellow', 'Yellow'],
    ['lime', 'Lime'], ['pan', 'Pan'], ['panFine', 'Pan fine'], ['tilt', 'Tilt'], ['tiltFine', 'Tilt fine'],
    ['strobe', 'Strobe'], ['colorWheel', 'Colour wheel'], ['gobo', 'Gobo'], ['goboIndex', 'Gobo rotation'],
    ['prism', 'Prism'], ['focus', 'Focus'], ['zoom', 'Zoom'], ['speed', 'Pan/tilt speed'], ['control', 'Control'],
  ];
  const CUSTOM = 'custom';
  const LABEL = new Map(VOCABULARY);
  const MAX_CHANNELS = 512;

  // A readable identity from a custom channel name: "Fog output" → "fogOutput".
  function nameId(name) {
    const words = String(name).normalize('NFKD').replace(/[^A-Za-z0-9]+/g, ' ').trim().split(' ').filter(Boolean);
    if (!words.length) return '';
    return words.map((w, i) => (i ? w[0].toUpperCase() + w.slice(1) : w[0].toLowerCase() + w.slice(1))).join('');
  }

  // The profile an editor draft describes: { name, channels: [{ kind, custom }] }.
  // Throws the message the editor shows; what it returns passes the show's
  // profile check (a name, 1 to 512 channels, unique non-empty identities,
  // default values 0 to 255).
  function profileFromDraft(draft) {
    const name = String(draft.name || '').trim();
    if (!name) throw new Error('Give the profile a name.');
    if (!draft.channels.length) throw new Error('Add at least one channel.');
    if (draft.channels.length > MAX_CHANNELS) throw new Error('A profile has at most ' + MAX_CHANNELS + ' channels.');
    const seen = new Map();
    const channels = draft.channels.map((c, i) => {
      const custom = String(c.custom || '').trim();
      if (c.kind === CUSTOM && !nameId(custom)) throw new Error('Channel ' + (i + 1) + ' needs a name with letters or digits.');
      const id = c.kind === CUSTOM ? nameId(custom) : c.kind;
      if (seen.has(id)) throw new Error('Channels ' + seen.get(id) + ' and ' + (i + 1) + ' are both “' + id + '”. Give each channel its own function or name.');
      seen.set(id, i + 1);
      return { id, name: c.kind === CUSTOM ? custom : LABEL.get(id) || id, defaultValue: id === 'pan' || id === 'tilt' ? 128 : 0 };
    });
    return { id: 'custom-' + (nameId(name) || 'profile'), name: name + ' (' + channels.length + ' ch)', channels };
  }

  // The device library search. Hidden until the web service says it has a
  // library; `onDefinition(text, label)` receives a picked definition's text.
  function searchPanel(onDefinition) {
    const { h } = L.dom;
    const LX = L.lighting;
    const query = h('input#lib-query.field-input', { type: 'search', maxlength: '100', placeholder: 'Manufacturer or model', autocomplete: 'off' });
    const list = h('ul.lib-results#lib-results', { 'aria-label': 'Fixtures in the library' });
    const msg = h('p.message#lib-message', { role: 'status' });
    const el = h('div.lib-panel#lib-panel', { hidden: true }, [
      h('div.field.wide', [h('label.field-label', { for: 'lib-query' }, 'Search the fixture library on this device'), query]),
      list, msg]);
    const say = (text, tone) => { L.dom.setText(msg, text); msg.className = 'message' + (tone ? ' ' + tone : ''); };
    let asked = 0;

    async function get(path) {
      return L.http.request(path, Object.assign({ timeoutMs: 8000 }, LX.authOptions()));
    }
    async function probe() {
      // The rehearsal and the simulation serve no fixture library.
      if (L.engineMode === 'rehearsal' || L.engineMode === 'simulation' || LX.state.rehearsal) {
        el.hidden = true;
        return;
      }
      try {
        const res = await get('/api/fixture-library?limit=1');
        el.hidden = res.status !== 200;
      } catch (e) {
        el.hidden = true;
      }
    }
    async function search() {
      const n = ++asked;
      const q = query.value.trim();
      if (!q) { L.dom.replace(list, []); say(''); return; }
      let res;
      try { res = await get('/api/fixture-library?q=' + encodeURIComponent(q)); } catch (e) { if (n === asked) say('The library did not answer: ' + e.message + '.', 'error'); return; }
      if (n !== asked) return;
      if (res.status === 404) { el.hidden = true; return; }
      if (!res.ok) { say(res.message, 'error'); return; }
      const found = res.json();
      L.dom.replace(list, found.fixtures.map((f) => {
        const b = h('button.btn.compact.lib-pick', { type: 'button', dataset: { id: f.id } }, f.manufacturer + ' · ' + f.model);
        b.addEventListener('click', () => pick(f));
        return h('li', b);
      }));
      say(found.total === 0 ? 'Nothing in the library matches “' + q + '”.'
        : found.truncated ? 'Showing ' + found.fixtures.length + ' of ' + found.total + ' matches. Type more to narrow it down.'
          : found.total + (found.total === 1 ? ' match.' : ' matches.'));
    }
    async function pick(f) {
      let res;
      try { res = await get('/api/fixture-library/definition?id=' + encodeURIComponent(f.id)); } catch (e) { say('The library did not answer: ' + e.message + '.', 'error'); return; }
      if (!res.ok) { say(res.message, 'error'); return; }
      say('');
      onDefinition(res.text, f.manufacturer + ' ' + f.model);
    }
    let timer = null;
    query.addEventListener('input', () => { root.clearTimeout(timer); timer = root.setTimeout(search, 250); });
    query.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); root.clearTimeout(timer); search(); } });
    // Asked only once the desk holds a key: the route needs it like every other.
    LX.on((what) => { if (what === 'key-accepted' || what === 'owner') probe(); });
    if (LX.connected()) probe();
    return { el, probe };
  }

  // The small profile editor. `onSave(profile)` receives each saved profile.
  function profileEditor(onSave) {
    const { h } = L.dom;
    let draft = null;
    const open = h('button.btn#profile-new', { type: 'button' }, 'New profile…');
    const nameInput = h('input#profile-name.field-input', { type: 'text', maxlength: '80', placeholder: 'Fog machine', autocomplete: 'off' });
    const rows = h('ol.profile-channels#profile-channels', { 'aria-label': 'Channels in slot order' });
    const addBtn = h('button.btn#profile-add-channel', { type: 'button' }, 'Add channel');
    const save = h('button.btn.primary#profile-save', { type: 'submit' }, 'Save profile');
    const cancel = h('button.btn#profile-cancel', { type: 'button' }, 'Cancel');
    const msg = h('p.message#profile-message', { role: 'status' });
    const form = h('form.profile-editor#profile-editor', { novalidate: true, hidden: true, 'aria-label': 'New fixture profile' }, [
      h('h3.sub-title', 'New fixture profile'),
      h('div.field.wide', [h('label.field-label', { for: 'profile-name' }, 'Profile name'), nameInput]),
      rows, h('div.row', [addBtn, save, cancel]), msg]);
    const el = h('div.profile-editor-host', [h('div.row', open), form]);
    const say = (text, tone) => { L.dom.setText(msg, text); msg.className = 'message' + (tone ? ' ' + tone : ''); };

    function renderRows(focusIndex, focusSel) {
      L.dom.replace(rows, draft.channels.map((c, i) => {
        const kind = h('select.field-input.profile-kind', { 'aria-label': 'Channel ' + (i + 1) + ' function' }, [
          ...VOCABULARY.map(([id, label]) => h('option', { value: id }, label + ' (' + id + ')')),
          h('option', { value: CUSTOM }, 'Other (custom name)…')]);
        kind.value = c.kind;
        const custom = h('input.field-input.profile-custom', { type: 'text', maxlength: '60', value: c.custom || '', placeholder: 'Channel name',
          'aria-label': 'Channel ' + (i + 1) + ' name', hidden: c.kind !== CUSTOM });
        kind.addEventListener('change', () => { c.kind = kind.value; custom.hidden = c.kind !== CUSTOM; if (!custom.hidden) custom.focus(); });
        custom.addEventListener('input', () => { c.custom = custom.value; });
        const move = (to, sel) => () => {
          const [x] = draft.channels.splice(i, 1);
          draft.channels.splice(to, 0, x);
          renderRows(to, sel);
        };
        const up = h('button.btn.compact.ghost.profile-up', { type: 'button', 'aria-label': 'Move channel ' + (i + 1) + ' up', disabled: i === 0 }, '↑');
        const down = h('button.btn.compact.ghost.profile-down', { type: 'button', 'aria-label': 'Move channel ' + (i + 1) + ' down', disabled: i === draft.channels.length - 1 }, '↓');
        const remove = h('button.btn.compact.ghost.danger.profile-remove', { type: 'button', 'aria-label': 'Remove channel ' + (i + 1) }, '✕');
        up.addEventListener('click', move(i - 1, '.profile-up'));
        down.addEventListener('click', move(i + 1, '.profile-down'));
        remove.addEventListener('click', () => { draft.channels.splice(i, 1); renderRows(Math.min(i, draft.channels.length - 1), '.profile-kind'); });
        return h('li.profile-channel', [h('span.slot.mono', String(i + 1)), kind, h('span.profile-custom-cell', custom), up, down, remove]);
      }));
      if (focusIndex != null && focusIndex >= 0 && rows.children[focusIndex]) {
        const target = rows.children[focusIndex].querySelector(focusSel + ':not([disabled])') || rows.children[focusIndex].querySelector('.profile-kind');
        if (target) target.focus();
      }
    }
    function show() {
      draft = { channels: [{ kind: 'dimmer', custom: '' }] };
      nameInput.value = '';
      say('');
      form.hidden = false;
      open.hidden = true;
      renderRows();
      nameInput.focus();
    }
    function hide() {
      draft = null;
      form.hidden = true;
      open.hidden = false;
      open.focus();
    }
    open.addEventListener('click', show);
    cancel.addEventListener('click', hide);
    form.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') hide(); });
    addBtn.addEventListener('click', () => {
      if (draft.channels.length >= MAX_CHANNELS) { say('A profile has at most ' + MAX_CHANNELS + ' channels.', 'error'); return; }
      draft.channels.push({ kind: CUSTOM, custom: '' });
      renderRows(draft.channels.length - 1, '.profile-kind');
    });
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      let profile;
      try { profile = profileFromDraft({ name: nameInput.value, channels: draft.channels }); } catch (e) { say(e.message, 'error'); return; }
      onSave(profile);
      hide();
    });
    return { el };
  }

  L.fixtureLibrary = { VOCABULARY, profileFromDraft, searchPanel, profileEditor };
})(typeof window !== 'undefined' ? window : globalThis);
