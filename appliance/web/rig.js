// Three-dimensional rig preview, drawn on a 2D canvas with its own small
// perspective camera. The desk posts the room, the fixtures and the latest
// frames; this frame has no network access of its own.
(function (root) {
  'use strict';
  const doc = root.document;
  const canvas = doc.getElementById('rig-canvas');
  const ctx = canvas.getContext('2d');
  const emptyNote = doc.getElementById('rig-empty');

  let scene = null; // { room, fixtures, frames }
  const cam = { yaw: 0.35, pitch: 0.34, dist: 18, target: [0, 1.6, 0] };
  let labels = true;
  let dirty = true;

  const VIEWS = {
    front: { yaw: 0, pitch: 0.12, dist: 18 },
    side: { yaw: Math.PI / 2, pitch: 0.12, dist: 18 },
    top: { yaw: 0, pitch: 1.5, dist: 20 },
    orbit: { yaw: 0.35, pitch: 0.34, dist: 18 },
  };

  root.addEventListener('message', (ev) => {
    if (ev.origin !== root.location.origin || ev.source !== root.parent) return;
    const d = ev.data;
    if (!d || d.type !== 'lumivar.rig' || !Array.isArray(d.fixtures) || !d.room) return;
    const first = !scene;
    scene = d;
    if (first) fitCamera();
    emptyNote.hidden = d.fixtures.length > 0;
    if (!d.fixtures.length) emptyNote.textContent = 'No fixtures patched.';
    dirty = true;
  });

  function fitCamera() {
    const r = scene.room;
    cam.dist = Math.max(9, Math.max(r.width, r.depth) * 1.1);
    // Aim a little upstage of the middle: the stage is what people look at.
    cam.target = [0, Math.min(2, r.height / 3), -r.depth * 0.12];
  }

  // ---------- maths ----------
  const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
  const add = (a, b) => [a[0] + b[0], a[1] + b[1], a[2] + b[2]];
  const mul = (a, s) => [a[0] * s, a[1] * s, a[2] * s];
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const norm = (a) => { const l = Math.hypot(a[0], a[1], a[2]) || 1; return [a[0] / l, a[1] / l, a[2] / l]; };

  let view = null;
  function setupView(w, h) {
    const eye = add(cam.target, [
      cam.dist * Math.cos(cam.pitch) * Math.sin(cam.yaw),
      cam.dist * Math.sin(cam.pitch),
      cam.dist * Math.cos(cam.pitch) * Math.cos(cam.yaw),
    ]);
    const fwd = norm(sub(cam.target, eye));
    let right = cross(fwd, [0, 1, 0]);
    if (Math.hypot(right[0], right[1], right[2]) < 1e-6) right = [1, 0, 0];
    right = norm(right);
    const up = cross(right, fwd);
    const f = (h / 2) / Math.tan((50 * Math.PI) / 360);
    view = { eye, fwd, right, up, f, cx: w / 2, cy: h / 2 };
  }
  // Screen position and depth; null behind the camera.
  function project(p) {
    const d = sub(p, view.eye);
    const z = dot(d, view.fwd);
    if (z < 0.1) return null;
    return { x: view.cx + (dot(d, view.right) * view.f) / z, y: view.cy - (dot(d, view.up) * view.f) / z, z };
  }

  // ---------- fixtures ----------
  function levels(f) {
    const slots = (scene.frames && scene.frames[f.universe]) || null;
    const v = (id) => {
      const i = f.channels.indexOf(id);
      if (i < 0 || !slots) return null;
      const s = f.address + i;
      return s >= 1 && s <= 512 ? slots[s - 1] : null;
    };
    const fine = (axis) => {
      const c = v(axis);
      if (c == null) return null;
      const fn = v(axis + 'Fine');
      return fn == null ? c / 255 : (c * 256 + fn) / 65535;
    };
    const dim = v('dimmer') != null ? v('dimmer') : v('intensity');
    let r = v('red'); let g = v('green'); let b = v('blue');
    const w = v('white') || 0;
    let level;
    if (r == null || g == null || b == null) {
      // Single-colour fixtures: warm white.
      r = 255; g = 226; b = 180;
      level = dim != null ? dim / 255 : 0;
    } else {
      r = Math.min(255, r + w); g = Math.min(255, g + w); b = Math.min(255, b + w);
      const peak = Math.max(r, g, b);
      level = (dim != null ? dim / 255 : 1) * (peak / 255);
      if (peak > 0) { r = (r / peak) * 255; g = (g / peak) * 255; b = (b / peak) * 255; }
    }
    let pan = fine('pan');
    const tilt = fine('tilt');
    if (pan != null && f.panFlip) pan = 1 - pan;
    return { rgb: [r, g, b], level: Math.max(0, Math.min(1, level)), pan, tilt };
  }

  function beamFor(f, lv) {
    const p = f.place;
    const pos = [p.x, p.y, p.z];
    const heading = (p.heading * Math.PI) / 180;
    let tiltAngle;
    let panAngle = 0;
    let half;
    if (lv.pan != null && lv.tilt != null) {
      panAngle = (lv.pan - 0.5) * 3 * Math.PI; // 540° of pan
      tiltAngle = (lv.tilt - 0.5) * 1.5 * Math.PI; // 270° of tilt
      half = 0.09;
    } else if (f.channels.length === 1) {
      tiltAngle = 0;
      half = 0.55;
    } else if (p.y < 1.2) {
      tiltAngle = Math.PI * 0.62; // floor units point up and out
      half = 0.35;
    } else {
      tiltAngle = 0.62;
      half = 0.3;
    }
    const a = heading + panAngle;
    const forward = [Math.sin(a), 0, Math.cos(a)];
    const dir = norm(add(mul([0, -1, 0], Math.cos(tiltAngle)), mul(forward, Math.sin(tiltAngle))));
    let length = 9;
    if (dir[1] < -0.05) length = Math.min(40, p.y / -dir[1]);
    return { pos, dir, length, half, hitsFloor: dir[1] < -0.05 };
  }

  // Convex hull of 2D points (monotone chain).
  function hull(points) {
    const pts = points.slice().sort((a, b) => a.x - b.x || a.y - b.y);
    const c = (o, a, b) => (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
    const lower = [];
    for (const p of pts) { while (lower.length >= 2 && c(lower[lower.length - 2], lower[lower.length - 1], p) <= 0) lower.pop(); lower.push(p); }
    const upper = [];
    for (let i = pts.length - 1; i >= 0; i--) { const p = pts[i]; while (upper.length >= 2 && c(upper[upper.length - 2], upper[upper.length - 1], p) <= 0) upper.pop(); upper.push(p); }
    upper.pop(); lower.pop();
    return lower.concat(upper);
  }

  function circle(center, axis, radius, n) {
    let u = cross(axis, [0, 1, 0]);
    if (Math.hypot(u[0], u[1], u[2]) < 1e-3) u = [1, 0, 0];
    u = norm(u);
    const v = norm(cross(axis, u));
    const out = [];
    for (let i = 0; i < n; i++) {
      const t = (i / n) * Math.PI * 2;
      out.push(add(center, add(mul(u, Math.cos(t) * radius), mul(v, Math.sin(t) * radius))));
    }
    return out;
  }

  // ---------- drawing ----------
  function draw() {
    const dpr = root.devicePixelRatio || 1;
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const bg = ctx.createLinearGradient(0, 0, 0, h);
    bg.addColorStop(0, '#0b0d12');
    bg.addColorStop(1, '#050608');
    ctx.fillStyle = bg;
    ctx.fillRect(0, 0, w, h);
    if (!scene) return;
    setupView(w, h);
    const room = scene.room;
    const hw = room.width / 2;
    const hd = room.depth / 2;

    // Floor, stage deck (upstage half) and grid.
    const poly = (pts, fill, stroke) => {
      const pr = pts.map(project);
      if (pr.some((p) => !p)) return;
      ctx.beginPath();
      pr.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
      ctx.closePath();
      if (fill) { ctx.fillStyle = fill; ctx.fill(); }
      if (stroke) { ctx.strokeStyle = stroke; ctx.stroke(); }
    };
    poly([[-hw, 0, -hd], [hw, 0, -hd], [hw, 0, hd], [-hw, 0, hd]], '#101319', null);
    poly([[-hw, 0.01, -hd], [hw, 0.01, -hd], [hw, 0.01, 0], [-hw, 0.01, 0]], '#171b23', null);
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(120, 135, 160, 0.10)';
    const line = (a, b) => { const p = project(a); const q = project(b); if (!p || !q) return; ctx.beginPath(); ctx.moveTo(p.x, p.y); ctx.lineTo(q.x, q.y); ctx.stroke(); };
    for (let x = Math.ceil(-hw); x <= hw; x++) line([x, 0, -hd], [x, 0, hd]);
    for (let z = Math.ceil(-hd); z <= hd; z++) line([-hw, 0, z], [hw, 0, z]);
    ctx.strokeStyle = 'rgba(255, 176, 32, 0.35)';
    line([-hw, 0.02, 0], [hw, 0.02, 0]);
    ctx.strokeStyle = 'rgba(120, 135, 160, 0.22)';
    line([-hw, 0, -hd], [-hw, room.height, -hd]);
    line([hw, 0, -hd], [hw, room.height, -hd]);

    // Pipes: fixtures hung at the same height and depth share one.
    const pipes = new Map();
    for (const f of scene.fixtures) {
      if (!f.place || f.place.y < 2) continue;
      const k = f.place.y.toFixed(1) + '/' + f.place.z.toFixed(1);
      const e = pipes.get(k) || { y: f.place.y + 0.18, z: f.place.z, min: f.place.x, max: f.place.x, n: 0 };
      e.min = Math.min(e.min, f.place.x); e.max = Math.max(e.max, f.place.x); e.n++;
      pipes.set(k, e);
    }
    ctx.strokeStyle = 'rgba(170, 180, 196, 0.55)';
    ctx.lineWidth = 2;
    for (const p of pipes.values()) line([p.min - 0.6, p.y, p.z], [p.max + 0.6, p.y, p.z]);
    ctx.lineWidth = 1;

    // Light: pools on the floor, then beams, added together.
    const items = scene.fixtures.filter((f) => f.place).map((f) => {
      const lv = levels(f);
      return { f, lv, beam: beamFor(f, lv), p: project([f.place.x, f.place.y, f.place.z]) };
    });
    ctx.globalCompositeOperation = 'lighter';
    for (const it of items) {
      const { lv, beam } = it;
      if (lv.level < 0.01) continue;
      const col = lv.rgb.map((c) => Math.round(c));
      const end = add(beam.pos, mul(beam.dir, beam.length));
      const radius = Math.tan(beam.half) * beam.length;
      if (beam.hitsFloor) {
        const pr = project(end);
        const ring = circle([end[0], 0.02, end[2]], [0, 1, 0], radius / Math.max(0.35, -beam.dir[1]), 28).map(project);
        if (pr && ring.every(Boolean)) {
          const rad = Math.max(4, Math.max(...ring.map((q) => Math.hypot(q.x - pr.x, q.y - pr.y))));
          const g = ctx.createRadialGradient(pr.x, pr.y, 0, pr.x, pr.y, rad);
          g.addColorStop(0, 'rgba(' + col.join(',') + ',' + (0.55 * lv.level).toFixed(3) + ')');
          g.addColorStop(1, 'rgba(' + col.join(',') + ',0)');
          ctx.fillStyle = g;
          ctx.beginPath();
          ring.forEach((q, i) => (i ? ctx.lineTo(q.x, q.y) : ctx.moveTo(q.x, q.y)));
          ctx.closePath();
          ctx.fill();
        }
      }
      const apex = project(beam.pos);
      const ring = circle(end, beam.dir, radius, 20).map(project);
      if (!apex || ring.some((q) => !q)) continue;
      const shape = hull(ring.concat([apex]));
      const far = project(end);
      const g = ctx.createLinearGradient(apex.x, apex.y, far.x, far.y);
      g.addColorStop(0, 'rgba(' + col.join(',') + ',' + (0.42 * lv.level).toFixed(3) + ')');
      g.addColorStop(1, 'rgba(' + col.join(',') + ',' + (0.04 * lv.level).toFixed(3) + ')');
      ctx.fillStyle = g;
      ctx.beginPath();
      shape.forEach((q, i) => (i ? ctx.lineTo(q.x, q.y) : ctx.moveTo(q.x, q.y)));
      ctx.closePath();
      ctx.fill();
    }
    ctx.globalCompositeOperation = 'source-over';

    // Fixture bodies, far ones first, with their names.
    items.sort((a, b) => (b.p ? b.p.z : 0) - (a.p ? a.p.z : 0));
    ctx.font = '600 11px system-ui, sans-serif';
    ctx.textAlign = 'center';
    for (const it of items) {
      if (!it.p) continue;
      const s = Math.max(3, Math.min(14, 70 / it.p.z));
      const col = it.lv.rgb.map((c) => Math.round(c * (0.35 + 0.65 * it.lv.level)));
      ctx.fillStyle = '#1d222b';
      ctx.strokeStyle = 'rgba(200, 208, 220, 0.55)';
      ctx.beginPath();
      ctx.arc(it.p.x, it.p.y, s, 0, Math.PI * 2);
      ctx.fill();
      ctx.stroke();
      if (it.lv.level > 0.01) {
        ctx.fillStyle = 'rgb(' + col.join(',') + ')';
        ctx.beginPath();
        ctx.arc(it.p.x, it.p.y, s * 0.6, 0, Math.PI * 2);
        ctx.fill();
      }
      if (labels) {
        ctx.fillStyle = 'rgba(220, 226, 236, 0.85)';
        ctx.fillText(it.f.name, it.p.x, it.p.y - s - 5);
      }
    }
  }

  function loop() {
    if (dirty) { dirty = false; draw(); }
    root.requestAnimationFrame(loop);
  }
  root.requestAnimationFrame(loop);
  root.addEventListener('resize', () => { dirty = true; });

  // ---------- camera controls ----------
  const clampPitch = () => { cam.pitch = Math.max(0.02, Math.min(1.55, cam.pitch)); };
  // One pointer orbits; two pointers (a pinch on a tablet) zoom.
  const pointers = new Map();
  let pinch = null;
  canvas.addEventListener('pointerdown', (ev) => {
    canvas.setPointerCapture(ev.pointerId);
    pointers.set(ev.pointerId, { x: ev.clientX, y: ev.clientY });
    pinch = null;
    canvas.focus();
  });
  canvas.addEventListener('pointermove', (ev) => {
    const prev = pointers.get(ev.pointerId);
    if (!prev) return;
    const now = { x: ev.clientX, y: ev.clientY };
    pointers.set(ev.pointerId, now);
    if (pointers.size === 1) {
      cam.yaw -= (now.x - prev.x) * 0.008;
      cam.pitch += (now.y - prev.y) * 0.006;
      clampPitch();
    } else if (pointers.size === 2) {
      const [a, b] = Array.from(pointers.values());
      const d = Math.hypot(a.x - b.x, a.y - b.y);
      if (pinch) cam.dist = Math.max(4, Math.min(80, cam.dist * (pinch / Math.max(1, d))));
      pinch = d;
    }
    dirty = true;
  });
  const lift = (ev) => { pointers.delete(ev.pointerId); pinch = null; };
  canvas.addEventListener('pointerup', lift);
  canvas.addEventListener('pointercancel', lift);
  canvas.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    cam.dist = Math.max(4, Math.min(80, cam.dist * Math.exp(ev.deltaY * 0.001)));
    dirty = true;
  }, { passive: false });
  canvas.addEventListener('keydown', (ev) => {
    const k = ev.key;
    if (k === 'ArrowLeft') cam.yaw += 0.08;
    else if (k === 'ArrowRight') cam.yaw -= 0.08;
    else if (k === 'ArrowUp') cam.pitch += 0.06;
    else if (k === 'ArrowDown') cam.pitch -= 0.06;
    else if (k === '+' || k === '=') cam.dist = Math.max(4, cam.dist * 0.9);
    else if (k === '-') cam.dist = Math.min(80, cam.dist * 1.1);
    else return;
    ev.preventDefault();
    clampPitch();
    dirty = true;
  });
  for (const b of doc.querySelectorAll('[data-view]')) {
    b.addEventListener('click', () => {
      const v = VIEWS[b.dataset.view];
      cam.yaw = v.yaw; cam.pitch = v.pitch;
      cam.dist = scene ? Math.max(9, Math.max(scene.room.width, scene.room.depth) * 1.1) * (v.dist / 18) : v.dist;
      dirty = true;
    });
  }
  const labelBtn = doc.querySelector('[data-labels]');
  labelBtn.addEventListener('click', () => {
    labels = !labels;
    labelBtn.setAttribute('aria-pressed', labels ? 'true' : 'false');
    dirty = true;
  });
})(window);
