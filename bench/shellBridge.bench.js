// The native shell's bridge under Xvfb, in its test build with scripted dialogs: the longest a question
// (a confirm) waits for its answer while a large write is under way. The write is an 8 Mi-entry number
// list, the form a page without byte bodies sends, which the shell parses off its main thread; the
// reference is the same wait during a byte body of the same length, which it only has to receive.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { median, report } from './timing.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const binary = `${root}build/shell/tests/e2e/quillmere-bridge-e2e`;
const LIST_BYTES = 8 * 1024 * 1024;
const ALONE = 7;
const WRITES = 3;

if (!existsSync(binary)) {
  console.log('shell bridge: not measured (build/shell/tests/e2e/quillmere-bridge-e2e is missing; run make shell)');
  process.exit(0);
}
if (!process.env.DISPLAY) {
  const inner = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: { ...process.env, GSETTINGS_BACKEND: 'memory' },
  });
  process.exit(inner.status ?? 1);
}

// Runs in the workspace page of the test build.
const scenario = (config) => `(async () => {
  const report = (message) => window.webkit.messageHandlers.quillmereE2e.postMessage(message);
  try {
    const config = ${JSON.stringify(config)};
    const invoke = (...args) => window.__HOST__.core.invoke(...args);
    const ask = async () => {
      const started = performance.now();
      if ((await invoke('plugin:dialog|confirm', { message: 'bench' })) !== true) throw new Error('the question was not answered yes');
      return performance.now() - started;
    };
    // Questions one after another for as long as the write lasts: the longest wait is about the
    // longest the shell's main thread was held. Gives that and the write's own time.
    const askDuring = async (payload, chosen) => {
      const started = performance.now();
      let ended = false;
      const write = invoke('plugin:fs|write_file', payload, { headers: { path: encodeURIComponent(chosen) } }).then(() => { ended = true; });
      let longest = 0;
      while (!ended) longest = Math.max(longest, await ask());
      await write;
      return { longest, write: performance.now() - started };
    };
    for (let i = 0; i < 3; i += 1) await ask();
    const alone = [];
    for (let i = 0; i < config.alone; i += 1) alone.push(await ask());
    const chosen = await invoke('plugin:dialog|save', {});
    const list = new Array(config.listBytes);
    for (let i = 0; i < list.length; i += 1) list[i] = (i * 7) & 255;
    // As many bytes as the list's JSON text: the same body to receive, nothing to parse.
    const bytes = new Uint8Array(JSON.stringify(list).length).fill(7);
    const runs = { bytes: [], list: [] };
    for (let run = 0; run < config.writes; run += 1) {
      runs.bytes.push(await askDuring(bytes, chosen));
      runs.list.push(await askDuring(list, chosen));
    }
    report({ event: 'results', results: { alone, runs, bodyBytes: bytes.length }, done: true });
  } catch (error) {
    report({ event: 'error', message: String(error), done: true });
  }
})();`;

const work = mkdtempSync(path.join(tmpdir(), 'quillmere-bridge-bench-'));
try {
  const target = path.join(work, 'big.bin');
  const scenarioFile = path.join(work, 'scenario.js');
  writeFileSync(scenarioFile, scenario({ listBytes: LIST_BYTES, alone: ALONE, writes: WRITES }));
  const answers = path.join(work, 'answers.json');
  writeFileSync(answers, JSON.stringify({ save: [target], confirm: Array(100000).fill(true) }));
  const { code, lines } = await new Promise((resolve, reject) => {
    const child = spawn(binary, [scenarioFile, answers, '--timeout-ms', '300000'], { env: { ...process.env, GSETTINGS_BACKEND: 'memory' } });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ code: status, lines: out.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l)) }));
  });
  const final = lines.find((l) => l.event);
  if (code !== 0 || final?.event !== 'results') throw new Error(`the bench build exited ${code}: ${JSON.stringify(final)}`);
  if (statSync(target).size !== LIST_BYTES) throw new Error('the write did not land whole');
  const { alone, runs, bodyBytes } = final.results;
  const longest = (kind) => median(runs[kind].map((r) => r.longest));
  const mib = (bodyBytes / 1048576).toFixed(0);
  report(`shell: longest wait of a question during an 8 Mi-entry number-list write (${mib} MiB of JSON), `
    + `vs during a byte write of as many bytes`, longest('list'), longest('bytes'), '(target ≤ 1.5×)');
  console.log(`  the same question alone: ${median(alone).toFixed(1)} ms; the list write itself: ${median(runs.list.map((r) => r.write)).toFixed(0)} ms, `
    + `the byte write: ${median(runs.bytes.map((r) => r.write)).toFixed(0)} ms`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
