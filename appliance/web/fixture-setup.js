// DMX address allocation and the patch editor (fixture table, add and edit forms).
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  // First one-based address from max(1, start) where `width` slots are free in
  // `universe` and the last slot is at most 512; null when there is none.
  function nextLightingAddress(patch, universe, width, start) {
    if (!Number.isInteger(width) || width < 1 || width > 512) return null;
    const taken = new Uint8Array(513);
    for (const f of patch.fixtures || []) {
      if (f.universe !== universe) continue;
      const n = (f.profile && f.profile.channels ? f.profile.channels.length : (f.values || []).length);
      for (let s = f.address; s < f.address + n && s <= 512; s++) if (s >= 1) taken[s] = 1;
    }
    let from = Math.max(1, Number.isInteger(start) ? start : 1);
    for (let a = from; a + width - 1 <= 512; a++) {
      let free = true;
      for (let s = a; s < a + width; s++) if (taken[s]) { free = false; a = s; break; }
      if (free) return a;
    }
    return null;
  }

  const widthOf = (f) => (f.profile && f.profile.channels ? f.profile.channels.length : (f.values || []).length);
  const slotText = (universe, address) => universe + '.' + String(address).padStart(3, '0');

  // The first fixture (other than `exceptId`) that uses a slot of
  // address..address + width − 1 in `universe`; null when they are all free.
  function overlappingFixture(patch, universe, address, width, exceptId) {
    for (const f of patch.fixtures || []) {
      if (f.universe !== universe || (exceptId && M().sameId(f.id, exceptId))) continue;
      if (f.address <= address + width - 1 && address <= f.address + widthOf(f) - 1) return f;
    }
    return null;
  }

  // A chosen address whose slots another fixture uses is refused, never moved:
  // the error names that fixture and carries the next free address (or none).
  function checkAddressFree(patch, universe, address, width, exceptId) {
    const other = overlappingFixture(patch, universe, address, width, exceptId);
    if (!other) return;
    const rest = { fixtures: (patch.fixtures || []).filter((f) => !(exceptId && M().sameId(f.id, exceptId))) };
    // After the chosen address first, else anywhere in the universe.
    let free = nextLightingAddress(rest, universe, width, address);
    if (free == null) free = nextLightingAddress(rest, universe, width, 1);
    const range = width > 1 ? 'Slots ' + slotText(universe, address) + '–' + slotText(universe, address + width - 1) + ' overlap ' : 'Slot ' + slotText(universe, address) + ' overlaps ';
    const e = new Error(range + other.name + ' (' + slotText(other.universe, other.address) + '). ' +
      (free == null ? 'No ' + width + '-slot range is free in universe ' + universe + '.' : 'The next free address is ' + slotText(universe, free) + '.'));
    e.freeAddress = free;
    throw e;
  }

  // Adds `quantity` fixtures of a profile: the first at `address` (refused when
  // taken; see `checkAddressFree`) or at the first free one, each further one on
  // the next free address after it. Throws a message the desk shows; the patch is
  // only changed when every fixture found room.
  function addLightingFixtures(patch, opts) {
    const quantity = Number(opts.quantity);
    if (!Number.isInteger(quantity) || quantity < 1 || quantity > 32) throw new Error('Add between 1 and 32 fixtures at a time.');
    const name = String(opts.name || '').trim();
    if (name === '') throw new Error('Give the fixture a name.');
    const universe = Number(opts.universe);
    if (!Number.isInteger(universe) || universe < 1 || universe > 63999) throw new Error('Choose a universe from 1 to 63999.');
    const profile = opts.profile;
    if (!profile || !Array.isArray(profile.channels) || profile.channels.length < 1) throw new Error('Choose a fixture profile.');
    const width = profile.channels.length;
    const chosen = !(opts.address == null || opts.address === '');
    const start = chosen ? Number(opts.address) : 1;
    if (!Number.isInteger(start) || start < 1 || start > 512) throw new Error('Choose a start address from 1 to 512.');
    if (chosen && start + width - 1 <= 512) checkAddressFree(patch, universe, start, width);

    const work = { fixtures: (patch.fixtures || []).slice() };
    const added = [];
    let address = nextLightingAddress(work, universe, width, start);
    for (let k = 1; k <= quantity; k++) {
      if (address == null) throw new Error('Not enough free DMX slots in this universe. Choose another universe or fewer fixtures.');
      const fixture = {
        id: M().newIdentifier(),
        name: quantity > 1 ? name + ' ' + k : name,
        universe,
        address,
        profile: JSON.parse(JSON.stringify(profile)),
        values: profile.channels.map((c) => c.defaultValue),
      };
      work.fixtures.push(fixture);
      added.push(fixture);
      if (k < quantity) address = nextLightingAddress(work, universe, width, address + 1);
    }
    patch.fixtures = work.fixtures;
    return added;
  }

  // Removes a fixture and every reference to it that the document keeps by id.
  function removeLightingFixture(patch, id) {
    const same = (x) => M().sameId(x, id);
    patch.fixtures = (patch.fixtures || []).filter((f) => !same(f.id));
    for (const c of patch.cues || []) c.looks = (c.looks || []).filter((l) => !same(l.fixtureID));
    for (const g of patch.groups || []) g.fixtureIDs = (g.fixtureIDs || []).filter((x) => !same(x));
    for (const e of patch.effects || []) e.fixtureIDs = (e.fixtureIDs || []).filter((x) => !same(x));
    for (const p of patch.pilotPages || []) {
      for (const k of ['dimmerFixtureIDs', 'rgbFixtureIDs']) if (Array.isArray(p[k])) p[k] = p[k].filter((x) => !same(x));
    }
    if (Array.isArray(patch.parks)) patch.parks = patch.parks.filter((l) => !same(l.fixtureID));
    if (patch.isolation) {
      patch.isolation.solos = (patch.isolation.solos || []).filter((x) => !same(x));
      patch.isolation.highlights = (patch.isolation.highlights || []).filter((x) => !same(x));
    }
    if (patch.rigRoom && Array.isArray(patch.rigRoom.placements)) {
      patch.rigRoom.placements = patch.rigRoom.placements.filter((p) => !same(p.fixtureID));
    }
  }

  // ---------- fixture definitions (.qxf) ----------
  // A fixture definition file names its channels (with a preset or a group that
  // says what each does) and lists modes, each an ordered list of those channels.
  // A mode becomes a profile of this show: known functions take the channel
  // identities the engine understands; any other channel keeps a readable name.
  const QXF_PRESET = {
    IntensityMasterDimmer: 'dimmer', IntensityDimmer: 'dimmer', IntensityMasterDimmerFine: 'dimmerFine', IntensityDimmerFine: 'dimmerFine',
    IntensityRed: 'red', IntensityGreen: 'green', IntensityBlue: 'blue', IntensityWhite: 'white', IntensityAmber: 'amber', IntensityUV: 'uv',
    IntensityCyan: 'cyan', IntensityMagenta: 'magenta', IntensityYellow: 'yellow', IntensityLime: 'lime', IntensityIndigo: 'indigo',
    IntensityRedFine: 'redFine', IntensityGreenFine: 'greenFine', IntensityBlueFine: 'blueFine', IntensityWhiteFine: 'whiteFine',
    IntensityAmberFine: 'amberFine', IntensityUVFine: 'uvFine',
    PositionPan: 'pan', PositionPanFine: 'panFine', PositionTilt: 'tilt', PositionTiltFine: 'tiltFine',
    ShutterStrobeSlowFast: 'strobe', ShutterStrobeFastSlow: 'strobe', ColorMacro: 'colorWheel', ColorWheel: 'colorWheel', ColorWheelFine: 'colorWheelFine',
    GoboWheel: 'gobo', GoboIndex: 'goboIndex', GoboIndexFine: 'goboIndexFine',
    SpeedPanTiltSlowFast: 'speed', SpeedPanTiltFastSlow: 'speed', BeamZoomSmallBig: 'zoom', BeamZoomBigSmall: 'zoom', BeamZoomFine: 'zoomFine',
    BeamFocusNearFar: 'focus', BeamFocusFarNear: 'focus', BeamFocusFine: 'focusFine',
  };
  const QXF_COLOUR = { Red: 'red', Green: 'green', Blue: 'blue', White: 'white', Amber: 'amber', UV: 'uv', Cyan: 'cyan', Magenta: 'magenta', Yellow: 'yellow', Lime: 'lime', Indigo: 'indigo' };
  const QXF_GROUP = { Colour: 'colorWheel', Gobo: 'gobo', Shutter: 'strobe', Speed: 'speed', Prism: 'prism', Beam: 'beam', Effect: 'effect', Maintenance: 'control' };
  const QXF_LIMIT = 1048576;

  // A readable identity from a channel name: "Macro programs" → "macroPrograms".
  function nameId(name) {
    const words = String(name).normalize('NFKD').replace(/[^A-Za-z0-9]+/g, ' ').trim().split(' ').filter(Boolean);
    if (!words.length) return 'channel';
    return words.map((w, i) => (i ? w[0].toUpperCase() + w.slice(1) : w[0].toLowerCase() + w.slice(1))).join('');
  }

  // What one <Channel> definition does, as a channel identity of this show.
  function qxfChannelId(el) {
    const preset = el.getAttribute('Preset');
    if (preset && QXF_PRESET[preset]) return QXF_PRESET[preset];
    const group = el.getElementsByTagName('Group')[0];
    if (group) {
      const kind = group.textContent.trim();
      const fine = group.getAttribute('Byte') === '1' ? 'Fine' : '';
      const colour = el.getElementsByTagName('Colour')[0];
      if (kind === 'Intensity') return (colour && QXF_COLOUR[colour.textContent.trim()] ? QXF_COLOUR[colour.textContent.trim()] : 'dimmer') + fine;
      if (kind === 'Pan' || kind === 'Tilt') return kind.toLowerCase() + fine;
      if (QXF_GROUP[kind] && !/macro|program|auto|sound|reset|mode|function|control/i.test(el.getAttribute('Name') || '')) return QXF_GROUP[kind] + fine;
    }
    return nameId(el.getAttribute('Name') || 'channel');
  }

  // Reads a definition: { manufacturer, model, modes: [{ name, channels: [name…] }],
  // channels: Map name → element }. Throws a message the desk shows.
  function readQxf(text, DOMParserImpl) {
    if (typeof text !== 'string' || !text.trim()) throw new Error('The fixture definition is empty.');
    if (text.length > QXF_LIMIT) throw new Error('The fixture definition is larger than 1 MiB.');
    const doc = new DOMParserImpl().parseFromString(text, 'application/xml');
    const err = doc.getElementsByTagName('parsererror')[0];
    if (err) throw new Error('This is not a readable fixture definition (the XML is damaged).');
    const top = doc.documentElement;
    if (!top || top.localName !== 'FixtureDefinition') throw new Error('This is not a fixture definition.');
    const child = (name) => Array.from(top.children).filter((c) => c.localName === name);
    const text1 = (name) => (child(name)[0] ? child(name)[0].textContent.trim() : '');
    const manufacturer = text1('Manufacturer');
    const model = text1('Model');
    if (!manufacturer || !model) throw new Error('The fixture definition names no manufacturer or model.');
    const channels = new Map();
    for (const c of child('Channel')) channels.set(c.getAttribute('Name'), c);
    const modes = child('Mode').map((m) => {
      const list = Array.from(m.children).filter((c) => c.localName === 'Channel')
        .map((c) => ({ n: Number(c.getAttribute('Number')), name: c.textContent.trim() })).sort((a, b) => a.n - b.n);
      return { name: m.getAttribute('Name') || 'Mode', channels: list.map((c) => c.name) };
    }).filter((m) => m.channels.length);
    if (!modes.length) throw new Error('The fixture definition has no mode with channels.');
    return { manufacturer, model, modes, channels };
  }

  // The profile of one mode. Identities are unique within the profile: a second
  // channel with the same function gets a number ("red2").
  function profileFromQxf(def, modeName) {
    const mode = def.modes.find((m) => m.name === modeName) || def.modes[0];
    if (mode.channels.length > 512) throw new Error('Mode ' + mode.name + ' has more than 512 channels.');
    const used = new Set();
    const channels = mode.channels.map((name) => {
      const el = def.channels.get(name);
      if (!el) throw new Error('Mode ' + mode.name + ' uses a channel “' + name + '” that the definition does not describe.');
      const base = qxfChannelId(el);
      let id = base;
      for (let k = 2; used.has(id); k++) id = base + k;
      used.add(id);
      const d = el.hasAttribute('Default') ? Number(el.getAttribute('Default')) : NaN;
      const defaultValue = Number.isInteger(d) && d >= 0 && d <= 255 ? d : id === 'pan' || id === 'tilt' ? 128 : 0;
      return { id, name: name || id, defaultValue };
    });
    const slug = nameId(def.manufacturer + ' ' + def.model + ' ' + mode.name);
    return { id: 'qxf-' + slug, name: def.manufacturer + ' ' + def.model + ' · ' + mode.name + ' (' + channels.length + ' ch)', channels };
  }

  L.fixtureSetup = { nextLightingAddress, addLightingFixtures, removeLightingFixture, overlappingFixture, checkAddressFree,
    readQxf, profileFromQxf, qxfChannelId };

  // ---------- patch editor ----------
  // What a lighting person would call a new fixture of each profile.
  const DEFAULT_NAMES = {
    'rgb-dimmer': 'Wash', rgb: 'LED Par', dimmer: 'Dimmer', 'generic-moving-rgbw-8': 'Spot', 'generic-moving-rgbw-16': 'Spot',
    'oppsk-rgbw-strobe-bar-9': 'Strobe Bar', 'xpcledyz-mini-moving-head-12': 'Mini Head', 'xpcleoyz-xpcyt-11-unverified': 'Mini Head',
    'blizzard-stormchaser-supercell-7': 'Supercell', 'blizzard-stormchaser-supercell-20': 'Supercell', 'blizzard-stormchaser-supercell-52': 'Supercell',
    'led-bar-rgb-7': 'LED Bar',
  };
  // A refused address, said beside the form that chose it, with a button that
  // takes the next free address into that form.
  function addressOffer(use) {
    const { h } = L.dom;
    const text = h('span.offer-text');
    const btn = h('button.btn.compact', { type: 'button' });
    const el = h('p.message.error.address-offer', { role: 'alert', hidden: true }, [text, ' ', btn]);
    let free = null;
    btn.addEventListener('click', () => { if (free != null) use(free); el.hidden = true; });
    return {
      el,
      show(e, universe) {
        if (!e || !('freeAddress' in e)) return;
        free = e.freeAddress;
        L.dom.setText(text, e.message);
        btn.hidden = free == null;
        L.dom.setText(btn, free == null ? '' : 'Use ' + slotText(universe, free));
        el.hidden = false;
      },
      clear() { el.hidden = true; },
    };
  }

  function mount(el) {
    const { h } = L.dom;
    const LX = L.lighting;
    const models = M();

    // Add fixtures
    const profileSelect = h('select#add-profile.field-input', { 'aria-describedby': 'add-preview' }, [
      h('optgroup', { label: 'Generic' }, models.CATALOGUE.filter((e) => e.generic).map((e) => h('option', { value: e.id }, e.name + ' (' + e.channels.length + ' ch)'))),
      h('optgroup', { label: 'Fixture models' }, models.CATALOGUE.filter((e) => !e.generic).map((e) => h('option', { value: e.id }, e.name + (models.profileNeedsCheck(e) ? ' · check profile' : '')))),
    ]);
    // Profiles made from fixture definition files in this page, by option value.
    const imported = new Map();
    const importedGroup = h('optgroup', { label: 'Imported' });
    const profileFor = (v) => imported.get(v) || models.catalogueProfile(v);
    const qxfInput = h('input#qxf-file.sr-only', { type: 'file', accept: '.qxf,application/xml,text/xml' });
    const qxfLabel = h('label.btn#qxf-open', { for: 'qxf-file' }, 'Import fixture file (.qxf)…');
    const qxfMode = h('select#qxf-mode.field-input', { 'aria-label': 'Mode of the imported fixture', hidden: true });
    const qxfMsg = h('p.message#qxf-message', { role: 'status' });
    let qxfDef = null;
    // Offers a profile in the Profile list (under its group) and chooses it.
    function offerProfile(profile, group) {
      const value = (group === customGroup ? 'custom:' : 'imported:') + profile.id;
      const known = Array.from(group.children).find((o) => o.value === value);
      if (known) L.dom.setText(known, profile.name); else group.append(h('option', { value }, profile.name));
      imported.set(value, profile);
      if (!group.parentNode) profileSelect.prepend(group);
      profileSelect.value = value;
      renderPreview();
    }
    function useQxfMode() {
      let profile;
      try { profile = profileFromQxf(qxfDef, qxfMode.value); } catch (e) { L.dom.setText(qxfMsg, e.message); qxfMsg.className = 'message error'; return; }
      offerProfile(profile, importedGroup);
      L.dom.setText(qxfMsg, profile.name + ': ' + profile.channels.map((c) => c.id).join(', '));
      qxfMsg.className = 'message ok';
    }
    // A definition's text, from a file of the computer or the device library
    // (`source` names it in a refusal), converted in its first mode.
    function useDefinition(text, source) {
      try {
        qxfDef = readQxf(text, root.DOMParser);
      } catch (e) {
        qxfDef = null;
        qxfMode.hidden = true;
        L.dom.setText(qxfMsg, source + ': ' + e.message);
        qxfMsg.className = 'message error';
        return;
      }
      L.dom.replace(qxfMode, qxfDef.modes.map((m) => h('option', { value: m.name }, m.name + ' (' + m.channels.length + ' ch)')));
      qxfMode.hidden = qxfDef.modes.length < 2;
      useQxfMode();
    }
    qxfInput.addEventListener('change', async () => {
      const file = qxfInput.files && qxfInput.files[0];
      qxfInput.value = '';
      if (!file) return;
      if (file.size > 1048576) { useDefinition('', file.name); L.dom.setText(qxfMsg, file.name + ': The fixture definition is larger than 1 MiB.'); return; }
      useDefinition(await file.text(), file.name);
    });
    qxfMode.addEventListener('change', useQxfMode);
    const customGroup = h('optgroup', { label: 'Custom' });
    const library = L.fixtureLibrary.searchPanel(useDefinition);
    const editor = L.fixtureLibrary.profileEditor((profile) => {
      offerProfile(profile, customGroup);
      L.dom.setText(qxfMsg, 'Saved profile ' + profile.name + ': ' + profile.channels.map((c) => c.id).join(', '));
      qxfMsg.className = 'message ok';
    });
    const nameInput = h('input#add-name.field-input', { type: 'text', maxlength: '80', placeholder: 'Wash', autocomplete: 'off' });
    const qtyInput = h('input#add-quantity.field-input.mono', { type: 'number', min: '1', max: '32', step: '1', value: '1' });
    const uniInput = h('input#add-universe.field-input.mono', { type: 'number', min: '1', max: '63999', step: '1', value: '1' });
    const addrInput = h('input#add-address.field-input.mono', { type: 'number', min: '1', max: '512', step: '1', placeholder: 'Auto' });
    const preview = h('p.hint#add-preview', { 'aria-live': 'polite' });
    const addBtn = h('button.btn.primary#add-fixtures', { type: 'submit' }, 'Add to patch');
    const field = (label, input, cls) => h('div.field' + (cls || ''), [h('label.field-label', { for: input.id }, label), input]);
    const addForm = h('form.add-form', { novalidate: true, 'aria-label': 'Add fixtures' }, [
      h('div.form-grid', [field('Profile', profileSelect, '.wide'), field('Name', nameInput), field('Quantity', qtyInput, '.narrow'),
        field('Universe', uniInput, '.narrow'), field('Start address', addrInput, '.narrow')]),
      h('div.row', [addBtn, preview]),
      library.el,
      h('div.row.qxf-row', [qxfLabel, qxfInput, qxfMode]), qxfMsg,
      editor.el,
    ]);

    function plan() {
      const patch = LX.viewPatch() || { fixtures: [] };
      const profile = profileFor(profileSelect.value);
      const width = profile.channels.length;
      const universe = Number(uniInput.value);
      const start = addrInput.value === '' ? 1 : Number(addrInput.value);
      const qty = Number(qtyInput.value);
      const first = Number.isInteger(universe) && universe >= 1 ? nextLightingAddress(patch, universe, width, start) : null;
      return { profile, width, universe, first, qty };
    }
    function renderPreview() {
      const p = plan();
      nameInput.placeholder = DEFAULT_NAMES[p.profile.id] || p.profile.name.split(' ')[0];
      if (p.first == null) { L.dom.setText(preview, 'No free ' + p.width + '-slot range in universe ' + (uniInput.value || '?') + ' from there.'); preview.className = 'hint warn'; return; }
      addrInput.placeholder = 'Auto (' + p.first + ')';
      const n = Number.isInteger(p.qty) && p.qty > 0 ? p.qty : 1;
      L.dom.setText(preview, n + ' × ' + p.width + ' ch from ' + slotText(p.universe, p.first) + (models.profileNeedsCheck(p.profile) ? ' · profile needs checking before output' : ''));
      preview.className = 'hint' + (models.profileNeedsCheck(p.profile) ? ' warn' : '');
    }
    for (const i of [profileSelect, nameInput, qtyInput, uniInput, addrInput]) i.addEventListener('input', renderPreview);
    const addOffer = addressOffer((a) => { addrInput.value = String(a); renderPreview(); addrInput.focus(); });
    addForm.append(addOffer.el);
    addForm.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const profile = profileFor(profileSelect.value);
      const opts = { profile, name: nameInput.value || nameInput.placeholder, quantity: qtyInput.value, universe: uniInput.value, address: addrInput.value };
      let added = [];
      addOffer.clear();
      const ok = await LX.changeLighting((patch) => {
        try { added = addLightingFixtures(patch, opts); } catch (e) { addOffer.show(e, Number(opts.universe)); throw e; }
      });
      if (ok) {
        LX.say('Added ' + added.length + ' × ' + profile.name + ' at ' + slotText(added[0].universe, added[0].address) + ' · revision ' + LX.state.snapshot.revision, 'ok');
        addrInput.value = '';
        renderPreview();
      }
    });

    // Fixture table and the edit drawer (a draft until saved or cancelled).
    const summary = h('p.ws-summary');
    const body = h('tbody');
    const table = h('table.table.patch-table', [
      h('caption.sr-only', 'Patched fixtures'),
      h('thead', h('tr', [h('th.num', { scope: 'col' }, '#'), h('th', { scope: 'col' }, 'Name'), h('th', { scope: 'col' }, 'Profile'),
        h('th.num', { scope: 'col' }, 'Address'), h('th.num', { scope: 'col' }, 'Ch'), h('th', { scope: 'col' }, 'Status'),
        h('th', { scope: 'col' }, h('span.sr-only', 'Edit'))])),
      body]);
    const empty = h('p.empty', 'No fixtures patched yet. Add them above, or import the sample show from the Library.');
    let editing = null; // { id, name, universe, address, panFlip, dirty }
    const drawer = h('div.edit-drawer', { hidden: true });

    function closeEditor() {
      editing = null;
      LX.closeDraft('fixture-edit');
      render();
    }
    // Another fixture while this one has unsaved changes: ask before dropping them.
    const switchHost = h('div.action-host.switch-confirm');
    function openEditor(f) {
      if (editing && editing.dirty && !models.sameId(editing.id, f.id)) {
        const was = (models.findById((LX.viewPatch() || { fixtures: [] }).fixtures, editing.id) || { name: editing.name }).name;
        LX.ui.confirmInline(switchHost, 'Discard the unsaved changes to ' + was + ' and edit ' + f.name + '?', 'Discard changes', true, () => {
          editing = null;
          LX.closeDraft('fixture-edit');
          openEditor(f);
        });
        return;
      }
      editing = { id: f.id, name: f.name, universe: f.universe, address: f.address, panFlip: f.panFlip === true, dirty: false };
      render();
      const first = drawer.querySelector('input');
      if (first) first.focus();
    }
    function renderDrawer(patch) {
      if (!editing) { drawer.hidden = true; return; }
      const f = models.findById(patch.fixtures, editing.id);
      if (!f) { editing = null; LX.closeDraft('fixture-edit'); drawer.hidden = true; return; }
      drawer.hidden = false;
      const touch = () => { if (!editing.dirty) { editing.dirty = true; LX.openDraft('fixture-edit'); } };
      const inp = (id, label, key, attrs) => {
        const i = h('input.field-input' + (attrs.type === 'number' ? '.mono' : ''), Object.assign({ id, value: String(editing[key]) }, attrs));
        i.addEventListener('input', () => { editing[key] = attrs.type === 'number' ? Number(i.value) : i.value; touch(); });
        return h('div.field' + (attrs.type === 'number' ? '.narrow' : ''), [h('label.field-label', { for: id }, label), i]);
      };
      const flip = h('input#edit-flip', { type: 'checkbox', checked: editing.panFlip });
      flip.addEventListener('change', () => { editing.panFlip = flip.checked; touch(); });
      const save = h('button.btn.primary', { type: 'submit' }, 'Save fixture');
      const cancel = h('button.btn', { type: 'button' }, 'Cancel');
      const remove = h('button.btn.danger.ghost', { type: 'button' }, 'Remove from patch');
      const host = h('div.action-host', h('div.row', [save, cancel, remove]));
      cancel.addEventListener('click', closeEditor);
      remove.addEventListener('click', () => LX.ui.confirmInline(host, 'Remove ' + f.name + ' and its cue looks, group and effect memberships?', 'Remove', true, async () => {
        const id = f.id;
        if (await LX.changeLighting((patch) => removeLightingFixture(patch, id))) closeEditor();
      }));
      const form = h('form.edit-form', { novalidate: true, 'aria-label': 'Edit ' + f.name }, [
        h('h3.sub-title', ['Edit ', h('span', f.name), ' ', h('span.muted', f.profile.name)]),
        h('div.form-grid', [inp('edit-name', 'Name', 'name', { type: 'text', maxlength: '80' }), inp('edit-universe', 'Universe', 'universe', { type: 'number', min: '1', max: '63999' }),
          inp('edit-address', 'Address', 'address', { type: 'number', min: '1', max: '512' }),
          models.hasPanTilt(f) ? h('label.check', [flip, ' Pan flipped (hung mirrored)']) : null]),
        host,
      ]);
      const offer = addressOffer((a) => {
        editing.address = a;
        touch();
        const input = form.querySelector('#edit-address');
        input.value = String(a);
        input.focus();
      });
      form.append(offer.el);
      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        const e = Object.assign({}, editing);
        offer.clear();
        const ok = await LX.changeLighting((patch) => {
          const fx = models.findById(patch.fixtures, e.id);
          if (!fx) throw new Error('That fixture was removed meanwhile.');
          if (String(e.name).trim() === '') throw new Error('Give the fixture a name.');
          if (!Number.isInteger(e.universe) || e.universe < 1 || e.universe > 63999) throw new Error('Choose a universe from 1 to 63999.');
          if (!Number.isInteger(e.address) || e.address < 1 || e.address + fx.values.length - 1 > 512) throw new Error('The fixture needs ' + fx.values.length + ' slots: choose an address from 1 to ' + (513 - fx.values.length) + '.');
          try { checkAddressFree(patch, e.universe, e.address, fx.values.length, fx.id); } catch (err) { offer.show(err, e.universe); throw err; }
          fx.name = String(e.name).trim();
          fx.universe = e.universe;
          fx.address = e.address;
          if (e.panFlip) fx.panFlip = true; else delete fx.panFlip;
        });
        if (ok) closeEditor();
      });
      form.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') closeEditor(); });
      L.dom.replace(drawer, form);
    }

    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Patch'), summary]),
      h('section.panel', { 'aria-label': 'Add fixtures' }, [h('h3.sub-title', 'Add fixtures'), addForm]),
      switchHost,
      drawer,
      h('section.panel', { 'aria-label': 'Fixtures' }, [h('div.table-scroll', table), empty]),
    ]);

    function render() {
      const patch = LX.viewPatch();
      renderPreview();
      if (!patch) {
        L.dom.replace(body, []);
        empty.hidden = false;
        L.dom.setText(summary, '');
        return;
      }
      const routes = LX.state.output ? LX.state.output.routes : null;
      const overlaps = models.overlappingFixtures(patch);
      const universes = new Set(patch.fixtures.map((f) => f.universe));
      const slots = patch.fixtures.reduce((n, f) => n + f.values.length, 0);
      L.dom.setText(summary, patch.fixtures.length + ' fixtures · ' + universes.size + (universes.size === 1 ? ' universe · ' : ' universes · ') + slots + ' slots');
      empty.hidden = patch.fixtures.length > 0;
      table.hidden = patch.fixtures.length === 0;
      const focus = root.document.activeElement && body.contains(root.document.activeElement) ? root.document.activeElement.dataset.fixture : null;
      L.dom.replace(body, patch.fixtures.map((f, i) => {
        const status = models.fixtureStatus(f, routes);
        const over = overlaps.has(f.id.toLowerCase());
        const edit = h('button.btn.compact.ghost', { type: 'button', dataset: { fixture: f.id }, 'aria-label': 'Edit ' + f.name }, 'Edit');
        edit.addEventListener('click', () => openEditor(f));
        const cls = { 'Mapped': 'ok', 'No route': 'warn', 'Mapping unknown': 'muted', 'Check profile': 'error' }[status];
        return h('tr' + (editing && models.sameId(editing.id, f.id) ? '.editing' : ''), [
          h('td.num.mono', String(i + 1)), h('td', f.name), h('td.muted', f.profile.name),
          h('td.num.mono', slotText(f.universe, f.address) + (f.values.length > 1 ? '–' + String(f.address + f.values.length - 1).padStart(3, '0') : '')),
          h('td.num.mono', String(f.values.length)),
          h('td', [h('span.badge.' + cls, status), over ? h('span.badge.error', { title: 'Shares DMX slots with another fixture' }, 'Overlap') : null]),
          h('td', edit)]);
      }));
      if (focus) { const b = body.querySelector('[data-fixture="' + focus + '"]'); if (b) b.focus(); }
      if (!drawer.contains(root.document.activeElement)) renderDrawer(patch);
    }
    LX.on((what) => {
      // A reconnect discards the open draft along with the old state.
      if (what === 'key-accepted') editing = null;
      if (what !== 'fade' && what !== 'message') render();
    });
    render();
  }

  (L.deskPanels = L.deskPanels || {})['desk-patch'] = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
