// The attribute panels of the programmer: intensity, colour, position and
// per-channel faders. Loaded after desk-programmer.js.

// ---------- Programmer panels: intensity and colour ----------
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const P = L.programmer;
  const NO_INTENSITY = 'None of the selected fixtures has an intensity channel.';
  const percent = (v) => Math.round((v / 255) * 100) + '%';

  function quickButton(pc, label, v) {
    const b = L.dom.h('button.btn.compact', { type: 'button' }, label);
    b.addEventListener('click', async () => {
      const target = pc.ids();
      if (await pc.LX.changeLighting((p) => { if (!P.setIntensity(p, target, v)) throw new Error(NO_INTENSITY); })) P.noteChanged(target);
    });
    return b;
  }

  // The fader follows the first selected fixture with an intensity, unless it is in use.
  function showLevel(fader, readout, selFix) {
    if (root.document.activeElement === fader) return;
    const withI = selFix.find((f) => M().intensityIndex(f) >= 0);
    const v = withI ? withI.values[M().intensityIndex(withI)] : 0;
    fader.value = String(v);
    L.dom.setText(readout, percent(v));
  }

  function mountIntensity(pc) {
    const { h } = L.dom;
    const fader = h('input#prog-intensity.fader-h', { type: 'range', min: '0', max: '255', step: '1', value: '0', 'aria-label': 'Intensity of the selection' });
    const readout = h('output.level-readout', { for: 'prog-intensity' }, '0%');
    fader.addEventListener('input', () => {
      const v = Number(fader.value);
      L.dom.setText(readout, percent(v));
      const values = P.intensityValues(pc.LX.viewPatch(), pc.ids(), v);
      if (values.length && pc.LX.gestureMove(values)) P.noteChanged(values.map((x) => x.fixtureID));
      else if (!values.length) pc.LX.say(NO_INTENSITY, 'error');
    });
    L.desk.bindGestureEnd(fader);
    const flashBtn = h('button.btn.flash-btn', { type: 'button', 'data-live-control': true, title: 'Hold to flash the selection to full' }, 'Flash');
    if (L.desk && L.desk.bindFlash) L.desk.bindFlash(flashBtn, pc.ids);
    const el = h('div.prog-block', [h('h3.sub-title', 'Intensity'), h('div.level-row', [fader, readout]),
      h('div.row', [quickButton(pc, 'Full', 255), quickButton(pc, '50%', 128), quickButton(pc, 'Out', 0), flashBtn])]);
    return { el, render: (selFix) => showLevel(fader, readout, selFix) };
  }

  function mountColour(pc) {
    const { h } = L.dom;
    const swatches = h('div.swatches', { role: 'group', 'aria-label': 'Colour swatches' }, P.SWATCHES.map((s) => {
      const chip = h('span.swatch-chip', { 'aria-hidden': 'true' });
      const c = s.white && !s.rgb.some(Boolean) ? [255, 250, 235] : s.rgb;
      chip.style.background = 'rgb(' + c.join(', ') + ')';
      const b = h('button.swatch', { type: 'button', title: s.name }, [chip, h('span.swatch-name', s.name)]);
      b.addEventListener('click', async () => {
        const target = pc.ids();
        if (await pc.LX.changeLighting((p) => { if (!P.deskSetColor(p, target, s)) throw new Error('None of the selected fixtures has red, green and blue channels.'); })) P.noteChanged(target);
      });
      return b;
    }));
    return { el: h('div.prog-block', [h('h3.sub-title', 'Colour'), swatches]) };
  }

  const UI = (L.programmerUI = L.programmerUI || {});
  UI.intensity = { mount: mountIntensity };
  UI.colour = { mount: mountColour };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panel: position pad ----------
// Pan and tilt of the selected heads: pointer drag or arrow keys (Shift for bigger
// steps). Shown only while a head that can pan and tilt is selected.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;
  const clamp01 = (v) => Math.min(1, Math.max(0, v));

  function sendPosition(pc, pos) {
    const values = L.programmer.positionValues(pc.LX.viewPatch(), pc.ids(), pos);
    if (values.length && pc.LX.gestureMove(values)) L.programmer.noteChanged(values.map((x) => x.fixtureID));
    else if (!values.length) pc.LX.say('None of the selected fixtures can pan and tilt.', 'error');
  }

  function draw(part) {
    part.dot.style.left = (part.pos.pan * 100).toFixed(2) + '%';
    part.dot.style.top = ((1 - part.pos.tilt) * 100).toFixed(2) + '%';
    L.dom.setText(part.out, 'Pan ' + Math.round(part.pos.pan * 100) + '% · Tilt ' + Math.round(part.pos.tilt * 100) + '%');
  }
  function moveTo(pc, part, pos) {
    part.pos = pos;
    draw(part);
    sendPosition(pc, pos);
  }

  function bindPointer(pc, part) {
    const pad = part.pad;
    const fromEvent = (ev) => {
      const r = pad.getBoundingClientRect();
      moveTo(pc, part, { pan: clamp01((ev.clientX - r.left) / r.width), tilt: clamp01(1 - (ev.clientY - r.top) / r.height) });
    };
    pad.addEventListener('pointerdown', (ev) => { if (pad.closest('fieldset:disabled')) return; pad.setPointerCapture(ev.pointerId); pad.focus(); fromEvent(ev); });
    pad.addEventListener('pointermove', (ev) => { if (pad.hasPointerCapture(ev.pointerId)) fromEvent(ev); });
    const end = () => pc.LX.gestureEnd();
    pad.addEventListener('pointerup', end);
    pad.addEventListener('pointercancel', end);
    pad.addEventListener('blur', end);
  }
  function bindKeys(pc, part) {
    part.pad.addEventListener('keydown', (ev) => {
      if (part.pad.closest('fieldset:disabled')) return;
      const step = ev.shiftKey ? 0.05 : 1 / 255;
      const d = { ArrowLeft: ['pan', -step], ArrowRight: ['pan', step], ArrowUp: ['tilt', step], ArrowDown: ['tilt', -step] }[ev.key];
      if (!d) return;
      ev.preventDefault();
      moveTo(pc, part, Object.assign({}, part.pos, { [d[0]]: clamp01(part.pos[d[0]] + d[1]) }));
    });
    // Arrow steps are one gesture until the keys are let go.
    part.pad.addEventListener('keyup', (ev) => { if (/^Arrow/.test(ev.key)) pc.LX.gestureEnd(); });
  }

  // The pad shows the first selected head, unless it is in use.
  function render(part, selFix) {
    const head = selFix.find((f) => M().hasPanTilt(f));
    part.el.hidden = !head;
    if (!head || root.document.activeElement === part.pad) return;
    part.pos = { pan: M().axisTravel(head, 'pan'), tilt: M().axisTravel(head, 'tilt') };
    draw(part);
  }

  function mount(pc) {
    const { h } = L.dom;
    const dot = h('span.pad-dot', { 'aria-hidden': 'true' });
    const pad = h('div.xy-pad', { tabindex: '0', role: 'application', 'aria-label': 'Pan and tilt of the selected heads. Arrow keys move, Shift moves faster.', 'data-live-control': true }, [
      h('span.pad-axis.pad-x', { 'aria-hidden': 'true' }, 'Pan'), h('span.pad-axis.pad-y', { 'aria-hidden': 'true' }, 'Tilt'), dot]);
    const out = h('output.level-readout');
    const part = { dot, pad, out, pos: { pan: 0.5, tilt: 0.5 } };
    part.el = h('div.prog-block', [h('h3.sub-title', 'Position'), h('div.pad-wrap', [pad, out])]);
    bindPointer(pc, part);
    bindKeys(pc, part);
    part.render = (selFix) => render(part, selFix);
    return part;
  }

  (L.programmerUI = L.programmerUI || {}).position = { mount };
})(typeof window !== 'undefined' ? window : globalThis);

// ---------- Programmer panel: channel faders ----------
// One fader per channel identity of the selection, set on every selected fixture
// that has it; it shows the level of the first one.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});
  const M = () => L.models;

  function fader(pc, fixtures, target, ch, name) {
    const { h } = L.dom;
    const first = fixtures.find((f) => M().hasChannel(f, ch));
    const v = first.values[M().channelIndex(first, ch)];
    const input = h('input.fader-h', { type: 'range', min: '0', max: '255', step: '1', value: String(v), 'aria-label': name, dataset: { channel: ch } });
    const out = h('output.level-readout.mono', String(v));
    // Emitters, intensity and position are live gestures; other channels (strobe,
    // wheels, macros) are written as edits, the latest value once the desk is free.
    const live = L.programmer.liveChannel(ch);
    input.addEventListener('input', () => {
      const value = Number(input.value);
      L.dom.setText(out, String(value));
      const values = L.programmer.channelValues(pc.LX.viewPatch(), target, ch, value);
      if (live) pc.LX.gestureMove(values);
      else pc.LX.queueEdit('ch:' + ch, (p) => { L.programmer.setChannel(p, target, ch, value); });
      L.programmer.noteChanged(values.map((x) => x.fixtureID));
    });
    if (live) L.desk.bindGestureEnd(input);
    return h('div.channel-row', [h('span.channel-name', name), input, out]);
  }

  // Nothing is rebuilt under a fader in use.
  function render(pc, box, patch, target) {
    const fixtures = patch.fixtures.filter((f) => target.some((id) => M().sameId(id, f.id)));
    const order = [];
    const names = {};
    for (const f of fixtures) for (const ch of f.profile.channels) if (!order.includes(ch.id)) { order.push(ch.id); names[ch.id] = ch.name || ch.id; }
    const focused = root.document.activeElement;
    if (box.contains(focused) && focused.dataset.channel) return;
    L.dom.replace(box, order.length ? order.map((ch) => fader(pc, fixtures, target, ch, names[ch])) : L.dom.h('p.empty', 'Select fixtures to see their channels.'));
  }

  function mount(pc) {
    const { h } = L.dom;
    const box = h('div.channel-faders');
    return { el: h('div.prog-block', [h('h3.sub-title', 'Channels'), box]), render: (patch, target) => render(pc, box, patch, target) };
  }

  (L.programmerUI = L.programmerUI || {}).channels = { mount };
})(typeof window !== 'undefined' ? window : globalThis);
