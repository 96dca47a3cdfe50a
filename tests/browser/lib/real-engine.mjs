// Starts the real processes: the lighting state service and the web service on a
// temporary data directory, and stops them again.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, createWriteStream } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitFor(what, check, ms) {
  const until = Date.now() + ms;
  for (;;) {
    try { if (await check()) return; } catch { /* not yet */ }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export async function startReal({ bin, logDir }) {
  if (!existsSync(bin)) throw new Error(`${bin} does not exist; build the executable first or set LUMIVAR_BIN`);
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'lumivar-browser-data-'));
  const port = await freePort();
  const procs = [];
  const run = (name, args) => {
    const p = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const log = createWriteStream(path.join(logDir, `${name}.log`));
    p.stdout.pipe(log);
    p.stderr.pipe(log);
    procs.push(p);
    return p;
  };
  const stopAll = async () => {
    for (const p of procs) if (p.exitCode === null) p.kill('SIGTERM');
    await Promise.all(procs.map((p) => (p.exitCode !== null ? null : new Promise((r) => { p.once('exit', r); setTimeout(() => { p.kill('SIGKILL'); r(); }, 6000); }))));
    rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    run('lighting', ['--data-dir', dataDir]);
    const keyFile = path.join(dataDir, 'lighting', 'control-key');
    await waitFor('the control socket', () => existsSync(path.join(dataDir, 'lighting', 'control.sock')) && existsSync(keyFile), 15000);
    const key = readFileSync(keyFile, 'utf8');
    run('web', ['--web', '--listen', `127.0.0.1:${port}`, '--data-dir', dataDir]);
    const baseURL = `http://127.0.0.1:${port}`;
    await waitFor('the web service', async () => (await fetch(`${baseURL}/api/health`)).ok, 15000);
    return { baseURL, key, dataDir, close: stopAll };
  } catch (e) {
    await stopAll();
    throw e;
  }
}
