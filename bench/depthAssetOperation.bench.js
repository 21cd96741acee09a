// 4096 × 4096: one composition of the map with a depth asset covering a quarter of it, against one plain
// copy of the field.
import { renderStack } from '../web/core/stackEngine.js';
import { createDepthAssetImage, createDepthAssetOperation } from '../web/operations/depthAssetOperation.js';
import { timeMs, report } from './timing.mjs';

const W = 4096;
const H = 4096;
const TARGET = 10;

const base = new Float32Array(W * H);
for (let i = 0; i < base.length; i += 1) base[i] = ((i % W) / W) * 0.5 + Math.sin(i / 9000) * 0.2 + 0.25;
const working = new Float32Array(W * H);

// A 512² stamp: a shaded dome on a plain dark ground, antialiased at its rim.
const S = 512;
const pixels = new Uint8ClampedArray(S * S * 4);
for (let y = 0; y < S; y += 1) {
  for (let x = 0; x < S; x += 1) {
    const r = Math.hypot(x - S / 2 + 0.5, y - S / 2 + 0.5) / (S * 0.45);
    const g = r < 1 ? 40 + 200 * Math.sqrt(1 - r * r) : 20;
    const p = (y * S + x) * 4;
    pixels[p] = pixels[p + 1] = pixels[p + 2] = g;
    pixels[p + 3] = 255;
  }
}
const imageData = createDepthAssetImage(pixels, S, S);

function measure(name, rotation, target) {
  // scale 0.5: the stamp's side is half the map's, so it covers a quarter of it.
  const op = createDepthAssetOperation({ id: 'asset-1', imageData, cx: 0.5, cy: 0.5, scale: 0.5, rotation, mode: 'relief', intensity: 1 });
  op.heightMm = 1;
  const operations = [op];
  const copy = timeMs(() => working.set(base), { runs: 11 });
  const ours = timeMs(() => renderStack(base, W, H, operations, 4, { target: working }), { runs: 7 });
  if (!target) { report(name, ours, copy, '(context, no target: its box has nearly twice the area)'); return; }
  report(name, ours, copy, `(target ≤ ${target}×: ${ours / copy <= target ? 'met' : 'NOT met'})`);
}

measure('composition with a quarter-map asset, 4096²', 0, TARGET);
measure('  the same stamp turned by 30°', 30, 0);
