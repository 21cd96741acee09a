// Runs every bench/*.bench.js in its own Node process, one after another, so timings do not mix.
import { readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const dir = fileURLToPath(new URL('.', import.meta.url));
const only = process.argv.slice(2);
let failed = 0;
for (const file of readdirSync(dir).filter((f) => f.endsWith('.bench.js')).sort()) {
  if (only.length && !only.some((o) => file.includes(o))) continue;
  console.log(`\n== ${file}`);
  const run = spawnSync(process.execPath, ['--expose-gc', '--max-old-space-size=8192', dir + file], { stdio: 'inherit' });
  if (run.status !== 0) { failed += 1; console.log(`(${file} exited with ${run.status})`); }
}
process.exit(failed ? 1 : 0);
