import assert from 'node:assert/strict';
import { watchedContext, shot } from '../lib/harness.mjs';

const REPORT = {
  complete: false, website: 'https://stage-pi.local:8443/owner', hotspot: true, setupSSID: 'Lumivar Setup 4F2A',
  setupAddress: 'https://192.168.77.1:8443/owner', error: 'Wi-Fi country not set yet',
  fingerprint: '3F:9A:11:C2:7B:40:5E:D8:92:0C:AA:61:F4:3B:7E:19:58:C0:2D:E6:81:4B:9F:73:06:AE:D5:12:C8:37:6B:E0',
};

export const tests = [
  {
    name: 'while setup runs, the root page, the setup guide, the shell and the screen point the way',
    only: ['double'],
    async run(env) {
      const d = await env.startDouble({ setup: REPORT });
      const w = await watchedContext({ ...env, baseURL: d.baseURL });
      try {
        const page = await w.page('/');
        await page.waitForURL(d.baseURL + '/setup.html');
        await page.waitForSelector('#setup-steps li');
        const steps = await page.$$eval('#setup-steps li', (lis) => lis.map((li) => li.textContent));
        assert.match(steps[0], /Lumivar Setup 4F2A/);
        // Opened on another address than the setup Wi-Fi's: the link is the owner website.
        assert.equal(await page.getAttribute('#setup-steps a', 'href'), REPORT.website);
        assert.equal(await page.textContent('#setup-fingerprint'), 'Certificate SHA-256: ' + REPORT.fingerprint);
        assert.equal(await page.textContent('#setup-error'), REPORT.error);
        assert.equal(await page.getAttribute('.shell-nav a[aria-current="page"]', 'href'), '/desk#desk-engine', 'the setup page counts as Settings');
        await shot(env, page, 'setup-running');

        // A report that names a script address gets no link.
        d.store.setup = { ...REPORT, website: 'javascript:alert(1)' };
        await page.reload();
        await page.waitForSelector('#setup-steps li');
        assert.equal(await page.$('#setup-steps a'), null);

        d.store.setup = REPORT;
        const desk = await w.page('/desk');
        await desk.waitForSelector('.shell-banner');
        assert.match(await desk.textContent('.shell-banner'), /still being set up/);
        const screen = await w.page('/screen');
        await screen.waitForSelector('#screen-setup:not([hidden])');
        assert.match(await screen.textContent('#screen-setup'), /Join Wi-Fi Lumivar Setup 4F2A and open https:\/\/192\.168\.77\.1:8443\/owner/);
        assert.equal(await screen.$('.shell-header'), null, 'no shell on the Pi screen');
        await shot(env, screen, 'screen-setup');
        assert.deepEqual(w.issues(), []);
      } finally {
        await w.close();
        await d.close();
      }
    },
  },
];
