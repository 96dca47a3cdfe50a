// Starts a real web preview (`lumivar --web-preview`): a rehearsal engine in
// memory on a loopback port that the program picks and prints. Each call is a
// fresh engine with the sample show at revision 0.
import { spawn } from 'node:child_process';
import { createWriteStream, existsSync } from 'node:fs';
import path from 'node:path';

export const REHEARSAL_KEY = 'sandboxer';
const BANNER = /^Web rehearsal: (http:\/\/127\.0\.0\.1:\d+)\/desk\nChanges are in memory\. Press Control-C to close\.\n/;

export async function startPreview({ bin, logDir, name = 'preview' }) {
  if (!existsSync(bin)) throw new Error(`${bin} does not exist; build the executable first or set LUMIVAR_BIN`);
  const p = spawn(bin, ['--web-preview'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = createWriteStream(path.join(logDir, `${name}.log`));
  p.stderr.pipe(log);
  let out = '';
  const exited = new Promise((resolve) => p.once('exit', (code, signal) => resolve({ code, signal })));

  const baseURL = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the preview printed no address in time: ${JSON.stringify(out)}`)), 15000);
    p.stdout.on('data', (chunk) => {
      out += chunk;
      log.write(chunk);
      const m = BANNER.exec(out);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    exited.then(({ code, signal }) => { clearTimeout(timer); reject(new Error(`the preview ended at start (${code ?? signal}): ${out}`)); });
  }).catch(async (e) => { p.kill('SIGKILL'); throw e; });

  // Ends the preview as Control-C would, and insists on a clean end.
  async function close() {
    if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
    const kill = setTimeout(() => p.kill('SIGKILL'), 6000);
    const { code, signal } = await exited;
    clearTimeout(kill);
    log.end();
    if (code !== 0) throw new Error(`the preview did not end cleanly (${code ?? signal}); see ${name}.log`);
  }
  return { baseURL, key: REHEARSAL_KEY, close };
}
