// Native shell start-up under Xvfb: exec to the page's readiness signal (data-workspace-ready on the
// root element, set when the driver's start-up ends) and the resident memory then, against the same binary and table
// showing an empty page: the web engine's own floor. Target: at most 1.5 × the empty page's time.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { median, report } from './timing.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const probe = `${root}build/shell/tests/e2e/quillmere-probe`;
const scenario = `${root}shell/tests/e2e/ready.scenario.js`;

if (!existsSync(probe)) {
  console.log('shell start-up: not measured (build/shell/tests/e2e/quillmere-probe is missing; run make shell)');
  process.exit(0);
}
if (!process.env.DISPLAY) {
  const inner = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: { ...process.env, GSETTINGS_BACKEND: 'memory' },
  });
  process.exit(inner.status ?? 1);
}

function startOnce(empty) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn(probe, [scenario, ...(empty ? ['--empty'] : []), '--timeout-ms', '60000'], {
      env: { ...process.env, GSETTINGS_BACKEND: 'memory' },
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    let ready = null;
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (ready) return;
      const line = out.split('\n').find((l) => l.includes('"ready"'));
      if (line) ready = { ms: performance.now() - started, ...JSON.parse(line) };
    });
    child.on('error', reject);
    child.on('close', (code) => (ready ? resolve(ready) : reject(new Error(`probe exited ${code} without reporting: ${out}`))));
  });
}

const runs = { empty: [], workspace: [] };
await startOnce(true);
await startOnce(false);
for (let i = 0; i < 5; i += 1) {
  runs.empty.push(await startOnce(true));
  runs.workspace.push(await startOnce(false));
}
const ms = (list) => median(list.map((r) => r.ms));
const mib = (list, key) => median(list.map((r) => r[key])) / 1024;
report('shell start-up to the readiness signal', ms(runs.workspace), ms(runs.empty), '(target ≤ 1.5×)');
const ours = mib(runs.workspace, 'treeRssKb');
const floor = mib(runs.empty, 'treeRssKb');
console.log(
  `shell resident memory at that point: ${(ours / floor).toFixed(2)}× reference (ours ${ours.toFixed(1)} MiB, reference ${floor.toFixed(1)} MiB; ` +
    `shell process alone ${mib(runs.workspace, 'rssKb').toFixed(1)} MiB against ${mib(runs.empty, 'rssKb').toFixed(1)} MiB)`,
);
