// Headless Chromium from the system package, driven by playwright-core.
// playwright-core starts it with a fresh temporary --user-data-dir of its own and
// removes it on close.
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.LUMIVAR_CHROMIUM || '/usr/bin/chromium';

export async function launch() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    browser,
    newContext: (opts = {}) => browser.newContext({ viewport: { width: 1440, height: 900 }, ...opts }),
    close: () => browser.close(),
  };
}
