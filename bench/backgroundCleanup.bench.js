// Background cleanup of a 4096 × 4096 disc-on-background map against OpenCV's
// 8-connected labelling of the same foreground mask (labelling alone, which is
// one of the pass's several steps), timed in the same run. Needs Debian's
// python3-opencv, which only Debian's own /usr/bin/python3 sees.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cleanupBackgroundDepthV1 } from '../web/core/backgroundCleanup.module.js';
import { timeMs, report } from './timing.mjs';

const S = 4096;
const N = S * S;

function buildMap() {
  // Slightly noisy background, a domed disc, a kept side blob and removed specks.
  let seed = 12345;
  const noise = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296 - 0.5) * 0.006;
  const depth = new Float32Array(N);
  const c = (S - 1) / 2;
  const radius = S * 0.4;
  for (let y = 0; y < S; y += 1) {
    for (let x = 0; x < S; x += 1) {
      const r = Math.hypot(x - c, y - c);
      const blob = Math.hypot(x - S * 0.08, y - S * 0.9) < S * 0.05;
      const speck = x % 512 === 37 && y % 512 === 41;
      let v = 0.03 + noise();
      if (r <= radius) v = 0.3 + 0.7 * Math.sqrt(1 - (r / radius) ** 2);
      else if (blob) v = 0.5;
      else if (speck) v = 0.9;
      depth[y * S + x] = v;
    }
  }
  return depth;
}

function vmKiB(field) {
  return Number(readFileSync('/proc/self/status', 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);
}

// Child mode: one pass on a fresh process, peak resident memory above the input.
if (process.argv[2] === '--peak') {
  const depth = buildMap();
  globalThis.gc?.();
  writeFileSync('/proc/self/clear_refs', '5'); // resets VmHWM to the current RSS
  const before = vmKiB('VmRSS');
  const buffersBefore = process.memoryUsage().arrayBuffers;
  const result = cleanupBackgroundDepthV1({ depth, width: S, height: S });
  const peak = vmKiB('VmHWM');
  const held = process.memoryUsage().arrayBuffers - buffersBefore;
  console.log(JSON.stringify({ peakKiB: peak - before, heldBytes: held, kept: result.metadata.preservedPixels }));
  process.exit(0);
}

const depth = buildMap();
const ours = timeMs(() => cleanupBackgroundDepthV1({ depth, width: S, height: S }));
const { metadata } = cleanupBackgroundDepthV1({ depth, width: S, height: S });

// The foreground the pass labels: not exterior background. The map has no
// background-level area enclosed by foreground, so that is everything off the level.
const mask = new Uint8Array(N);
let foreground = 0;
for (let i = 0; i < N; i += 1) {
  if (Math.abs(depth[i] - metadata.estimatedBackgroundValue) > metadata.tolerance) {
    mask[i] = 1;
    foreground += 1;
  }
}

const dir = mkdtempSync(join(tmpdir(), 'quillmere-bench-'));
let reference;
try {
  const maskFile = join(dir, 'mask.u8');
  writeFileSync(maskFile, mask);
  const helper = fileURLToPath(new URL('./opencv_labels.py', import.meta.url));
  const py = spawnSync('/usr/bin/python3', [helper, maskFile, String(S), String(S)], { encoding: 'utf8' });
  if (py.status !== 0) {
    console.error(`backgroundCleanup: the OpenCV reference did not run (is python3-opencv installed?)\n${py.stderr || py.error}`);
    process.exit(1);
  }
  reference = JSON.parse(py.stdout.trim().split('\n').pop());
} finally {
  rmSync(dir, { recursive: true, force: true });
}

console.log(`  (${foreground} foreground pixels in ${reference.components} components, OpenCV counts ${reference.foreground}; `
  + `pass keeps ${metadata.preservedPixels}, removes ${metadata.backgroundPixels}; tolerance ${metadata.tolerance.toFixed(4)})`);
report('cleanupBackgroundDepthV1 4096² vs OpenCV labelling, 1 thread', ours, reference.ms_1, '(target ≤ 3×)');
report('cleanupBackgroundDepthV1 4096² vs OpenCV labelling, 8 threads', ours, reference.ms_8);

const child = spawnSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), '--peak'], { encoding: 'utf8' });
if (child.status !== 0) {
  console.error(`backgroundCleanup: peak memory run failed\n${child.stderr}`);
  process.exit(1);
}
const peak = JSON.parse(child.stdout.trim());
const mib = (bytes) => (bytes / 1048576).toFixed(1);
console.log(`cleanupBackgroundDepthV1 4096² peak memory: ${mib(peak.peakKiB * 1024)} MiB resident above the input `
  + `(result holds ${mib(peak.heldBytes)} MiB: ${mib(N * 4)} MiB depth + ${mib(N)} MiB mask)`);
