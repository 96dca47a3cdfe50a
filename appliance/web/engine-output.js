// Loaded after lighting.js.

// ---------- engine panel: output state, commands and routes ----------
// Routes are a local draft until saved, and editable only while output is off.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const ROUTE_LABEL = { id: 'Route name', universe: 'Universe', destination: 'Node IPv4 address', portAddress: 'Art-Net port address' };

  // Arm and resume send light to the real fixtures: both ask first.
  function commandRow(ec) {
    const { h } = L.dom;
    const LX = ec.LX;
    const b = {
      arm: h('button.btn.arm#output-arm', { type: 'button' }, 'Arm'),
      resume: h('button.btn#output-resume', { type: 'button' }, 'Resume'),
      blackout: h('button.btn.blackout-btn#output-blackout', { type: 'button' }, 'Blackout'),
      stop: h('button.btn.danger#output-stop', { type: 'button' }, 'Stop output'),
    };
    b.host = h('div.action-host', [h('div.row.output-actions', [b.arm, b.resume, b.blackout, b.stop])]);
    b.arm.addEventListener('click', () => LX.ui.confirmInline(b.host,
      'Send the current look to the real lights? Be present for fixtures that can move.', 'Arm output', true, () => LX.outputCommand('arm')));
    b.resume.addEventListener('click', () => LX.ui.confirmInline(b.host,
      'Resume the current look on the real lights?', 'Resume', true, () => LX.outputCommand('resume')));
    b.blackout.addEventListener('click', () => LX.outputCommand('blackout'));
    b.stop.addEventListener('click', () => LX.outputCommand('stop'));
    return b;
  }

  function routeRow(part, r, i, locked) {
    const { h } = L.dom;
    const cell = (key, type, attrs) => {
      const input = h('input.field-input.compact' + (type === 'number' ? '.mono' : ''), Object.assign({ type, value: r[key], disabled: locked,
        'aria-label': ROUTE_LABEL[key] + ' of route ' + (i + 1) }, attrs || {}));
      input.addEventListener('change', () => {
        const v = type === 'number' ? Number(input.value) : input.value;
        part.editRoutes((list) => { list[i][key] = v; });
      });
      return h('td', input);
    };
    const remove = h('button.btn.ghost.icon-btn', { type: 'button', disabled: locked, 'aria-label': 'Remove route ' + r.id, title: 'Remove route' }, '×');
    remove.addEventListener('click', () => part.editRoutes((list) => { list.splice(i, 1); }));
    return h('tr', [cell('id', 'text', { maxlength: '64' }), cell('universe', 'number', { min: '1', max: '63999', step: '1' }),
      cell('destination', 'text', { inputmode: 'decimal', placeholder: '192.168.1.40', spellcheck: 'false' }),
      cell('portAddress', 'number', { min: '0', max: '32767', step: '1' }), h('td', remove)]);
  }

  // The next route continues after the last one: a free id, the next universe and port.
  function appendRoute(r) {
    const used = new Set(r.map((x) => x.id));
    let n = r.length + 1;
    while (used.has('node-' + n)) n++;
    const last = r[r.length - 1];
    r.push({ id: 'node-' + n, universe: last ? last.universe + 1 : 1, destination: last ? last.destination : '', portAddress: last ? last.portAddress + 1 : 0 });
  }

  function routesBlock(ec, part) {
    const { h } = L.dom;
    const S = ec.LX.state;
    part.body = h('tbody');
    part.table = h('table.table.routes-table', [
      h('caption.sr-only', 'Output routes'),
      h('thead', h('tr', [h('th', { scope: 'col' }, 'Route'), h('th', { scope: 'col' }, 'Universe'),
        h('th', { scope: 'col' }, 'Node address'), h('th', { scope: 'col' }, 'Port address'), h('th', { scope: 'col' }, h('span.sr-only', 'Remove'))])),
      part.body]);
    part.add = h('button.btn#route-add', { type: 'button' }, 'Add route');
    part.save = h('button.btn.primary#routes-save', { type: 'button' }, 'Save routes');
    part.discard = h('button.btn.ghost#routes-discard', { type: 'button' }, 'Discard changes');
    part.note = h('p.hint');
    part.empty = h('p.empty', 'No routes yet. Add one route per Art-Net node and port; output needs at least one.');
    part.add.addEventListener('click', () => part.editRoutes((r) => {
      appendRoute(r);
      root.requestAnimationFrame(() => { const inputs = part.body.querySelectorAll('tr:last-child input'); if (inputs[2]) inputs[2].focus(); });
    }));
    part.discard.addEventListener('click', () => { part.draft = null; ec.render(); });
    part.save.addEventListener('click', async () => {
      const routes = part.routes().map((r) => ({ id: r.id, universe: Number(r.universe), destination: String(r.destination).trim(), portAddress: Number(r.portAddress) }));
      if (await ec.LX.outputCommand('routes', { routes })) part.draft = null;
      ec.render();
    });
    part.routes = () => part.draft || (S.output ? S.output.routes : []);
    part.editRoutes = (fn) => {
      if (!part.draft) part.draft = JSON.parse(JSON.stringify(S.output ? S.output.routes : []));
      fn(part.draft);
      ec.render();
    };
  }

  // A route found elsewhere (the node scan) joins the local draft; only while
  // output is off, like every other route edit. Returns why not, or ''.
  function routeDraft(ec, part) {
    const S = ec.LX.state;
    return {
      routes: () => part.routes().slice(),
      editable: () => !!(S.output && !S.output.armed && ec.LX.connected()),
      add(route) {
        if (!S.output) return 'The output state is not known yet. Connect to the engine first.';
        if (S.output.armed) return 'Stop output to change routes.';
        if (!ec.LX.connected()) return 'Connect to the engine before changing routes.';
        const key = (r) => String(r.destination).trim() + '/' + Number(r.portAddress);
        if (part.routes().some((r) => key(r) === key(route))) return 'A route to ' + key(route) + ' is already in the list.';
        part.editRoutes((list) => { list.push(route); });
        return '';
      },
    };
  }

  function renderCommands(ec, part, o) {
    const S = ec.LX.state;
    const b = part.commands;
    const lab = ec.LX.ui.outputLabel(o);
    part.badge.className = 'output-badge out-' + lab.cls;
    L.dom.setText(part.badge, lab.text);
    part.inhibited.hidden = !(o && o.inhibited);
    L.dom.setText(part.inhibited, o && o.inhibited ? o.inhibited : '');
    const haveEngine = !!S.deviceId;
    const live = ec.LX.connected();
    b.arm.disabled = !live || !o || o.armed || S.outputBusy;
    b.resume.disabled = !live || !o || !o.armed || !o.blackout || S.outputBusy;
    b.blackout.disabled = !haveEngine || (o && (!o.armed || o.blackout));
    b.stop.disabled = !haveEngine || (o && !o.armed);
    L.dom.setText(part.message, S.outputMessage.text);
    part.message.className = 'message ' + S.outputMessage.tone;
  }
  function renderRoutes(ec, part, o) {
    const locked = !o || o.armed || !ec.LX.connected();
    const routes = part.routes();
    L.dom.replace(part.body, routes.map((r, i) => routeRow(part, r, i, locked)));
    part.table.hidden = routes.length === 0;
    part.empty.hidden = routes.length !== 0;
    part.add.disabled = locked;
    part.save.disabled = locked || !part.draft;
    part.discard.hidden = !part.draft;
    L.dom.setText(part.note, o && o.armed ? 'Stop output to change routes.' : part.draft ? 'Unsaved route changes.' : '');
    part.note.className = 'hint' + (part.draft ? ' warn' : '');
  }

  function mount(ec) {
    const { h } = L.dom;
    const part = { draft: null, commands: commandRow(ec) };
    part.badge = h('span.output-badge', { role: 'status' });
    part.inhibited = h('p.message.warn#output-inhibited', { hidden: true, role: 'status' });
    part.message = h('p.message#output-message', { role: 'status', 'aria-live': 'polite' });
    routesBlock(ec, part);
    part.el = h('section.card.output-card#output-panel', { 'aria-labelledby': 'output-title' }, [
      h('div.card-head', [h('h2.card-title#output-title', 'Output'), part.badge]),
      h('p.hint', 'Arm sends the desk to the Art-Net nodes below. Blackout keeps positions and darkens every light source; Stop ends output.'),
      part.inhibited, part.commands.host, part.message,
      h('h3.sub-title', 'Routes'), part.note, part.empty, part.table,
      h('div.row', [part.add, part.save, part.discard]),
    ]);
    part.routeDraft = routeDraft(ec, part);
    L.leaving.watch(() => !!part.draft);
    part.editingRoutes = () => part.body.contains(root.document.activeElement);
    part.render = () => {
      part.el.hidden = L.engineMode === 'simulation';
      renderCommands(ec, part, ec.LX.state.output);
      renderRoutes(ec, part, ec.LX.state.output);
    };
    return part;
  }

  (L.engineUI = L.engineUI || {}).output = { mount };
})(window);
