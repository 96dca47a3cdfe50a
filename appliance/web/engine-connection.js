// The engine panels of the left column: the connection and the Pi reboot.
// Loaded after lighting.js.

// ---------- engine panel: connection ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});

  function keyField(ec) {
    const { h } = L.dom;
    const part = {};
    part.keyInput = h('input#engine-key.field-input.mono', {
      type: 'password', autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off', inputmode: 'text',
      maxlength: '80', 'aria-describedby': 'engine-key-hint', placeholder: '64 hexadecimal characters',
    });
    part.keyLabel = h('label.field-label', { for: 'engine-key' }, 'Control key');
    part.connectBtn = h('button.btn.primary#engine-connect', { type: 'submit' }, 'Connect');
    part.keyHint = h('p.hint#engine-key-hint', [
      'On the Pi: ', h('code', 'sudo cat /var/lib/lumivar/lighting/control-key'), '. Unless you choose to remember it, the key stays in this tab only.']);
    part.remember = h('input#engine-remember', { type: 'checkbox' });
    part.rememberRow = h('label.check.remember-row', [part.remember, ' Remember on this device']);
    part.forget = h('button.btn.ghost.compact#engine-forget', { type: 'button' }, 'Forget');
    part.keptNote = h('p.hint.kept-note', [h('span', 'The control key is remembered on this device. '), part.forget]);
    part.forget.addEventListener('click', () => ec.LX.forgetKey());
    part.form = h('form.engine-form', { novalidate: true }, [h('div.field', [part.keyLabel, h('div.row.tight', [part.keyInput, part.connectBtn]), part.rememberRow, part.keyHint])]);
    part.form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      ec.LX.connect(part.keyInput.value, part.remember.checked);
    });
    return part;
  }

  // An owner session needs no key; the rehearsal engine has a known one.
  function renderKey(part, S) {
    const kept = !!L.lighting.rememberedKey();
    part.rememberRow.hidden = S.owner || S.rehearsal || kept;
    part.keptNote.hidden = S.owner || S.rehearsal || !kept;
    if (kept) part.remember.checked = false;
    if (S.owner) {
      part.keyInput.hidden = true;
      part.keyHint.hidden = true;
      L.dom.setText(part.keyLabel, 'Administrator session');
    } else {
      part.keyInput.hidden = false;
      part.keyHint.hidden = S.rehearsal;
      L.dom.setText(part.keyLabel, S.rehearsal ? 'Rehearsal key' : 'Control key');
    }
    part.connectBtn.disabled = S.conn === 'connecting' || (S.reboot && S.reboot.watching);
    L.dom.setText(part.connectBtn, S.snapshot ? 'Reconnect' : 'Connect');
  }

  function render(ec, part) {
    const S = ec.LX.state;
    part.stateBadge.className = 'state-badge conn-' + S.conn;
    L.dom.setText(part.stateBadge, ec.LX.ui.CONN_LABEL[S.conn] || S.conn);
    L.dom.setText(part.message, S.message.text);
    part.message.className = 'message ' + S.message.tone;
    L.dom.setText(part.title, L.engineMode === 'mac' ? 'Mac engine' : S.rehearsal ? 'Rehearsal engine' : 'Engine connection');
    renderKey(part, S);
    const rows = [];
    if (S.snapshot) {
      rows.push(['Device', S.snapshot.deviceId]);
      rows.push(['Revision', String(S.snapshot.revision)]);
      rows.push(['Fixtures', String(S.snapshot.patch.fixtures.length)]);
    }
    L.dom.replace(part.facts, rows.flatMap(([k, v]) => [L.dom.h('dt', k), L.dom.h('dd.mono', v)]));
  }

  function mount(ec) {
    const { h } = L.dom;
    const part = keyField(ec);
    part.message = h('p.message#engine-message', { role: 'status', 'aria-live': 'polite' });
    part.stateBadge = h('span.state-badge');
    part.facts = h('dl.facts');
    part.title = h('h2.card-title', 'Engine connection');
    part.el = h('section.card.engine-card', { 'aria-labelledby': 'engine-title' }, [
      h('div.card-head', [part.title, part.stateBadge]), part.form, part.keptNote, part.message, part.facts]);
    part.title.id = 'engine-title';
    part.render = () => render(ec, part);
    return part;
  }

  (L.engineUI = L.engineUI || {}).connection = { mount };
})(window);

// ---------- engine panel: Pi reboot ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});

  function mount(ec) {
    const { h } = L.dom;
    const LX = ec.LX;
    const btn = h('button.btn.danger#reboot-pi', { type: 'button' }, 'Reboot Pi');
    const host = h('div.action-host', [h('div.row', [btn])]);
    const message = h('p.message#reboot-message', { role: 'status', 'aria-live': 'polite' });
    btn.addEventListener('click', () => LX.ui.confirmInline(host,
      'Reboot the Pi now? Output stops and the desk disconnects until the Pi is back.', 'Reboot now', true, () => LX.reboot()));
    const el = h('section.card.pi-card', { 'aria-labelledby': 'pi-title' }, [
      h('div.card-head', [h('h2.card-title#pi-title', 'Pi')]),
      h('p.hint', 'A reboot takes about a minute. The show is kept; output must be armed again afterwards.'),
      host, message]);
    const render = () => {
      const S = LX.state;
      btn.disabled = !LX.connected() || (S.reboot && S.reboot.watching);
      L.dom.setText(message, S.reboot ? S.reboot.text : '');
      message.className = 'message ' + (S.reboot ? S.reboot.tone : '');
    };
    return { el, render };
  }

  (L.engineUI = L.engineUI || {}).pi = { mount };
})(window);
