// 4096 × 4096 relief-like field: each correction against one copy of the field into a field that
// exists already (`set`), the fastest way to write every value once: a new field's first touch of its
// pages is a cost of the code measured, not of the reference.
import { applyFitReliefToBaseDepth, applyImproveReliefDepth, applyRecoverHeadroomDepth } from '../web/core/reliefCorrections.js';
import { applyReliefCleanupDepth } from '../web/core/reliefCleanup.js';
import { selectKthSmallest } from '../web/core/reliefQuantile.js';
import { timeMs, report } from './timing.mjs';

const W = 4096;
const H = 4096;
const N = W * H;

// A relief as a loaded map gives it: broad forms with fine ornament, 8-bit steps, a black border
// outside the material, highs above the recover knee; about 90 % of its pixels are relief-active.
const depth = new Float32Array(N);
for (let y = 0; y < H; y++) {
  for (let x = 0; x < W; x++) {
    const inside = x > 64 && x < W - 64 && y > 64 && y < H - 64;
    const v = 0.45 + 0.25 * Math.sin(x / 97) * Math.cos(y / 131) + 0.08 * Math.sin(x / 7.3 + y / 11.1) + 0.05 * Math.cos(x / 4.1 - y / 5.7);
    depth[y * W + x] = inside ? Math.round(Math.min(1, Math.max(0.02, v)) * 255) / 255 : 0;
  }
}
// The worst case for the cleanup's branches: independent noise of ±0.015 on every pixel.
let seed = 12345;
const noise = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296 - 0.5) * 0.03;
const noisy = depth.map((v) => (v > 0 ? Math.min(1, Math.max(0.01, v + noise())) : 0));
const baseDepth = new Float32Array(N).fill(0.1);

const into = new Float32Array(N);
const copy = timeMs(() => into.set(depth), { runs: 9 });
const fresh = timeMs(() => depth.slice(), { runs: 9 });
console.log(`  (one copy into an existing field ${copy.toFixed(1)} ms; into a new one ${fresh.toFixed(1)} ms)`);

report('applyImproveReliefDepth 0.3, 4096²', timeMs(() => applyImproveReliefDepth(depth, 0.3)), copy, '(target ≤ 3×)');
report('applyRecoverHeadroomDepth 0.4, 4096²', timeMs(() => applyRecoverHeadroomDepth(depth, 0.4)), copy, '(target ≤ 3×)');
report('applyFitReliefToBaseDepth 0.7, 4096²', timeMs(() => applyFitReliefToBaseDepth(depth, 0.7, baseDepth)), copy, '(target ≤ 3×)');

const state = { width: W, height: H, reliefCleanupMetadata: null };
for (const [label, field] of [['', depth], [', white noise', noisy]]) {
  const cleanup = timeMs(() => applyReliefCleanupDepth(field, 'normal', state), { runs: 5, warmup: 2 });
  const m = state.reliefCleanupMetadata;
  console.log(`  (active ${((m.activeSamples / N) * 100).toFixed(1)} % of pixels, floor ${m.reliefEffectiveFloor.toFixed(4)}, changed ${m.changedSamples})`);
  report(`applyReliefCleanupDepth normal, 4096²${label}`, cleanup, copy, '(target ≤ 25×)');
}

// The 2 % quantile of the active values by selection, against the full sort it replaces.
const values = depth.slice();
const k = Math.floor((N - 1) * 0.02 + 0.5);
const select = timeMs(() => { const v = values.slice(); selectKthSmallest(v, N, k); }, { runs: 3, warmup: 1 });
const sort = timeMs(() => { const v = values.slice(); v.sort(); }, { runs: 3, warmup: 1 });
report('2 % quantile by selection vs full sort, 16.7 M values', select, sort);
