// Console layout of the desk: the status strip (engine, playback, master, output)
// that stays in view, the workspace rail and the workspaces themselves.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  // Workspaces in rail order. `edit` workspaces sit in a fieldset that is disabled
  // whenever the desk is not connected, so no edit can start from a stale view.
  const WORKSPACES = [
    { id: 'desk-engine', label: 'Engine', hint: 'Connection, output, reboot' },
    { id: 'desk-patch', label: 'Patch', hint: 'Fixtures and addresses', edit: true },
    { id: 'desk-programmer', label: 'Programmer', hint: 'Select and set levels', edit: true },
    { id: 'desk-playback', label: 'Playback', hint: 'Cues, executors, effects', edit: true },
    { id: 'desk-studio', label: 'Studio', hint: 'Effects, chases, timelines', edit: true },
    { id: 'desk-mix', label: 'Mix', hint: 'Master, submasters, tempo', edit: true },
    { id: 'desk-frames', label: 'Frames', hint: 'Rendered DMX' },
    { id: 'desk-rig', label: 'Rig', hint: '3D preview' },
    { id: 'desk-library', label: 'Library', hint: 'Sample show, templates, files', edit: true },
    { id: 'desk-events', label: 'Events', hint: 'This browser’s history' },
    { id: 'desk-guide', label: 'Guide', hint: 'How the desk works' },
  ];

  let current = null;
  const mounted = {};

  const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'password', 'number', 'tel', 'date', 'time']);
  // Controls where Space is part of typing.
  function typesText(a) {
    if (!a || a === root.document.body) return false;
    if (a.isContentEditable || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT') return true;
    return a.tagName === 'INPUT' && TEXT_INPUTS.has(String(a.type).toLowerCase());
  }

  function mountEvents(el) {
    const { h } = L.dom;
    const list = h('ol.event-list', { 'aria-label': 'Browser events, newest first' });
    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Events')]),
      h('p.hint', 'What this browser tab saw, newest first. Kept for this tab and this engine only; no names, keys or show content are stored.'),
      list,
    ]);
    function render() {
      const items = L.events.entries().slice().reverse();
      L.dom.replace(list, items.length ? items.map((e) => h('li.event.' + e.level, [
        h('time.mono', { datetime: new Date(e.time).toISOString() }, L.format.formatClock(e.time)),
        h('span.event-cat', e.category), h('span.event-msg', e.message)])) : h('li.empty', 'Nothing yet.'));
    }
    L.events.onChange(render);
    render();
  }

  function mountGuide(el) {
    const { h } = L.dom;
    const kbd = (k) => h('kbd', k);
    L.dom.replace(el, [
      h('div.ws-head', [h('h2.ws-title', 'Guide')]),
      h('div.guide', [
        h('section', [h('h3.sub-title', 'Connecting'),
          h('p', ['Enter the engine’s control key in ', h('a', { href: '#desk-engine' }, 'Engine'), '. On the Pi it is in ', h('code', '/var/lib/lumivar/lighting/control-key'),
            '. The key stays in this tab unless you tick “Remember on this device”, which keeps it in this browser until you press Forget. Moving between Desk and Device keeps the connection.'])]),
        h('section', [h('h3.sub-title', 'Editing is safe'),
          h('p', 'Every change is written as a whole show with the revision this desk last read. When another desk saved first, the engine refuses the write and this desk stops with your change still visible. Reconnect to load what was saved, then make the change again. Nothing is ever sent twice on its own.'),
          h('p', 'Playback is different: GO, Fire, Back, Pause, executors and effect or chase switches are commands. Each press is kept and carried out in order; when another desk saved in between, the desk loads what was saved and carries the press out on it, and only a second refusal in a row stops it. Faders, the position pad and the grand master are live: the lights follow while you move, and the level is saved once when you let go.')]),
        h('section', [h('h3.sub-title', 'Output'),
          h('p', 'Nothing reaches the lights until you add a route for each Art-Net node and arm output. Blackout darkens every light source and keeps positions; Stop ends output. Both are always available in the strip at the top while output is armed.')]),
        h('section', [h('h3.sub-title', 'Studio'),
          h('p', 'Effects, chases and timelines are edited as drafts: nothing reaches the engine until you save, and a save writes the whole record or nothing. While a draft has unsaved changes, a save from another desk stops this one with your draft still shown; reconnect to load what was saved. Running is switched from the list, not from the draft.')]),
        h('section', [h('h3.sub-title', 'Cues'),
          h('p', 'Record takes every fixture whose levels you changed in the Programmer since the last record or Clear, and the selected fixtures. Clear forgets those changes without touching the lights. Recording under a name a cue already has asks whether to update that cue or record a new one. Edit in the cue stack changes name, number, fade and follow; Update merges the changed fixtures into the cue; Delete also takes the cue out of chases, executors, timelines and Pilot pages. Firing a cue while changes are not recorded asks first; GO once more fires anyway.')]),
        h('section', [h('h3.sub-title', 'Presets'),
          h('p', 'A preset in the Programmer sets its channels on every selected fixture that has them; the others are left as they are, and the desk says how many took it. Record one from the first selected fixture: a dimmer, colour or position preset keeps that fixture’s current levels on those channels. Recording under the name of a preset of the same kind replaces it after you confirm.')]),
        h('section', [h('h3.sub-title', 'Keyboard'),
          h('ul', [
            h('li', [kbd('Space'), ' GO: fires the next cue wherever the focus is, except in a text field. Every press counts: presses made while the desk is saving are carried out in order.']),
            h('li', [kbd('Alt'), ' + ', kbd('1'), '…', kbd('9'), ' switch workspaces; arrow keys move along the workspace rail.']),
            h('li', [kbd('Esc'), ' closes a confirmation or the fixture editor.']),
          ])]),
        h('section', [h('h3.sub-title', 'Patch'),
          h('p', 'A fixture definition file (.qxf, as fixture libraries publish them) can be imported under Add fixtures: choose its mode, and it joins the profile list for this page. Known channels (dimmer, colours, pan and tilt with their fine channels, strobe, wheels) take the names the engine understands; others keep a readable name. An address that another fixture uses is refused, with the next free one offered.'),
          h('p', 'New fixtures come from the built-in profiles and take the next free addresses in their universe. A profile marked “Check profile” has not been verified against the fixture: output refuses to arm a universe that contains one.')]),
      ]),
    ]);
  }

  function build() {
    const { h } = L.dom;
    const LX = L.lighting;
    const root0 = root.document.getElementById('desk-view');
    const rail = h('nav.desk-rail', { 'aria-label': 'Workspaces' });
    const tablist = h('div.rail-list', { role: 'tablist', 'aria-orientation': 'vertical' });
    rail.append(tablist);
    const area = h('div.desk-area');
    const banner = h('div.offline-banner', { role: 'status', hidden: true });
    const panels = L.deskPanels || {};
    panels['desk-engine'] = { mount: (el) => LX.ui.mountEngine(el) };
    panels['desk-events'] = { mount: mountEvents };
    panels['desk-guide'] = { mount: mountGuide };

    WORKSPACES.forEach((ws, i) => {
      const tab = h('button.rail-tab', { type: 'button', role: 'tab', id: 'tab-' + ws.id, 'aria-controls': ws.id, 'aria-selected': 'false', tabindex: '-1', title: ws.hint + (i < 9 ? ' (Alt+' + (i + 1) + ')' : '') }, [
        h('span.rail-label', ws.label), h('span.rail-hint', ws.hint)]);
      tab.addEventListener('click', () => show(ws.id, true));
      tablist.append(tab);
      const section = h('section.workspace', { id: ws.id, role: 'tabpanel', 'aria-labelledby': 'tab-' + ws.id, hidden: true, tabindex: '-1' });
      const inner = ws.edit ? h('fieldset.ws-fieldset', { disabled: true }) : h('div.ws-inner');
      if (ws.edit) inner.append(h('legend.sr-only', ws.label));
      section.append(inner);
      area.append(section);
      ws.section = section;
      ws.inner = inner;
      ws.tab = tab;
    });
    tablist.addEventListener('keydown', (ev) => {
      const i = WORKSPACES.findIndex((w) => w.tab === root.document.activeElement);
      if (i < 0) return;
      let j = null;
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowRight') j = (i + 1) % WORKSPACES.length;
      else if (ev.key === 'ArrowUp' || ev.key === 'ArrowLeft') j = (i - 1 + WORKSPACES.length) % WORKSPACES.length;
      else if (ev.key === 'Home') j = 0;
      else if (ev.key === 'End') j = WORKSPACES.length - 1;
      if (j == null) return;
      ev.preventDefault();
      show(WORKSPACES[j].id, true);
      WORKSPACES[j].tab.focus();
    });

    const strip = buildStrip();
    L.dom.replace(root0, [strip, h('div.desk-body', [rail, h('div.desk-main', [banner, area])])]);

    function panelFor(ws) {
      if (!mounted[ws.id]) {
        const p = panels[ws.id];
        const ctl = p ? p.mount(ws.inner) : null;
        if (!p) L.dom.append(ws.inner, h('p.empty', 'This workspace is not available in this version.'));
        mounted[ws.id] = ctl || {};
      }
      return mounted[ws.id];
    }

    function show(id, fromUser) {
      const ws = WORKSPACES.find((w) => w.id === id) || WORKSPACES[0];
      if (current === ws.id) return;
      if (current) {
        const prev = WORKSPACES.find((w) => w.id === current);
        prev.section.hidden = true;
        prev.tab.setAttribute('aria-selected', 'false');
        prev.tab.tabIndex = -1;
        if (mounted[prev.id] && mounted[prev.id].hide) mounted[prev.id].hide();
      }
      current = ws.id;
      ws.section.hidden = false;
      ws.tab.setAttribute('aria-selected', 'true');
      ws.tab.tabIndex = 0;
      const ctl = panelFor(ws);
      if (ctl.show) ctl.show();
      if (fromUser && root.location.hash !== '#' + ws.id) root.history.replaceState(null, '', '#' + ws.id);
      renderBanner();
    }

    function renderBanner() {
      const S = LX.state;
      const ws = WORKSPACES.find((w) => w.id === current);
      const conn = LX.connected();
      for (const w of WORKSPACES) if (w.edit) w.inner.disabled = !conn;
      const show0 = !conn && ws && ws.id !== 'desk-engine';
      banner.hidden = !show0;
      if (show0) {
        const text = S.conn === 'locked' ? 'Not connected. Editing is off until you connect.' : S.message.text;
        const link = h('a', { href: '#desk-engine' }, S.snapshot ? 'Reconnect in Engine' : 'Connect in Engine');
        const draft = S.draft ? h('strong.banner-draft', ' Your last change is still shown but was not saved.') : null;
        L.dom.replace(banner, [h('span.banner-text', text), draft, ' ', link]);
        banner.className = 'offline-banner conn-' + S.conn + (S.draft ? ' has-draft' : '');
      }
    }

    root.addEventListener('hashchange', () => {
      const id = root.location.hash.slice(1);
      if (WORKSPACES.some((w) => w.id === id)) show(id, false);
    });
    root.document.addEventListener('keydown', (ev) => {
      if (ev.altKey && !ev.ctrlKey && !ev.metaKey && /^[1-9]$/.test(ev.key)) {
        const ws = WORKSPACES[Number(ev.key) - 1];
        if (ws) { ev.preventDefault(); show(ws.id, true); ws.tab.focus(); }
      }
    });
    // Space is GO wherever the focus is (a button just clicked, a fader, a tile),
    // except where it types text; caught before the focused control sees it, so
    // it never also presses that control.
    root.addEventListener('keydown', (ev) => {
      if (ev.key !== ' ' || ev.altKey || ev.ctrlKey || ev.metaKey || typesText(root.document.activeElement)) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (!ev.repeat && LX.connected()) L.desk.go();
    }, true);
    // The keyup of Space would press a focused button: swallowed as well.
    root.addEventListener('keyup', (ev) => {
      if (ev.key === ' ' && !typesText(root.document.activeElement)) { ev.preventDefault(); ev.stopPropagation(); }
    }, true);
    LX.on((what) => { if (what !== 'fade') renderBanner(); });

    const start = root.location.hash.slice(1);
    show(WORKSPACES.some((w) => w.id === start) ? start : 'desk-engine', false);
    return { show };
  }

  // The strip: engine state and last message, next cue with GO, grand master,
  // and the output state with Blackout and Stop always at hand.
  function buildStrip() {
    const { h } = L.dom;
    const LX = L.lighting;
    const S = LX.state;
    const connDot = h('span.dot', { 'aria-hidden': 'true' });
    const connText = h('span.strip-conn-text');
    const msg = h('span.strip-msg#desk-message', { role: 'status', 'aria-live': 'polite' });
    const go = h('button.btn.go-btn.strip-go#strip-go', { type: 'button', title: 'GO: fire the next cue (Space)' }, 'GO');
    const next = h('span.strip-next');
    const fadeFill = h('span.fade-fill');
    const gm = h('span.strip-gm.mono', { title: 'Grand master' });
    const outBadge = h('span.output-badge#strip-output', { role: 'status' });
    const blackout = h('button.btn.blackout-btn#strip-blackout', { type: 'button' }, 'Blackout');
    const stop = h('button.btn.danger#strip-stop', { type: 'button' }, 'Stop');
    go.addEventListener('click', () => L.desk.go());
    blackout.addEventListener('click', () => LX.outputCommand('blackout'));
    stop.addEventListener('click', () => LX.outputCommand('stop'));
    const outputBox = h('div.strip-output', [gm, outBadge, blackout, stop]);
    // Questions about a press (unrecorded changes before a cue fires) appear here.
    const ask = h('div.strip-ask#strip-ask');
    const strip = h('div.desk-strip', { role: 'region', 'aria-label': 'Desk status' }, [
      h('div.strip-engine', [h('span.strip-conn', [connDot, connText]), msg]),
      h('div.strip-playback', [go, h('div.strip-next-wrap', [next, h('span.fade-track.mini', fadeFill)])]),
      outputBox,
      ask,
    ]);
    function render() {
      const conn = S.conn;
      strip.dataset.conn = conn;
      L.dom.setText(connText, LX.ui.CONN_LABEL[conn] + (S.snapshot && conn === 'connected' ? ' · rev ' + S.snapshot.revision : ''));
      L.dom.setText(msg, S.message.text);
      msg.className = 'strip-msg ' + S.message.tone + (S.busy ? ' busy' : '');
      const p = LX.viewPatch();
      const n = p ? L.desk.nextCue(p) : null;
      L.dom.setText(next, n ? (typeof n.cueNumber === 'number' ? n.cueNumber + ' · ' : '') + n.name : p ? 'End of stack' : '—');
      go.disabled = !LX.connected() || !n;
      const master = p && typeof p.master === 'number' ? p.master : p ? 1 : null;
      L.dom.setText(gm, master == null ? 'GM —' : 'GM ' + Math.round(master * 100) + '%');
      gm.classList.toggle('low', master != null && master < 1);
      const lab = LX.ui.outputLabel(S.output);
      outBadge.className = 'output-badge out-' + lab.cls;
      L.dom.setText(outBadge, lab.text);
      strip.dataset.output = lab.cls;
      const o = S.output;
      // The loopback simulation drives no lights: no output controls there.
      outBadge.hidden = blackout.hidden = stop.hidden = L.engineMode === 'simulation';
      blackout.disabled = !S.deviceId || (o && (!o.armed || o.blackout));
      stop.disabled = !S.deviceId || (o && !o.armed);
      const st = root.document.getElementById('conn-indicator');
      if (st) {
        st.className = 'conn-indicator conn-' + conn;
        L.dom.setText(st.querySelector('.conn-label'), LX.ui.CONN_LABEL[conn]);
      }
    }
    function renderFade() {
      const p = LX.viewPatch();
      const cue = p && p.cueFire ? M().findById(p.cues, p.cueFire.cueID) : null;
      const total = cue && cue.fadeMs ? cue.fadeMs : 0;
      const rem = LX.fadeRemaining();
      fadeFill.style.width = (total && rem ? Math.max(0, Math.min(100, 100 - (rem / total) * 100)) : 100).toFixed(1) + '%';
    }
    LX.on((what) => { if (what === 'fade') renderFade(); else render(); });
    root.setInterval(renderFade, 200);
    render();
    // Panels that stay in view below the strip (the programmer's fixture tiles)
    // need to know where it ends.
    // The strip itself sits right under the page header while that one sticks.
    const place = () => {
      const header = root.document.querySelector('.shell-header');
      const top = header && root.getComputedStyle(header).position === 'sticky' ? header.offsetHeight : 0;
      strip.style.top = top + 'px';
      root.document.documentElement.style.setProperty('--desk-sticky-top', Math.round(top + strip.offsetHeight) + 'px');
    };
    if (root.ResizeObserver) {
      const ro = new root.ResizeObserver(place);
      ro.observe(strip);
      root.requestAnimationFrame(() => { const header = root.document.querySelector('.shell-header'); if (header) ro.observe(header); });
    }
    root.addEventListener('resize', place);
    return strip;
  }

  L.console = { WORKSPACES, build };
})(window);
