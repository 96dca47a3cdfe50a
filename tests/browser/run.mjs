// Entry of the browser tests: node tests/browser/run.mjs
//
// Environment:
//   LUMIVAR_REAL=1          start the real processes (build/lumivar, or LUMIVAR_BIN) on a temporary data directory
//   LUMIVAR_BIN             path of the executable for LUMIVAR_REAL (default: <repo>/build/lumivar)
//   LUMIVAR_BASE_URL        use a web service that is already running (with LUMIVAR_CONTROL_KEY)
//   LUMIVAR_CONTROL_KEY     its control key
//   LUMIVAR_ONLY            run only the tests whose name contains this text
//   LUMIVAR_ARTIFACTS       where screenshots go (default: <repo>/test-artifacts)
// Without any of these, the flows run against the in-memory double in lib/.
// Flows that need a rehearsal engine start a real `--web-preview` of their own
// in every case (LUMIVAR_BIN or <repo>/build/lumivar); without the executable
// they are skipped.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launch } from './lib/browser.mjs';
import { startDouble } from './lib/double-server.mjs';
import { startReal } from './lib/real-engine.mjs';
import { startPreview } from './lib/preview-engine.mjs';
import { engineApi } from './lib/engine-api.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const artifacts = process.env.LUMIVAR_ARTIFACTS || path.join(repo, 'test-artifacts');
mkdirSync(artifacts, { recursive: true });

// 1. Node checks: the sample show and the desk's pure functions.
const unit = spawnSync(process.execPath, ['--test', '--test-reporter=dot', path.join(here, 'unit')], { stdio: 'inherit' });
if (unit.status !== 0) {
  console.error('node checks failed; browser flows not started');
  process.exit(1);
}

// 2. The engine to test against.
const bin = process.env.LUMIVAR_BIN || path.join(repo, 'build', 'lumivar');
let target;
let kind;
if (process.env.LUMIVAR_BASE_URL) {
  if (!process.env.LUMIVAR_CONTROL_KEY) throw new Error('LUMIVAR_BASE_URL needs LUMIVAR_CONTROL_KEY');
  target = { baseURL: process.env.LUMIVAR_BASE_URL.replace(/\/$/, ''), key: process.env.LUMIVAR_CONTROL_KEY, close: async () => {} };
  kind = 'given';
} else if (process.env.LUMIVAR_REAL === '1') {
  target = await startReal({ bin, logDir: artifacts });
  kind = 'real';
} else {
  target = await startDouble();
  kind = 'double';
}
console.log(`browser flows against ${kind} engine at ${target.baseURL}`);

const browser = await launch();
const env = {
  kind,
  baseURL: target.baseURL,
  key: target.key,
  api: engineApi(target.baseURL, target.key),
  newContext: (opts) => browser.newContext(opts),
  artifacts,
  startDouble,
  // A fresh real rehearsal engine (`--web-preview`) for one flow; absent
  // without the executable.
  startRehearsal: existsSync(bin) ? () => startPreview({ bin, logDir: artifacts }) : null,
};

// 3. The flows, file by file, one after another (they share one engine).
const only = process.env.LUMIVAR_ONLY || '';
let failed = 0;
let passed = 0;
let skipped = 0;
try {
  for (const file of readdirSync(path.join(here, 'flows')).filter((f) => f.endsWith('.mjs')).sort()) {
    const mod = await import(pathToFileURL(path.join(here, 'flows', file)).href);
    for (const t of mod.tests) {
      if (only && !t.name.includes(only)) continue;
      if (t.only && !t.only.includes(kind)) {
        skipped++;
        console.log(`- skip ${file}: ${t.name} (needs the ${t.only.join(' or ')} engine)`);
        continue;
      }
      if (t.needs === 'rehearsal' && !env.startRehearsal) {
        skipped++;
        console.log(`- skip ${file}: ${t.name} (needs ${bin} for a real --web-preview)`);
        continue;
      }
      const started = Date.now();
      try {
        await t.run(env);
        passed++;
        console.log(`ok   ${file}: ${t.name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${file}: ${t.name}\n     ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 14).join('\n     ')}`);
      }
    }
  }
} finally {
  await browser.close();
  await target.close();
}
console.log(`\n${passed} passed, ${failed} failed, ${skipped} skipped · screenshots in ${artifacts}`);
process.exit(failed ? 1 : 0);
