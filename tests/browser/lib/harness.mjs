// Page helpers shared by the browser flows.
import assert from 'node:assert/strict';
import path from 'node:path';

export const MSG = {
  badKey: 'Enter the 64-character control key from the engine.',
  conflict: 'Another client changed the patch. Reconnect to load its saved state.',
  draftConflict: 'Another client changed the patch. Your open patch draft is still visible. Reconnect to discard it and load the saved state.',
  alreadyImported: 'The mapped show is already in this library.',
  armQuestion: 'Send the current look to the real lights? Be present for fixtures that can move.',
  piBack: 'The Pi is back. Connect to reload its saved state.',
};

// A context whose pages are watched: console errors, page errors and requests
// to any other origin are collected for `issues()`. The reboot route is fenced
// off unless a test answers it itself, so no flow can restart the machine.
export async function watchedContext(env, opts = {}) {
  const context = await env.newContext(opts);
  const origin = new URL(env.baseURL).origin;
  const found = [];
  const failedResponses = [];
  await context.route('**/api/system/reboot', (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'reboot blocked by the test harness\n' }));
  context.on('page', (page) => watch(page));
  function watch(page) {
    page.on('console', (m) => {
      if (m.type() !== 'error' && m.type() !== 'warning') return;
      found.push({ kind: `console ${m.type()}`, text: m.text(), url: m.location().url });
    });
    page.on('pageerror', (e) => found.push({ kind: 'page error', text: e.message }));
    page.on('request', (r) => {
      const u = r.url();
      if (u.startsWith('data:')) return;
      const o = u.startsWith('blob:') ? new URL(u.slice(5)).origin : new URL(u).origin;
      if (o !== origin) found.push({ kind: 'foreign request', text: u });
    });
    page.on('response', (r) => { if (r.status() >= 400) failedResponses.push({ url: r.url(), status: r.status() }); });
  }
  return {
    context,
    async page(p = '/desk') {
      const page = await context.newPage();
      await page.goto(env.baseURL + p);
      return page;
    },
    // Problems seen so far. A failed load that the server answers on purpose
    // (the setup report is absent: 404) is named in `allow` by path and status;
    // Chromium logs those as console errors, and nothing else is let through.
    issues({ allow = [] } = {}) {
      return found.filter((f) => {
        if (f.kind !== 'console error' || !/Failed to load resource/.test(f.text)) return true;
        const u = new URL(f.url);
        const m = /status of (\d+)/.exec(f.text);
        return !allow.some((a) => a.path === u.pathname && String(a.status) === (m && m[1]));
      });
    },
    failedResponses,
    close: () => context.close(),
  };
}

export const ABSENT_SETUP = [{ path: '/api/setup', status: 404 }];

export async function connect(page, key) {
  await page.waitForSelector('#engine-key');
  await page.click('#tab-desk-engine');
  await page.fill('#engine-key', key);
  await page.click('#engine-connect');
  await page.waitForFunction(() => /^Connected · revision \d+$/.test(document.querySelector('#desk-message')?.textContent || ''), null, { timeout: 8000 });
}

export async function revisionShown(page) {
  const t = await page.textContent('#desk-message');
  const m = /revision (\d+)/.exec(t);
  return m ? Number(m[1]) : null;
}

export async function waitMessage(page, text, timeout = 8000) {
  await page.waitForFunction((t) => (document.querySelector('#desk-message')?.textContent || '') === t, text, { timeout })
    .catch(async () => assert.fail(`expected the desk message "${text}", saw "${await page.textContent('#desk-message')}"`));
}

export async function shot(env, page, name) {
  await page.screenshot({ path: path.join(env.artifacts, `${name}.png`) });
}

export async function openWorkspace(page, id) {
  await page.click(`#tab-desk-${id}`);
  await page.waitForSelector(`#desk-${id}:not([hidden])`);
}

// Waits until `check` returns something truthy (and returns it).
export async function eventually(check, what, ms = 5000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
