// Loads the desk's plain scripts into a sandbox so node tools and tests can call
// their pure functions exactly as the browser does.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

export const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../appliance/web');

export function loadWeb(files, extra = {}) {
  const sandbox = { crypto: webcrypto, console, ...extra };
  sandbox.globalThis = sandbox;
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  for (const f of files) vm.runInContext(readFileSync(path.join(webRoot, f), 'utf8'), sandbox, { filename: f });
  return sandbox.Lumivar;
}
