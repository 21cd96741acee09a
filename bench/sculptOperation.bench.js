// 4096 × 4096: replaying live drags at radius 70 against the floor of touching the same pixels, a plain
// loop that adds a constant to every pixel of as many discs as the replay stamps.
import { applySculptOperation } from '../web/operations/sculptOperation.js';
import { timeMs, report } from './timing.mjs';

const W = 4096;
const H = 4096;
const RADIUS = 70;
const SPACING = 6; // the capture spacing of a drag's samples

const base = new Float32Array(W * H);
for (let i = 0; i < base.length; i += 1) base[i] = ((i % W) / W) * 0.4 + Math.sin(i / 9000) * 0.15 + 0.3;
const working = new Float32Array(W * H);

// Drags as live samples: wavy horizontal strokes of `perDrag` samples each, spread over the field.
function drags(count, perDrag, mode, delta) {
  const strokes = [];
  for (let d = 0; d < count / perDrag; d += 1) {
    const y0 = 300 + ((d * 733) % (H - 600));
    for (let s = 0; s < perDrag; s += 1) {
      const x = 200 + ((s * SPACING) % (W - 400));
      strokes.push({
        strokeId: d + 1, x, y: Math.round(y0 + Math.sin(s / 25) * 120), delta, radius: RADIUS, mode, hardness: 'medium',
        surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: Math.max(2, RADIUS * 0.75),
      });
    }
  }
  return strokes;
}

// The centres the replay stamps, by its interpolation rule.
function stampCentres(strokes) {
  const centres = [];
  strokes.forEach((s, i) => {
    const prev = strokes[i - 1];
    if (i === 0 || s.strokeId !== prev.strokeId) { centres.push([s.x, s.y]); return; }
    const dx = s.x - prev.x;
    const dy = s.y - prev.y;
    const steps = Math.max(1, Math.floor(Math.hypot(dx, dy) / (RADIUS * 0.25)));
    for (let k = 0; k <= steps; k += 1) centres.push([Math.round(prev.x + (dx * k) / steps), Math.round(prev.y + (dy * k) / steps)]);
  });
  return centres;
}

const spans = new Int32Array(2 * RADIUS + 1);
for (let dy = -RADIUS; dy <= RADIUS; dy += 1) spans[dy + RADIUS] = Math.floor(Math.sqrt(RADIUS * RADIUS - dy * dy));

function floorLoop(centres) {
  for (const [cx, cy] of centres) {
    for (let dy = -RADIUS; dy <= RADIUS; dy += 1) {
      const row = (cy + dy) * W;
      const half = spans[dy + RADIUS];
      for (let x = cx - half; x <= cx + half; x += 1) working[row + x] += 0.0001;
    }
  }
}

function measure(name, strokes, target) {
  const operation = { id: 1, type: 'sculpt', enabled: true, strokes };
  const centres = stampCentres(strokes);
  const ours = timeMs(() => { working.set(base); applySculptOperation(base, working, W, H, operation); }, { runs: 5, warmup: 1 });
  const floor = timeMs(() => { working.set(base); floorLoop(centres); }, { runs: 5, warmup: 1 });
  report(name, ours, floor, `(${centres.length} discs; target ≤ ${target}×)`);
}

measure('sculpt push replay, 5000 samples at r 70, 4096²', drags(5000, 500, 'push', 0.05), 3);
measure('sculpt smooth replay, 500 samples at r 70, 4096²', drags(500, 500, 'smooth', 0.05), 6);
