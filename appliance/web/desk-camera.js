// Room camera: the console settings (the key is sent, never shown back), the
// camera list, snapshots refreshed every second while watched, and live video
// decoded in the browser. The live stream is a sequence of records: 4 bytes of
// length, a type byte (1 codec, 2 frame), then a JSON codec description or a
// frame (key flag, 8 bytes of microseconds, Annex B access unit).
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});

  const SNAPSHOT_MS = 1000;
  const SNAPSHOT_TIMEOUT_MS = 6500;
  const MAX_RECORD = 4194304 + 64;

  // Splits stream bytes into records; push() takes a chunk and returns the
  // whole records it completed. A record longer than any the engine sends
  // throws, so a broken stream ends instead of growing without bound.
  class RecordReader {
    constructor() {
      this.buf = new Uint8Array(0);
    }
    push(chunk) {
      const joined = new Uint8Array(this.buf.length + chunk.length);
      joined.set(this.buf);
      joined.set(chunk, this.buf.length);
      const out = [];
      let at = 0;
      while (joined.length - at >= 5) {
        const n = new DataView(joined.buffer, at, 4).getUint32(0);
        if (n < 1 || n > MAX_RECORD) throw new Error('The live stream is broken.');
        if (joined.length - at < 4 + n) break;
        out.push(decodeRecord(joined.subarray(at + 4, at + 4 + n)));
        at += 4 + n;
      }
      this.buf = joined.slice(at);
      return out;
    }
  }

  function decodeRecord(bytes) {
    const type = bytes[0];
    if (type === 1) {
      const v = JSON.parse(new TextDecoder().decode(bytes.subarray(1)));
      if (!v || typeof v.codec !== 'string') throw new Error('The live stream is broken.');
      return { type: 'codec', codec: v.codec };
    }
    if (type === 2 && bytes.length >= 10) {
      const view = new DataView(bytes.buffer, bytes.byteOffset + 2, 8);
      const micros = view.getUint32(0) * 4294967296 + view.getUint32(4);
      return { type: 'frame', key: bytes[1] === 1, micros, data: bytes.slice(10) };
    }
    throw new Error('The live stream is broken.');
  }

  L.camera = { RecordReader, decodeRecord };
  if (!root.document) return;

  function mountCamera() {
    const { h } = L.dom;
    const LX = L.lighting;
    const auth = () => LX.authOptions();
    const status = h('p.message#camera-status', { role: 'status', 'aria-live': 'polite' });
    const consoleInput = h('input#camera-console.field-input', { type: 'url', placeholder: 'https://192.168.1.10', autocomplete: 'off' });
    const pinInput = h('input#camera-fingerprint.field-input', { type: 'text', placeholder: 'SHA-256 fingerprint (optional)', autocomplete: 'off' });
    const keyInput = h('input#camera-key.field-input', { type: 'password', autocomplete: 'off' });
    const save = h('button.btn#camera-save', { type: 'button' }, 'Save');
    const remove = h('button.btn.ghost#camera-remove', { type: 'button' }, 'Remove');
    const list = h('select#camera-list.field-input', { 'aria-label': 'Camera' });
    const load = h('button.btn.ghost#camera-load', { type: 'button' }, 'Load cameras');
    const snapshot = h('button.btn#camera-snapshots', { type: 'button' }, 'Snapshots');
    const live = h('button.btn#camera-live', { type: 'button' }, 'Live');
    const stop = h('button.btn.ghost#camera-stop', { type: 'button' }, 'Stop');
    const image = h('img#camera-image', { alt: 'Room camera snapshot', hidden: true });
    const canvas = h('canvas#camera-canvas', { hidden: true });
    const card = h('section.card#camera-panel', { 'aria-labelledby': 'camera-title' }, [
      h('div.card-head', h('h2.card-title#camera-title', 'Room camera')),
      h('label', ['Console ', consoleInput]), h('label', ['Certificate ', pinInput]), h('label', ['Integration key ', keyInput]),
      h('div.row', [save, remove]), h('div.row', [list, load, snapshot, live, stop]), status, image, canvas]);

    let view = null; // { stop() }
    const say = (text) => L.dom.setText(status, text);

    async function call(path, opts) {
      try {
        return await L.http.request(path, Object.assign({ timeoutMs: SNAPSHOT_TIMEOUT_MS }, auth(), opts || {}));
      } catch (e) {
        return { ok: false, status: 0, message: e.kind === 'timeout' ? 'The camera request timed out.' : 'The camera request failed.' };
      }
    }

    // The rehearsal and the simulation keep no camera settings; the Pi and
    // the Mac do.
    const cameraless = () => L.engineMode === 'rehearsal' || L.engineMode === 'simulation' || LX.state.rehearsal;

    async function readSettings() {
      if (cameraless()) {
        for (const c of [consoleInput, pinInput, keyInput, save, remove, list, load, snapshot, live, stop]) c.disabled = true;
        return say('The rehearsal has no room camera.');
      }
      const res = await call('/api/protect/settings');
      if (!res.ok) return say(res.message || 'Camera settings could not be read.');
      const v = res.json();
      consoleInput.value = v.console;
      pinInput.value = v.fingerprint;
      keyInput.value = '';
      keyInput.placeholder = v.configured ? 'Stored; leave empty to keep' : 'Read-only Protect integration key';
    }

    save.addEventListener('click', async () => {
      const res = await call('/api/protect/settings', { method: 'PUT', body: { console: consoleInput.value, fingerprint: pinInput.value, key: keyInput.value } });
      say(res.ok ? 'Camera settings saved.' : res.message);
      if (res.ok) readSettings();
    });
    remove.addEventListener('click', async () => {
      const res = await call('/api/protect/settings', { method: 'DELETE' });
      say(res.ok ? 'Camera settings removed.' : res.message);
      if (res.ok) readSettings();
    });
    load.addEventListener('click', async () => {
      const res = await call('/api/protect/cameras');
      if (!res.ok) return say(res.message);
      const cams = res.json();
      L.dom.replace(list, cams.map((c) => h('option', { value: c.id }, c.name || c.id)));
      say(cams.length ? cams.length + ' cameras' : 'The console lists no cameras.');
    });

    function end(text) {
      if (view) view.stop();
      view = null;
      if (text) say(text);
    }

    snapshot.addEventListener('click', () => {
      end();
      const id = list.value;
      let stopped = false;
      let url = '';
      async function tick() {
        if (stopped) return;
        const res = await fetchImage(id);
        if (stopped) return;
        if (res.error) say(res.error);
        else {
          if (url) root.URL.revokeObjectURL(url);
          url = root.URL.createObjectURL(res.blob);
          image.src = url;
          image.hidden = false;
          canvas.hidden = true;
          say('Snapshot · ' + new Date().toLocaleTimeString());
        }
        root.setTimeout(tick, SNAPSHOT_MS);
      }
      view = { stop() { stopped = true; } };
      tick();
    });

    async function fetchImage(id) {
      const ctrl = new root.AbortController();
      const timer = root.setTimeout(() => ctrl.abort(), SNAPSHOT_TIMEOUT_MS);
      try {
        const headers = {};
        const a = auth();
        if (a.key) headers.Authorization = 'Bearer ' + a.key;
        const res = await root.fetch('/api/protect/snapshot?id=' + encodeURIComponent(id), { headers, signal: ctrl.signal, cache: 'no-store' });
        if (!res.ok) return { error: (await res.text()).trim() };
        return { blob: await res.blob() };
      } catch (e) {
        return { error: 'The snapshot did not arrive.' };
      } finally {
        root.clearTimeout(timer);
      }
    }

    live.addEventListener('click', () => {
      end();
      startLive(list.value);
    });
    stop.addEventListener('click', () => end('Stopped.'));

    function startLive(id) {
      if (typeof root.VideoDecoder !== 'function') return say('This browser cannot decode live video. Choose Snapshots.');
      const ctrl = new root.AbortController();
      let decoder = null;
      let frames = 0;
      const ctx = canvas.getContext('2d');
      const current = { stop() { ctrl.abort(); if (decoder && decoder.state !== 'closed') decoder.close(); } };
      view = current;
      say('Connecting to the camera…');
      (async () => {
        const headers = {};
        const a = auth();
        if (a.key) headers.Authorization = 'Bearer ' + a.key;
        const res = await root.fetch('/api/protect/live?id=' + encodeURIComponent(id), { headers, signal: ctrl.signal, cache: 'no-store' });
        if (!res.ok) throw new Error((await res.text()).trim());
        const reader = res.body.getReader();
        const records = new RecordReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          for (const r of records.push(value)) {
            if (r.type === 'codec') {
              const support = await root.VideoDecoder.isConfigSupported({ codec: r.codec });
              if (!support.supported) throw new Error('This browser cannot decode ' + r.codec + '. Choose Snapshots.');
              if (decoder) decoder.close();
              decoder = new root.VideoDecoder({
                output(frame) {
                  canvas.width = frame.displayWidth;
                  canvas.height = frame.displayHeight;
                  ctx.drawImage(frame, 0, 0);
                  frame.close();
                  frames += 1;
                  canvas.hidden = false;
                  image.hidden = true;
                  say('Live · ' + frames + ' frames decoded');
                },
                error() { current.stop(); say('The live video could not be decoded. Choose Snapshots.'); },
              });
              decoder.configure({ codec: r.codec, optimizeForLatency: true });
              canvas.dataset.codec = r.codec;
            } else if (decoder && decoder.state === 'configured') {
              decoder.decode(new root.EncodedVideoChunk({ type: r.key ? 'key' : 'delta', timestamp: r.micros, data: r.data }));
            }
          }
        }
        if (decoder && decoder.state === 'configured') await decoder.flush();
        if (view === current) say('The live view ended · ' + frames + ' frames decoded');
      })().catch((e) => {
        if (ctrl.signal.aborted) return;
        if (view === current) say(e.message || 'The live view ended.');
      });
    }

    LX.on((what) => { if (what === 'key-accepted') readSettings(); });
    return card;
  }

  (L.engineCards = L.engineCards || []).push(mountCamera);
})(typeof window !== 'undefined' ? window : globalThis);
