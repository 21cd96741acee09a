// The sculpt record and its replay: every brush sample is stored, and each composition stamps all of
// them, in order, into the working depth. The replay is a generator (see core/slicedRun.js), so a long
// one runs in short turns; the synchronous forms drain it. Pure: imports nothing from the DOM.
import { drainSteps } from '../core/slicedRun.js';

/** The record keeps at most this many samples; the oldest goes first. */
export const MAX_SCULPT_STROKES = 5000;

const DEFAULT_RADIUS = 10;
/**
 * The widest brush a replay stamps with. The Radius slider stops at 180; a wider radius from a file is held
 * here because one stamp, and the falloff table it builds for a new radius, cannot be cut into slices:
 * at 256 the table takes about 15 ms to build and 2 MiB to keep.
 */
export const MAX_REPLAY_RADIUS = 256;
// One falloff table is at most 2 MiB, and a drag keeps one radius.
const KERNEL_CACHE_LIMIT = 16;

/** Appends one sample, dropping the oldest when the list passes the cap. */
export function appendSculptStroke(operation, stroke) {
  if (!Array.isArray(operation.strokes)) operation.strokes = [];
  operation.strokes.push(stroke);
  while (operation.strokes.length > MAX_SCULPT_STROKES) operation.strokes.shift();
}

function smoothstep(t) {
  return t * t * (3 - 2 * t);
}

function hardnessExponent(hardness) {
  if (hardness === 'soft') return 2.2;
  if (hardness === 'hard') return 0.6;
  return 1.5;
}

/** A stamp's number as replay reads it: a value that is no finite number counts as 0 (NaN would pass any clamp). */
export function replayNumber(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

/** The radius a sample stamps with: 10 when absent, else max(1, round(radius)), at most MAX_REPLAY_RADIUS. */
export function replayRadius(radius) {
  if (radius === undefined || radius === null) return DEFAULT_RADIUS;
  return Math.min(MAX_REPLAY_RADIUS, Math.max(1, Math.round(replayNumber(radius))));
}

// Limits to 0..1 and sends NaN to 0, so every value a stamp writes is finite.
const clampWrite = (v) => (v > 0 ? (v < 1 ? v : 1) : 0);

const hasStrokeId = (sample) => sample.strokeId !== undefined && sample.strokeId !== null;

function readCenterDepth(field, width, height, cx, cy) {
  if (width <= 0 || height <= 0) return 0;
  const x = Math.min(width - 1, Math.max(0, cx));
  const y = Math.min(height - 1, Math.max(0, cy));
  return field[y * width + x];
}

// Per radius: the half-width of the disc on each row, so only pixels with dist ≤ r are visited.
const spanCache = new Map();
function discSpans(r) {
  let spans = spanCache.get(r);
  if (spans) return spans;
  spans = new Int32Array(2 * r + 1);
  const rr = r * r;
  for (let dy = -r; dy <= r; dy += 1) {
    let half = Math.floor(Math.sqrt(rr - dy * dy));
    while (half * half + dy * dy > rr) half -= 1;
    while ((half + 1) * (half + 1) + dy * dy <= rr) half += 1;
    spans[dy + r] = half;
  }
  if (spanCache.size >= KERNEL_CACHE_LIMIT) spanCache.clear();
  spanCache.set(r, spans);
  return spans;
}

function falloffAt(dx, dy, r, k) {
  const t = 1 - Math.sqrt(dx * dx + dy * dy) / r;
  return smoothstep(t) ** k;
}

// Per radius and hardness: the falloff of every cell of the (2r + 1)² square, in double precision so the
// table gives exactly what the per-pixel formula gives.
const kernelCache = new Map();
function falloffKernel(r, k) {
  const key = `${r}:${k}`;
  let kernel = kernelCache.get(key);
  if (kernel) return kernel;
  const side = 2 * r + 1;
  kernel = new Float64Array(side * side);
  const spans = discSpans(r);
  for (let dy = -r; dy <= r; dy += 1) {
    const half = spans[dy + r];
    for (let dx = -half; dx <= half; dx += 1) kernel[(dy + r) * side + dx + r] = falloffAt(dx, dy, r, k);
  }
  if (kernelCache.size >= KERNEL_CACHE_LIMIT) kernelCache.clear();
  kernelCache.set(key, kernel);
  return kernel;
}

// Summed-area table of the field before a smoothing stamp, over the stamp's box widened by the mean
// radius: the only cells any window can read, so it stands in for a snapshot of the whole field.
// Two rows per pass keep two independent running sums in flight.
let sumTable = new Float64Array(0);
function buildSumTable(field, width, x0, y0, x1, y1) {
  const cols = x1 - x0 + 2;
  const rows = y1 - y0 + 2;
  if (sumTable.length < cols * rows) sumTable = new Float64Array(cols * rows);
  const sums = sumTable;
  const n = x1 - x0 + 1;
  sums.fill(0, 0, cols);
  let y = y0;
  let out = cols;
  for (; y + 1 <= y1; y += 2, out += 2 * cols) {
    sums[out] = 0;
    sums[out + cols] = 0;
    let runA = 0;
    let runB = 0;
    let srcA = y * width + x0;
    let srcB = srcA + width;
    for (let o = out + 1, end = out + n; o <= end; o += 1, srcA += 1, srcB += 1) {
      runA += field[srcA];
      runB += field[srcB];
      const a = sums[o - cols] + runA;
      sums[o] = a;
      sums[o + cols] = a + runB;
    }
  }
  if (y <= y1) {
    sums[out] = 0;
    let run = 0;
    let src = y * width + x0;
    for (let o = out + 1, end = out + n; o <= end; o += 1, src += 1) {
      run += field[src];
      sums[o] = sums[o - cols] + run;
    }
  }
  return cols;
}

/** An empty box for `replaySculptSamples` to grow: [x0, y0, x1, y1], empty while x0 > x1. */
export function emptySculptBounds() {
  return Int32Array.of(0x7fffffff, 0x7fffffff, -1, -1);
}

function growBounds(bounds, x0, y0, x1, y1) {
  if (x0 < bounds[0]) bounds[0] = x0;
  if (y0 < bounds[1]) bounds[1] = y0;
  if (x1 > bounds[2]) bounds[2] = x1;
  if (y1 > bounds[3]) bounds[3] = y1;
}

/** One stamp; gives the number of cells in its box. */
function stamp(field, width, height, centerX, centerY, sample, bounds) {
  const cx = replayNumber(centerX);
  const cy = replayNumber(centerY);
  const r = replayRadius(sample.radius);
  const bx0 = Math.max(0, cx - r);
  const bx1 = Math.min(width - 1, cx + r);
  const by0 = Math.max(0, cy - r);
  const by1 = Math.min(height - 1, cy + r);
  if (bx0 > bx1 || by0 > by1) return 0;
  if (bounds) growBounds(bounds, bx0, by0, bx1, by1);

  const delta = replayNumber(sample.delta);
  const smoothing = sample.mode === 'smooth';
  const k = hardnessExponent(sample.hardness);
  const centerDepth = readCenterDepth(field, width, height, cx, cy);

  const gated = sample.surfaceAware === true;
  const threshold = Number.isFinite(sample.surfaceDepthThreshold) ? Math.max(0, sample.surfaceDepthThreshold) : Infinity;
  const scale = Number.isFinite(sample.surfaceDepthScale) ? Math.max(0, sample.surfaceDepthScale) : Math.max(2, r * 0.75);
  const rr = r * r;

  let lr = 0;
  let wx0 = 0;
  let wy0 = 0;
  let cols = 0;
  const smoothGain = Math.abs(delta) * 18;
  if (smoothing) {
    lr = Math.min(18, Math.max(3, Math.round(r * 0.35)));
    wx0 = Math.max(0, bx0 - lr);
    wy0 = Math.max(0, by0 - lr);
    cols = buildSumTable(field, width, wx0, wy0, Math.min(width - 1, bx1 + lr), Math.min(height - 1, by1 + lr));
  }
  const sums = sumTable;

  // The falloff of pixel px on row py is fall[offset + px].
  const spans = discSpans(r);
  const fall = falloffKernel(r, k);
  const side = 2 * r + 1;

  for (let py = by0; py <= by1; py += 1) {
    const dy = py - cy;
    const dy2 = dy * dy;
    const half = spans[dy + r];
    const x0 = Math.max(bx0, cx - half);
    const x1 = Math.min(bx1, cx + half);
    if (x0 > x1) continue;
    const offset = (dy + r) * side + r - cx;
    const rowStart = py * width;
    if (smoothing) {
      const top = (Math.max(0, py - lr) - wy0) * cols;
      const bottom = (Math.min(height - 1, py + lr) - wy0 + 1) * cols;
      const windowRows = (bottom - top) / cols;
      // Windows away from the side edges all hold the same number of cells.
      const fullInverse = 1 / ((2 * lr + 1) * windowRows);
      for (let px = x0; px <= x1; px += 1) {
        const i = rowStart + px;
        const v = field[i];
        if (gated) {
          const diff = v - centerDepth;
          if (diff > threshold || diff < -threshold) continue;
          const dx = px - cx;
          const q = diff * scale;
          const reach = dx * dx + dy2 + q * q;
          // reach ≤ r² can never give a root above r; only the rest pays for the square root.
          if (reach > rr && Math.sqrt(reach) > r) continue;
        }
        let left = px - lr;
        let right = px + lr + 1;
        let inverse = fullInverse;
        if (left < 0 || right > width) {
          left = Math.max(0, left);
          right = Math.min(width, right);
          inverse = 1 / ((right - left) * windowRows);
        }
        left -= wx0;
        right -= wx0;
        const total = sums[bottom + right] - sums[top + right] - sums[bottom + left] + sums[top + left];
        const mix = Math.min(1, smoothGain * fall[offset + px]);
        field[i] = clampWrite(v + (total * inverse - v) * mix);
      }
    } else if (gated) {
      for (let px = x0; px <= x1; px += 1) {
        const i = rowStart + px;
        const v = field[i];
        const diff = v - centerDepth;
        if (diff > threshold || diff < -threshold) continue;
        const dx = px - cx;
        const q = diff * scale;
        const reach = dx * dx + dy2 + q * q;
        if (reach > rr && Math.sqrt(reach) > r) continue;
        field[i] = clampWrite(v + delta * fall[offset + px]);
      }
    } else {
      for (let px = x0; px <= x1; px += 1) {
        const i = rowStart + px;
        field[i] = clampWrite(field[i] + delta * fall[offset + px]);
      }
    }
  }
  return (bx1 - bx0 + 1) * (by1 - by0 + 1);
}

// The range of s in [0, steps] whose rounded coordinate can fall in [lo, hi], widened by a little for
// rounding in the division; each s in it is still tested exactly by the stamp's own box.
function stepWindow(start, delta, steps, lo, hi) {
  if (delta === 0) {
    const c = Math.round(start);
    return c >= lo && c <= hi ? [0, steps] : [1, 0];
  }
  const a = ((lo - 0.5 - start) / delta) * steps;
  const b = ((hi + 0.5 - start) / delta) * steps;
  const from = Math.max(0, Math.floor(Math.min(a, b)) - 2);
  const to = Math.min(steps, Math.ceil(Math.max(a, b)) + 2);
  return [from, to];
}

// A replay yields after about this many cells of stamps. One stamp is never split: at the widest radius
// a replay stamps with it is about a millisecond.
const STEP_CELLS = 1 << 16;

// Stamps s = from..to of the segment from (x0, y0) travelling (dx, dy) in `steps`; gives the cells stamped.
function stampSegment(field, width, height, x0, y0, dx, dy, steps, sample, from, to, bounds) {
  let cells = 0;
  for (let s = from; s <= to; s += 1) {
    const t = s / steps;
    cells += stamp(field, width, height, Math.round(x0 + dx * t), Math.round(y0 + dy * t), sample, bounds);
  }
  return cells;
}

/**
 * Replays strokes[from..to) into `field` in place, exactly as those samples act within a replay of the
 * whole list: the sample before `from` is the one a continued drag interpolates from. Replaying a list
 * in pieces gives the same field as replaying it at once. `bounds`, when given, grows to cover every
 * stamp's box. Yields between stamps (the fraction of the samples done), and nothing else may write
 * `field` until it has ended.
 */
export function* replaySculptSamplesSteps(field, width, height, strokes, from, to, bounds = null) {
  let prev = from > 0 ? strokes[from - 1] ?? null : null;
  let cells = 0;
  const count = Math.max(1, to - from);
  for (let i = from; i < to; i += 1) {
    const sample = strokes[i];
    if (!sample) { prev = null; continue; }
    const continues = prev !== null && hasStrokeId(sample) && sample.strokeId === prev.strokeId;
    if (!continues) {
      // Centres off the pixel grid (only a project file can hold them) are stamped at the nearest pixel.
      cells += stamp(field, width, height, Math.round(sample.x), Math.round(sample.y), sample, bounds);
    } else {
      const x0 = replayNumber(prev.x);
      const y0 = replayNumber(prev.y);
      const dx = replayNumber(sample.x) - x0;
      const dy = replayNumber(sample.y) - y0;
      const squared = Math.sqrt(dx * dx + dy * dy);
      // Past 1e154 apart the squares overflow; only a file can hold such samples.
      const d = Number.isFinite(squared) ? squared : Math.hypot(dx, dy);
      if (Number.isFinite(d)) {
        const r = replayRadius(sample.radius);
        const steps = Math.max(1, Math.floor(d / (r * 0.25)));
        // Only centres whose disc can reach the field matter; the others change nothing, and a crafted
        // pair of far-apart samples would otherwise ask for billions of them.
        const [sx0, sx1] = stepWindow(x0, dx, steps, -r, width - 1 + r);
        const [sy0, sy1] = stepWindow(y0, dy, steps, -r, height - 1 + r);
        const last = Math.min(sx1, sy1);
        const perTurn = Math.max(1, Math.floor(STEP_CELLS / ((2 * r + 1) * (2 * r + 1))));
        for (let s = Math.max(sx0, sy0); s <= last; s += perTurn) {
          cells += stampSegment(field, width, height, x0, y0, dx, dy, steps, sample, s, Math.min(last, s + perTurn - 1), bounds);
          if (cells >= STEP_CELLS) {
            cells = 0;
            yield (i - from + s / steps) / count;
          }
        }
      }
    }
    prev = sample;
    if (cells >= STEP_CELLS) {
      cells = 0;
      yield (i + 1 - from) / count;
    }
  }
}

/** At most how many cells replaying strokes[from..to) stamps: the boxes of its stamps, unclipped. */
export function sculptReplayCells(strokes, from, to) {
  let cells = 0;
  let prev = from > 0 ? strokes[from - 1] ?? null : null;
  for (let i = from; i < to; i += 1) {
    const sample = strokes[i];
    if (!sample) { prev = null; continue; }
    const r = replayRadius(sample.radius);
    let stamps = 1;
    if (prev !== null && hasStrokeId(sample) && sample.strokeId === prev.strokeId) {
      const d = Math.hypot(replayNumber(sample.x) - replayNumber(prev.x), replayNumber(sample.y) - replayNumber(prev.y));
      stamps = Number.isFinite(d) ? Math.max(1, Math.floor(d / (r * 0.25))) + 1 : 0;
    }
    cells += stamps * (2 * r + 1) * (2 * r + 1);
    prev = sample;
  }
  return cells;
}

/** replaySculptSamplesSteps run to its end at once. */
export function replaySculptSamples(field, width, height, strokes, from, to, bounds = null) {
  drainSteps(replaySculptSamplesSteps(field, width, height, strokes, from, to, bounds));
}

/** Replays every sample of a sculpt record into `workingDepth` in place, in steps; `baseDepth` is not read. */
export function* applySculptOperationSteps(baseDepth, workingDepth, width, height, operation) {
  const strokes = operation?.strokes;
  if (!Array.isArray(strokes) || strokes.length === 0) return;
  yield* replaySculptSamplesSteps(workingDepth, width, height, strokes, 0, strokes.length);
}

/** Replays every sample of a sculpt record into `workingDepth` in place; `baseDepth` is not read. */
export function applySculptOperation(baseDepth, workingDepth, width, height, operation) {
  drainSteps(applySculptOperationSteps(baseDepth, workingDepth, width, height, operation));
}

/**
 * A box { x0, y0, x1, y1 } that holds every pixel a replay of the record can read or write, clipped to
 * the field (empty when the record stamps nothing). Reads never leave the stamps' boxes except for
 * smoothing's window, which reaches its mean radius (at most 18) further.
 */
export function sculptOperationBounds(operation, width, height) {
  const strokes = Array.isArray(operation?.strokes) ? operation.strokes : [];
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  let prev = null;
  for (const sample of strokes) {
    if (!sample) { prev = null; continue; }
    const reach = replayRadius(sample.radius) + (sample.mode === 'smooth' ? 18 : 0) + 1;
    const continues = prev !== null && hasStrokeId(sample) && sample.strokeId === prev.strokeId;
    const x = replayNumber(sample.x);
    const y = replayNumber(sample.y);
    const px = continues ? replayNumber(prev.x) : x;
    const py = continues ? replayNumber(prev.y) : y;
    x0 = Math.min(x0, Math.floor(Math.min(px, x)) - reach);
    x1 = Math.max(x1, Math.ceil(Math.max(px, x)) + reach);
    y0 = Math.min(y0, Math.floor(Math.min(py, y)) - reach);
    y1 = Math.max(y1, Math.ceil(Math.max(py, y)) + reach);
    prev = sample;
  }
  return { x0: Math.max(0, x0), y0: Math.max(0, y0), x1: Math.min(width - 1, x1), y1: Math.min(height - 1, y1) };
}
