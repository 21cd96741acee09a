// Straight and circular text as stack operations. A text is drawn as an alpha mask through the 2D canvas
// text facility (found at call time), read back over only the box its letters cover, softened, and
// changes the working depth under it. A record keeps its drawn mask while what the drawing reads stays
// the same, which gives what drawing it afresh for every composition gives; the kept masks are a cache
// bounded in bytes.
// Every pass is a generator that pauses between runs of rows, and each synchronous form runs it to its
// end. Everything after the read-back is pure and runs in Node on synthetic image data.
import { drainSteps, scaledProgress } from '../core/slicedRun.js';

/** Engraving lifts near-black ground around the letters to a faint floor, so the cut keeps a rim. */
export const LOCAL_ENGRAVE_BLACK_THRESHOLD = 0.04;
export const LOCAL_ENGRAVE_FLOOR = 0.008;
export const LOCAL_ENGRAVE_SUPPORT_STRENGTH = 1.0;

const DEFAULT_FONT_FAMILY = 'Arial';
const DEFAULT_FEATHER = 0.04;
const MAX_FEATHER_RADIUS = 24;
const MAX_EXPAND_RADIUS = 20;
const APPLIED_MODES = new Set(['relief', 'engrave', 'overlayFlat']);

// Cells of work between two yields: around a millisecond of any of these passes.
const STEP_CELLS = 1 << 17;
const rowsPerStep = (rowCells) => Math.max(1, Math.floor(STEP_CELLS / Math.max(1, rowCells)));

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

/** A straight text record; `heightMm` is left to the caller. */
export function createTextOperation(config) {
  return {
    id: config.id,
    type: 'text',
    enabled: true,
    text: config.text,
    mode: config.mode,
    fontFamily: config.fontFamily || DEFAULT_FONT_FAMILY,
    intensity: clamp(config.intensity, 0, 1),
    x: clamp(config.x, 0, 1),
    y: clamp(config.y, 0, 1),
    size: clamp(config.size, 0.02, 0.95),
    feather: clamp(config.feather ?? DEFAULT_FEATHER, 0, 0.15),
  };
}

/** A circular text record; `heightMm` is left to the caller. */
export function createTextCircularOperation(config) {
  return {
    id: config.id,
    type: 'textCircular',
    enabled: true,
    text: config.text,
    mode: config.mode,
    fontFamily: config.fontFamily || DEFAULT_FONT_FAMILY,
    intensity: clamp(config.intensity, 0, 1),
    cx: clamp(config.cx, 0, 1),
    cy: clamp(config.cy, 0, 1),
    radius: clamp(config.radius, 0.02, 0.48),
    fontSize: clamp(config.fontSize, 0.02, 0.95),
    letterSpacing: clamp(config.letterSpacing ?? 0.06, -0.1, 0.3),
    startAngle: clamp(config.startAngle ?? -90, -360, 360),
    direction: config.direction === 'ccw' ? 'ccw' : 'cw',
    baseline: config.baseline === 'inside' ? 'inside' : 'outside',
    feather: clamp(config.feather ?? DEFAULT_FEATHER, 0, 0.15),
  };
}


// ---------------------------------------------------------------------------------------------------
// Mask kernels. They work on a box-local field: `box` places a bw × bh buffer at (left, top) inside a
// field of fieldWidth × fieldHeight, and every field cell outside the buffer is 0. Windows are clipped
// to the field and divided by the field cells they cover, so a box that holds every non-zero cell gives
// the very values of a whole-field pass; the public helpers are the case of a box equal to the field.

const fieldBox = (width, height) => ({ left: 0, top: 0, width, height, fieldWidth: width, fieldHeight: height });

// Running sums are doubles, and a window whose last non-zero cell has left it reads exactly 0 (the sum
// restarts from 0), so nothing leaks past the reach of the blur. Hot loops live in small top-level
// functions: the engine keeps those fast.
// Two rows at a time keep two independent sums in flight. Each row comes padded with rb + 1 zeros in
// front and rb behind, so every step adds one cell and drops one without bounds tests: the window of
// column j is padded cells j + 1 .. j + 2rb + 1.
function blurRowPair(lineA, lineB, dst, oA, oB, n, rb, counts) {
  let sumA = 0;
  let sumB = 0;
  let lastA = -1;
  let lastB = -1;
  for (let p = rb + 1; p < 2 * rb + 1; p += 1) {
    const v = lineA[p];
    const w = lineB[p];
    sumA += v;
    sumB += w;
    if (v !== 0) lastA = p;
    if (w !== 0) lastB = p;
  }
  for (let j = 0; j < n; j += 1) {
    const p = j + 2 * rb + 1;
    const v = lineA[p];
    const w = lineB[p];
    sumA += v;
    sumB += w;
    if (v !== 0) lastA = p;
    if (w !== 0) lastB = p;
    sumA -= lineA[j];
    sumB -= lineB[j];
    const count = counts[j];
    if (lastA <= j) { sumA = 0; dst[oA + j] = 0; } else dst[oA + j] = sumA / count;
    if (lastB <= j) { sumB = 0; dst[oB + j] = 0; } else dst[oB + j] = sumB / count;
  }
}

// Cells of the field that the window of each box column covers.
function windowCounts(start, n, fieldSize, rb) {
  const counts = new Float64Array(n);
  for (let j = 0; j < n; j += 1) counts[j] = Math.min(fieldSize - 1, start + j + rb) - Math.max(0, start + j - rb) + 1;
  return counts;
}

// A row source: `readRow(y, line, at)` writes row y of the box into `line` from index `at`.
const fieldRows = (field, bw) => (y, line, at) => line.set(field.subarray(y * bw, y * bw + bw), at);

function* blurRowsSteps(readRow, dst, box, rb) {
  const { width: bw, height: bh } = box;
  const counts = windowCounts(box.left, bw, box.fieldWidth, rb);
  const lineA = new Float32Array(bw + 2 * rb + 1);
  const lineB = new Float32Array(lineA.length);
  const step = rowsPerStep(bw);
  for (let y = 0, since = 0; y < bh; y += 2, since += 2) {
    if (since >= step) {
      since = 0;
      yield y / bh;
    }
    readRow(y, lineA, rb + 1);
    // An odd last row goes through both lanes, into the same output row.
    const second = y + 1 < bh ? y + 1 : y;
    readRow(second, lineB, rb + 1);
    blurRowPair(lineA, lineB, dst, y * bw, second * bw, bw, rb, counts);
  }
}

// One step of the column sums: row `a` of `enter` comes into every column's window and row `s` of
// `leave` goes out (a row of zeros where there is none), and output row `o` is written. Returns the
// largest value written.
function blurColumnStep(enter, a, aRow, leave, s, dst, o, n, sums, lastNonZero, start, count, peak) {
  for (let c = 0; c < n; c += 1) {
    const v = enter[a + c];
    let sum = sums[c] + v;
    if (v !== 0) lastNonZero[c] = aRow;
    sum -= leave[s + c];
    if (lastNonZero[c] < start) {
      sum = 0;
      dst[o + c] = 0;
    } else {
      const w = Math.fround(sum / count);
      dst[o + c] = w;
      if (w > peak) peak = w;
    }
    sums[c] = sum;
  }
  return peak;
}

// The same along columns, every column of a row at once so memory is read in order. Gives the peak.
function* blurColumnsSteps(src, dst, box, rb) {
  const { top, width: bw, height: bh, fieldHeight } = box;
  const sums = new Float64Array(bw);
  const lastNonZero = new Int32Array(bw).fill(-1);
  const zeros = new Float32Array(bw);
  for (let r = 0; r < Math.min(rb, bh); r += 1) {
    for (let c = 0, i = r * bw; c < bw; c += 1, i += 1) {
      const v = src[i];
      sums[c] += v;
      if (v !== 0) lastNonZero[c] = r;
    }
  }
  let peak = 0;
  const step = rowsPerStep(bw);
  for (let y = 0; y < bh; y += 1) {
    if (y > 0 && y % step === 0) yield y / bh;
    const entering = y + rb < bh;
    const leaving = y > rb;
    const count = Math.min(fieldHeight - 1, top + y + rb) - Math.max(0, top + y - rb) + 1;
    peak = blurColumnStep(entering ? src : zeros, entering ? (y + rb) * bw : 0, y + rb, leaving ? src : zeros,
      leaving ? (y - rb - 1) * bw : 0, dst, y * bw, bw, sums, lastNonZero, y - rb, count, peak);
  }
  return peak;
}

const featherRadiusOf = (radius) => clamp(Math.round(radius), 0, MAX_FEATHER_RADIUS);
const expandRadiusOf = (radius) => clamp(Math.round(radius), 1, MAX_EXPAND_RADIUS);

function liftCells(out, gain, start, end) {
  // Rounding in the sliding sums can leave a cell a hair below 0; the lift clamps at both ends.
  for (let i = start; i < end; i += 1) out[i] = clamp(out[i] * gain, 0, 1);
}

// rb > 0; `readRow` gives the mask's rows, `out` receives the result, `temp` is scratch of its size.
function* featherSteps(readRow, box, rb, temp, out) {
  yield* scaledProgress(blurRowsSteps(readRow, temp, box, rb), 0, 0.45);
  const peak = yield* scaledProgress(blurColumnsSteps(temp, out, box, rb), 0.45, 0.9);
  if (peak > 0 && peak < 1) {
    const gain = Math.min(2, 1 / peak);
    for (let start = 0; start < out.length; start += STEP_CELLS) {
      liftCells(out, gain, start, Math.min(out.length, start + STEP_CELLS));
      yield 0.9 + 0.1 * (start / out.length);
    }
  }
  return out;
}

// Sliding maxima over 2r + 1 cells (van Herk / Gil-Werman): prefix and suffix maxima within blocks of
// the window's length, over lines padded with r zeros each side, give any window as the larger of one
// suffix and one prefix. Mask values are never negative, so the zero padding stands for the clipping.
function maxInto(src, s, other, t, dst, o, n) {
  for (let c = 0; c < n; c += 1) {
    const a = src[s + c];
    const b = other[t + c];
    dst[o + c] = a > b ? a : b;
  }
}

function blockMaxima(line, prefix, suffix, padded, k) {
  for (let p0 = 0; p0 < padded; p0 += k) {
    const p1 = Math.min(padded, p0 + k);
    let m = line[p0];
    prefix[p0] = m;
    for (let p = p0 + 1; p < p1; p += 1) {
      const v = line[p];
      m = v > m ? v : m;
      prefix[p] = m;
    }
    m = line[p1 - 1];
    suffix[p1 - 1] = m;
    for (let p = p1 - 2; p >= p0; p -= 1) {
      const v = line[p];
      m = v > m ? v : m;
      suffix[p] = m;
    }
  }
}

function* maxRowsSteps(src, dst, box, r) {
  const { width: n, height: bh } = box;
  const padded = n + 2 * r;
  const line = new Float32Array(padded);
  const prefix = new Float32Array(padded);
  const suffix = new Float32Array(padded);
  const step = rowsPerStep(padded * 2);
  for (let y = 0, row = 0; y < bh; y += 1, row += n) {
    if (y > 0 && y % step === 0) yield y / bh;
    line.set(src.subarray(row, row + n), r);
    blockMaxima(line, prefix, suffix, padded, 2 * r + 1);
    maxInto(suffix, 0, prefix, 2 * r, dst, row, n);
  }
}

// Rows p0 .. p0 + k - 1 of the padded column field (padded row p is source row p - r, or zeros) as
// running maxima from the block's last row up.
function columnSuffixMaxima(src, bh, r, suffix, p0, k, padded) {
  const bw = suffix.length / k;
  const n = Math.min(padded, p0 + k) - p0;
  for (let q = n - 1; q >= 0; q -= 1) {
    const o = q * bw;
    const row = p0 + q - r;
    const inside = row >= 0 && row < bh;
    if (q === n - 1) {
      if (inside) suffix.set(src.subarray(row * bw, row * bw + bw), o); else suffix.fill(0, o, o + bw);
    } else if (inside) {
      maxInto(src, row * bw, suffix, o + bw, suffix, o, bw);
    } else {
      suffix.copyWithin(o, o + bw, o + 2 * bw);
    }
  }
}

// Adds source row `s` (or zeros, -1) to the running prefix maxima and writes the larger of those and
// suffix row `so` as output row `o`.
function prefixStep(src, s, running, suffix, so, dst, o, n) {
  for (let c = 0; c < n; c += 1) {
    const v = s >= 0 ? src[s + c] : 0;
    const p = running[c];
    const m = p > v ? p : v;
    running[c] = m;
    const a = suffix[so + c];
    dst[o + c] = a > m ? a : m;
  }
}

// The same down the columns, a block of 2r + 1 padded rows at a time: output row y is the larger of
// its own block's suffix maximum and the next block's prefix maximum, which one running row carries.
function* maxColumnsSteps(src, dst, box, r) {
  const { width: bw, height: bh } = box;
  const k = 2 * r + 1;
  const padded = bh + 2 * r;
  const suffix = new Float32Array(k * bw);
  const running = new Float32Array(bw);
  const step = rowsPerStep(bw * 2);
  columnSuffixMaxima(src, bh, r, suffix, 0, k, padded);
  for (let b0 = 0, since = 0; b0 < bh; b0 += k, since += k) {
    if (since >= step) {
      since = 0;
      yield b0 / bh;
    }
    dst.set(suffix.subarray(0, bw), b0 * bw);
    running.fill(0);
    for (let y = b0 + 1; y < Math.min(bh, b0 + k); y += 1) {
      // The window of row y ends at padded row y + 2r, source row y + r.
      prefixStep(src, y + r < bh ? (y + r) * bw : -1, running, suffix, (y - b0) * bw, dst, y * bw, bw);
    }
    if (b0 + k < bh) columnSuffixMaxima(src, bh, r, suffix, b0 + k, k, padded);
  }
}

function* expandSteps(mask, box, r, temp, out) {
  yield* scaledProgress(maxRowsSteps(mask, temp, box, r), 0, 0.5);
  yield* scaledProgress(maxColumnsSteps(temp, out, box, r), 0.5, 1);
  return out;
}

/** Box blur of radius round(radius) (0 to 24) with shrinking border windows and a peak lift; a new field. */
export function featherMask(mask, width, height, radius) {
  const rb = featherRadiusOf(radius);
  if (!(rb > 0)) return mask;
  const temp = takeField(mask.length);
  try {
    return drainSteps(featherSteps(fieldRows(mask, width), fieldBox(width, height), rb, temp, new Float32Array(mask.length)));
  } finally {
    giveField(temp);
  }
}

/** Square maximum of radius round(radius) (1 to 20), clipped to the field; a new field. */
export function expandMask(mask, width, height, radius) {
  const r = expandRadiusOf(radius);
  const temp = takeField(mask.length);
  try {
    return drainSteps(expandSteps(mask, fieldBox(width, height), r, temp, new Float32Array(mask.length)));
  } finally {
    giveField(temp);
  }
}

// ---------------------------------------------------------------------------------------------------
// What the text module keeps between compositions: the shapes of drawn texts, a few work fields and the
// drawing surface. All of it counts against one budget of TEXT_CACHE_BYTES_PER_CELL bytes per cell of
// the field the texts are drawn for; past it the shapes used longest ago are dropped (a dropped shape
// is drawn again when it is needed, to the same bits). A single shape larger than the budget is used
// for its composition and not kept.

/** Bytes per field cell that kept text shapes, work fields and the drawing surface may take together. */
export const TEXT_CACHE_BYTES_PER_CELL = 16;

const store = {
  budget: 0,
  bytes: 0,
  shapes: new Map(), // cached shape → true, the one used longest ago first
  fields: [], // work fields not in use
  surface: null, // { canvas, context, width, height, bytes }
  generation: 0,
};

/** What the kept text data take now and may take: { bytes, budget }. */
export function textCacheUse() {
  return { bytes: store.bytes, budget: store.budget };
}

function setBudgetFor(width, height) {
  store.budget = TEXT_CACHE_BYTES_PER_CELL * width * height;
  trimStore();
}

// A work field may be kept while it is at most an eighth of the budget (half a field), the drawing
// surface while it is at most a quarter (a whole field): together they leave the shapes half of it.
const keepable = (bytes) => bytes <= store.budget / 8;
const keepableSurface = (bytes) => bytes <= store.budget / 4;

/** A work field of `length` cells (contents undefined), from the kept ones when one is long enough. */
function takeField(length) {
  let best = -1;
  for (let i = 0; i < store.fields.length; i += 1) {
    const field = store.fields[i];
    if (field.length >= length && (best < 0 || field.length < store.fields[best].length)) best = i;
  }
  if (best < 0) return new Float32Array(length);
  const [field] = store.fields.splice(best, 1);
  store.bytes -= field.byteLength;
  return field.length === length ? field : field.subarray(0, length);
}

/** Hands a field from takeField back; at most two are kept. */
function giveField(view) {
  const field = view.length * 4 === view.buffer.byteLength ? view : new Float32Array(view.buffer);
  if (!keepable(field.byteLength)) return;
  store.fields.push(field);
  store.bytes += field.byteLength;
  if (store.fields.length > 2) store.bytes -= store.fields.shift().byteLength;
  trimStore();
}

function shapeBytes(shape) {
  const { derived, spare } = shape;
  return (shape.alpha?.byteLength ?? 0) + (derived ? derived.soft.byteLength + (derived.support?.byteLength ?? 0) : 0)
    + (spare?.soft?.byteLength ?? 0) + (spare?.support?.byteLength ?? 0);
}

/** Counts a cached shape's arrays again after they changed, and trims. */
function recount(shape) {
  if (!shape.cached) return;
  const bytes = shapeBytes(shape);
  store.bytes += bytes - shape.bytes;
  shape.bytes = bytes;
  trimStore();
}

function cacheShape(shape) {
  shape.cached = true;
  shape.bytes = 0;
  store.shapes.set(shape, true);
  recount(shape);
}

function touchShape(shape) {
  store.shapes.delete(shape);
  store.shapes.set(shape, true);
}

// An application that holds the shape keeps its arrays; only the cache lets go of them.
function uncacheShape(shape) {
  if (!shape.cached) return;
  store.shapes.delete(shape);
  store.bytes -= shape.bytes;
  shape.bytes = 0;
  shape.cached = false;
  if (shape.entry?.shape === shape) shape.entry.shape = null;
}

function trimStore() {
  for (const shape of store.shapes.keys()) {
    if (store.bytes <= store.budget) return;
    uncacheShape(shape);
  }
  while (store.bytes > store.budget && store.fields.length > 0) store.bytes -= store.fields.shift().byteLength;
  if (store.bytes > store.budget) releaseSurface();
}

// ---------------------------------------------------------------------------------------------------
// From read-back to depth (pure).

const ALPHA_TO_MASK = Float32Array.from({ length: 256 }, (_, a) => a / 255);
// The alpha byte of an RGBA pixel read as one 32-bit word, whatever the byte order.
const LITTLE_ENDIAN = new Uint8Array(Uint32Array.of(1).buffer)[0] === 1;
const ALPHA_BITS = LITTLE_ENDIAN ? 0xff000000 : 0xff;

const pixelWords = (rgba, count) => new Uint32Array(rgba.buffer, rgba.byteOffset, count);

/**
 * The text mask of a read-back: `rgba` stays the pixel store (a pixel's mask value is its alpha / 255),
 * with the bounding box of the covered pixels (alpha above 0; null when none is) and the font size used.
 */
export function textMaskFromImageData(rgba, width, height, fontPx) {
  const bytes = rgba.byteOffset % 4 === 0 ? rgba : rgba.slice();
  const pixels = pixelWords(bytes, width * height);
  let minX = width;
  let minY = height;
  let maxX = -1;
  let maxY = -1;
  for (let y = 0, row = 0; y < height; y += 1, row += width) {
    const first = firstInked(pixels, row, row + width);
    if (first < 0) continue;
    const last = lastInked(pixels, first, row + width);
    if (minY === height) minY = y;
    maxY = y;
    if (first - row < minX) minX = first - row;
    if (last - row > maxX) maxX = last - row;
  }
  const bounds = maxY >= 0 ? { minX, minY, maxX, maxY } : null;
  return { rgba: bytes, width, height, bounds, fontPx };
}

// The first pixel of words[start..end) with alpha above 0, or −1. Most rows are empty: four at a time.
function firstInked(pixels, start, end) {
  let first = start;
  while (first + 4 <= end && ((pixels[first] | pixels[first + 1] | pixels[first + 2] | pixels[first + 3]) & ALPHA_BITS) === 0) first += 4;
  while (first < end && (pixels[first] & ALPHA_BITS) === 0) first += 1;
  return first === end ? -1 : first;
}

// The last pixel of words[first..end) with alpha above 0, given that `first` has.
function lastInked(pixels, first, end) {
  let last = end - 1;
  while ((pixels[last] & ALPHA_BITS) === 0) last -= 1;
  return last;
}

/**
 * Alpha bytes of `rows` read-back rows of rw pixels into `region` (rw bytes a row) from its row r0; each
 * row's first and last inked column go to `firsts` and `lasts` (−1 for a row without ink).
 */
function takeAlphaRows(rgba, rw, rows, region, r0, firsts, lasts) {
  const pixels = pixelWords(rgba, rw * rows);
  for (let r = 0; r < rows; r += 1) {
    const row = r * rw;
    const first = firstInked(pixels, row, row + rw);
    const at = r0 + r;
    if (first < 0) {
      firsts[at] = -1;
      lasts[at] = -1;
      continue;
    }
    const last = lastInked(pixels, first, row + rw);
    firsts[at] = first - row;
    lasts[at] = last - row;
    for (let p = first, o = at * rw + (first - row); p <= last; p += 1, o += 1) region[o] = rgba[p * 4 + 3];
  }
}

// The shape of a text on its field: the drawn alpha over the covered box, and what the depth step derives
// from it (the softened mask, the engraving's support). It depends on the drawing and the feather only,
// so a composition that re-runs a text over part of the field, or after a change of its height, uses it
// again without drawing anything. `users` counts the applications that hold it (they may be paused).

function newShape(width, height, fontPx, bounds, alpha, spare = null) {
  return { width, height, fontPx, bounds, alpha, derived: null, spare, users: 0, cached: false, bytes: 0, entry: null };
}

/** A shape from a whole-field read-back (textMaskFromImageData). */
function shapeOfMask(textMask) {
  const { rgba, width, height, bounds, fontPx } = textMask;
  if (!bounds) return newShape(width, height, fontPx, null, null);
  const { minX, minY, maxX, maxY } = bounds;
  const bw = maxX - minX + 1;
  const alpha = new Uint8Array(bw * (maxY - minY + 1));
  for (let y = minY, o = 0; y <= maxY; y += 1, o += bw) {
    for (let x = 0, p = (y * width + minX) * 4 + 3; x < bw; x += 1, p += 4) alpha[o + x] = rgba[p];
  }
  return newShape(width, height, fontPx, bounds, alpha);
}

// Rows of the mask from the shape's alpha: alpha / 255 over the covered columns, 0 elsewhere.
function alphaRows(shape, box) {
  const { left, top, width: bw } = box;
  const { minX, minY, maxX, maxY } = shape.bounds;
  const covered = maxX - minX + 1;
  const alpha = shape.alpha;
  return (y, line, at) => {
    line.fill(0, at, at + bw);
    const fy = top + y;
    if (fy < minY || fy > maxY) return;
    for (let i = (fy - minY) * covered, end = i + covered, o = at + minX - left; i < end; i += 1, o += 1) {
      line[o] = ALPHA_TO_MASK[alpha[i]];
    }
  };
}

function featherRadius(operation, fontPx) {
  const feather = clamp(operation.feather ?? DEFAULT_FEATHER, 0, 0.15);
  return Math.min(MAX_FEATHER_RADIUS, Math.round(fontPx * feather));
}

// r2 is at most 12, inside both the growth's and the blur's radius limits: each widens by r2.
const growthRadius = (fr) => Math.max(1, Math.round(fr * 0.5));

/** The covered box widened by `grow`, clipped to the field: { left, top, width, height, fieldWidth, fieldHeight }. */
function widenedBox(shape, grow) {
  const { width, height } = shape;
  const { minX, minY, maxX, maxY } = shape.bounds;
  const left = Math.max(0, minX - grow);
  const top = Math.max(0, minY - grow);
  return {
    left, top, width: Math.min(width - 1, maxX + grow) - left + 1, height: Math.min(height - 1, maxY + grow) - top + 1,
    fieldWidth: width, fieldHeight: height,
  };
}

// A field of `length` cells from the arrays of the shape this one replaced, else a new one.
function spareField(shape, name, length) {
  const field = shape.spare?.[name];
  if (field?.length !== length) return new Float32Array(length);
  shape.spare[name] = null;
  return field;
}

/**
 * The softened mask of a feather radius over the box that the engraving reaches (the widest mode):
 * { fr, r2, box, soft, support }. Values do not depend on the box as long as it holds every non-zero
 * cell, so every mode reads this one. A shape keeps the one of its last feather radius; the support is
 * made when an engraving first needs it.
 */
function* derivedSteps(shape, fr) {
  const kept = shape.derived;
  if (kept?.fr === fr) return kept;
  const r2 = growthRadius(fr);
  const box = widenedBox(shape, fr + 2 * r2);
  const cells = box.width * box.height;
  // The arrays of the last radius serve again unless another application may still be reading them;
  // the shape shows none meanwhile, so nothing reads them half made.
  if (kept && shape.users <= 1) shape.spare = { soft: kept.soft, support: kept.support };
  shape.derived = null;
  recount(shape);
  const maskRows = alphaRows(shape, box);
  const soft = spareField(shape, 'soft', cells);
  if (fr > 0) {
    const temp = takeField(cells);
    try {
      yield* featherSteps(maskRows, box, fr, temp, soft);
    } finally {
      giveField(temp);
    }
  } else {
    const step = rowsPerStep(box.width);
    for (let y = 0; y < box.height; y += 1) {
      maskRows(y, soft, y * box.width);
      if ((y + 1) % step === 0) yield y / box.height;
    }
  }
  const derived = { fr, r2, box, soft, support: null };
  shape.derived = derived;
  recount(shape);
  return derived;
}

function* supportSteps(shape, derived) {
  if (derived.support) return derived.support;
  const { box, soft, r2 } = derived;
  const cells = soft.length;
  const temp = takeField(cells);
  const grown = takeField(cells);
  let support;
  try {
    yield* scaledProgress(expandSteps(soft, box, r2, temp, grown), 0, 0.5);
    support = yield* scaledProgress(featherSteps(fieldRows(grown, box.width), box, r2, temp, spareField(shape, 'support', cells)), 0.5, 1);
  } finally {
    giveField(grown);
    giveField(temp);
  }
  derived.support = support;
  if (shape.derived === derived) recount(shape);
  return support;
}

// Each record has an entry with the key of what its last drawing read and what that drawing gave: the
// font size and covered box, which stay known when the cache lets the shape go, and the shape itself.
// A record drawn again with other inputs, another field size or after clearTextShapes draws afresh.
const entries = new WeakMap();

const DRAWING_INPUTS = Object.freeze({
  text: ['text', 'fontFamily', 'x', 'y', 'size'],
  textCircular: ['text', 'fontFamily', 'cx', 'cy', 'radius', 'fontSize', 'letterSpacing', 'startAngle', 'direction', 'baseline'],
});

/** Everything the drawing reads of a record, with the field size, as one key; null when a value is no primitive. */
function drawingKey(operation, width, height) {
  const type = operation.type === 'textCircular' ? 'textCircular' : 'text';
  const parts = [type, width, height];
  for (const field of DRAWING_INPUTS[type]) {
    const value = operation[field];
    if (value !== null && (typeof value === 'object' || typeof value === 'function')) return null;
    parts.push(typeof value, String(value));
  }
  return JSON.stringify(parts);
}

/** The record's entry when it describes the record's drawing on a width × height field, else null. */
function currentEntry(operation, width, height) {
  const entry = entries.get(operation);
  const key = drawingKey(operation, width, height);
  return entry && key !== null && entry.key === key && entry.generation === store.generation ? entry : null;
}

/** The shape of a record's text on a width × height field: the kept one, or a new drawing. */
function* textShapeSteps(operation, width, height) {
  setBudgetFor(width, height);
  const entry = currentEntry(operation, width, height);
  if (entry?.shape) {
    touchShape(entry.shape);
    return entry.shape;
  }
  // Redrawn: the arrays of the record's last shape serve again unless an application still holds them.
  const old = entries.get(operation)?.shape ?? null;
  let spare = null;
  if (old) {
    uncacheShape(old);
    if (old.users === 0 && old.derived) spare = { soft: old.derived.soft, support: old.derived.support };
  }
  // What the drawing reads is taken now: the record may change while the drawing is paused.
  const key = drawingKey(operation, width, height);
  const drawn = yield* drawTextBoxSteps(width, height, operation);
  return installDrawing(operation, key, width, height, drawn, spare);
}

/** Makes a drawing the record's entry under `key` (when it has one) and gives its shape. */
function installDrawing(operation, key, width, height, drawn, spare) {
  // A shape that covers nothing is not kept in the cache, so it holds no spare arrays either.
  const shape = newShape(width, height, drawn.fontPx, drawn.bounds, drawn.alpha, drawn.bounds ? spare : null);
  if (key !== null) {
    // Another composition may have drawn the record while this drawing was paused.
    const installed = entries.get(operation)?.shape;
    if (installed) uncacheShape(installed);
    const next = { key, generation: store.generation, width, height, fontPx: drawn.fontPx, bounds: drawn.bounds, shape };
    entries.set(operation, next);
    shape.entry = next;
    if (shape.bounds) cacheShape(shape);
  }
  return shape;
}

/**
 * What drawing the record elsewhere takes, when a drawing of it on a width × height field would be kept
 * and none is: { key, generation, record }, `record` holding only what the drawing reads; else null.
 */
export function textDrawingWanted(operation, width, height) {
  if (!drawsAnything(operation, width, height) || currentEntry(operation, width, height)?.shape) return null;
  const key = drawingKey(operation, width, height);
  if (key === null) return null;
  const type = operation.type === 'textCircular' ? 'textCircular' : 'text';
  const record = { type };
  for (const field of DRAWING_INPUTS[type]) record[field] = operation[field];
  return { key, generation: store.generation, record };
}

/**
 * Keeps drawTextBox's result for `wanted.record` (made elsewhere, on a surface like this page's) as the
 * record's shape, unless the record has changed since, or been drawn meanwhile. Says whether it did.
 */
export function adoptTextDrawing(operation, width, height, wanted, drawn) {
  if (wanted.generation !== store.generation || drawingKey(operation, width, height) !== wanted.key) return false;
  if (currentEntry(operation, width, height)?.shape) return false;
  setBudgetFor(width, height);
  installDrawing(operation, wanted.key, width, height, drawn, null);
  return true;
}

/** Forgets every kept text shape, so the next composition draws each text afresh. */
export function clearTextShapes() {
  store.generation += 1;
  for (const shape of [...store.shapes.keys()]) uncacheShape(shape);
}

// One row of the box for "relief" (sign +1) and "engrave" (sign -1, with the floor under the support).
function raiseOrCutRow(working, i, soft, support, l, n, signedDelta, strength) {
  for (let x = 0; x < n; x += 1, i += 1, l += 1) {
    let v = working[i];
    let changed = false;
    if (support !== null) {
      const p = support[l];
      if (p > 0 && v <= LOCAL_ENGRAVE_BLACK_THRESHOLD) {
        const floor = LOCAL_ENGRAVE_FLOOR * p * LOCAL_ENGRAVE_SUPPORT_STRENGTH;
        if (floor > v) {
          v = floor;
          changed = true;
        }
      }
    }
    const m = soft[l];
    if (m > 0) {
      v += signedDelta * (strength * m);
      changed = true;
    }
    if (changed) working[i] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
}

function plateauRow(working, i, soft, l, n, plateau, delta, strength) {
  for (let x = 0; x < n; x += 1, i += 1, l += 1) {
    const m = soft[l];
    if (m > 0) {
      const v = working[i];
      const next = v + (plateau + delta * (strength * m) - v) * m;
      working[i] = next < 0 ? 0 : next > 1 ? 1 : next;
    }
  }
}

// Adds the working depth under soft values above 0.25 in one row to sums[0], and their count to sums[1].
function meanRow(working, i, soft, l, n, sums) {
  let sum = sums[0];
  let count = sums[1];
  for (let x = 0; x < n; x += 1, i += 1, l += 1) {
    if (soft[l] > 0.25) {
      sum += working[i];
      count += 1;
    }
  }
  sums[0] = sum;
  sums[1] = count;
}

// The engraving's support is read only where the depth is near black: without such a cell it is not needed.
function hasNearBlackRow(working, start, end) {
  for (let i = start; i <= end; i += 1) {
    if (working[i] <= LOCAL_ENGRAVE_BLACK_THRESHOLD) return true;
  }
  return false;
}

/** The box outside which a shape's mode reads and writes nothing: its covered box widened by blur and growth. */
function reachOf(shape, operation) {
  const fr = featherRadius(operation, shape.fontPx);
  return widenedBox(shape, fr + (operation.mode === 'engrave' ? 2 * growthRadius(fr) : 0));
}

/**
 * Changes `workingDepth` under a shape by the record's mode, height and intensity, over the cells of
 * `rect` (null: everywhere) inside the shape's reach. Only "relief" and "engrave" may be limited to a
 * rectangle: each of their cells changes from its own value alone, while the plateau of "overlayFlat"
 * is the mean over the whole text.
 */
function* applyShapeSteps(workingDepth, width, operation, zHeightMm, shape, rect) {
  // Everything read of the record is read before the first pause.
  const mode = operation.mode;
  if (!APPLIED_MODES.has(mode) || !shape.bounds) return;
  const reach = reachOf(shape, operation);
  const strength = clamp(operation.intensity, 0, 1);
  const delta = (operation.heightMm ?? 0.5) / (zHeightMm || 1);
  const derived = yield* scaledProgress(derivedSteps(shape, featherRadius(operation, shape.fontPx)), 0, 0.4);
  const { box, soft } = derived;
  let x0 = reach.left;
  let y0 = reach.top;
  let x1 = reach.left + reach.width - 1;
  let y1 = reach.top + reach.height - 1;
  if (rect) {
    x0 = Math.max(x0, rect.x0);
    y0 = Math.max(y0, rect.y0);
    x1 = Math.min(x1, rect.x1);
    y1 = Math.min(y1, rect.y1);
    if (x0 > x1 || y0 > y1) return;
  }
  const n = x1 - x0 + 1;
  const rows = y1 - y0 + 1;
  const step = rowsPerStep(n);
  // Cell (x, y) of the field is cell (y - box.top) × box.width + (x - box.left) of the shape's box.
  const at = (y) => (y - box.top) * box.width + (x0 - box.left);
  if (mode === 'overlayFlat') {
    // The mean is taken before any pixel is written.
    const sums = new Float64Array(2);
    for (let y = y0; y <= y1; y += 1) {
      meanRow(workingDepth, y * width + x0, soft, at(y), n, sums);
      if ((y - y0 + 1) % step === 0) yield 0.4 + 0.3 * ((y - y0 + 1) / rows);
    }
    const plateau = sums[1] > 0 ? sums[0] / sums[1] : 0.5;
    for (let y = y0; y <= y1; y += 1) {
      plateauRow(workingDepth, y * width + x0, soft, at(y), n, plateau, delta, strength);
      if ((y - y0 + 1) % step === 0) yield 0.7 + 0.3 * ((y - y0 + 1) / rows);
    }
    return;
  }
  const engrave = mode === 'engrave';
  let support = null;
  if (engrave) {
    let nearBlack = false;
    for (let y = y0; y <= y1 && !nearBlack; y += 1) {
      nearBlack = hasNearBlackRow(workingDepth, y * width + x0, y * width + x1);
      if ((y - y0 + 1) % step === 0) yield 0.4;
    }
    if (nearBlack) support = yield* scaledProgress(supportSteps(shape, derived), 0.4, 0.7);
  }
  const signedDelta = engrave ? -delta : delta;
  for (let y = y0; y <= y1; y += 1) {
    raiseOrCutRow(workingDepth, y * width + x0, soft, support, at(y), n, signedDelta, strength);
    if ((y - y0 + 1) % step === 0) yield 0.7 + 0.3 * ((y - y0 + 1) / rows);
  }
}

/**
 * Changes `workingDepth` under a drawn mask by the record's mode, height and intensity. Every pass runs
 * over the covered box widened by the blur and growth radii: outside it every mask value is 0.
 */
export function applyTextMask(workingDepth, width, height, operation, zHeightMm, textMask) {
  if (!APPLIED_MODES.has(operation.mode) || !textMask?.bounds) return;
  drainSteps(applyShapeSteps(workingDepth, width, operation, zHeightMm, shapeOfMask({ ...textMask, width, height }), null));
}

// ---------------------------------------------------------------------------------------------------
// Drawing.

// Control characters in a family name (a project file can carry them) make the canvas drop the whole
// font assignment silently; they are removed, and a name the canvas still refuses falls back to Arial.
const CONTROL_CHARACTERS = /\p{Cc}/gu;

function cssFont(fontPx, family) {
  return `700 ${fontPx}px "${family.replace(/["\\]/g, '\\$&')}"`;
}

const UNSET_FONT = '10px sans-serif';

function setFont(context, fontPx, fontFamily) {
  const family = String(fontFamily ?? '').replace(CONTROL_CHARACTERS, '') || DEFAULT_FONT_FAMILY;
  // A refused assignment leaves the value before it, which no accepted bold font can equal.
  context.font = UNSET_FONT;
  const before = context.font;
  context.font = cssFont(fontPx, family);
  if (context.font === before) context.font = cssFont(fontPx, DEFAULT_FONT_FAMILY);
}

function createCanvas(width, height) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(width, height);
  if (globalThis.document?.createElement) {
    const canvas = globalThis.document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas;
  }
  throw new Error('Text needs a 2D canvas to draw its letters, and none is available here.');
}

/** A new surface of width × height with the text style set, hinted to be read back. */
function newSurface(width, height) {
  const canvas = createCanvas(width, height);
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error(`Could not create a ${width} × ${height} drawing surface for text.`);
  context.fillStyle = '#fff';
  context.textAlign = 'center';
  context.textBaseline = 'middle';
  return { canvas, context, width, height, bytes: width * height * 4 };
}

/**
 * A surface to draw a frame on, transparent over its read box, which the drawing holds until
 * giveSurface: the kept one when it is large enough (clearing part of it costs far less than the memory
 * of a fresh one), else a new one. A surface larger than the frame draws the same pixels in it, except
 * past the field's right or bottom edge, where the frame's own edge must be the surface's. Each pixel is
 * drawn over on its own, so what is left outside the read box changes nothing inside it.
 */
function* takeSurfaceSteps(frame, width, height) {
  const fw = frame.right + 1;
  const fh = frame.bottom + 1;
  const atRight = frame.right === width - 1;
  const atBottom = frame.bottom === height - 1;
  const kept = store.surface;
  if (kept && kept.width >= fw && kept.height >= fh && (!atRight || kept.width === fw) && (!atBottom || kept.height === fh)) {
    store.surface = null;
    store.bytes -= kept.bytes;
    const { context } = kept;
    context.setTransform(1, 0, 0, 1, 0, 0);
    let cleared = false;
    try {
      // The canvas defers its work to the next read-back: a one-pixel read after each band does it now.
      // Clearing costs far less per pixel than the other passes.
      const { x0, y0, x1, y1 } = frame.read;
      const rw = x1 - x0 + 1;
      const band = rowsPerStep(rw) * 8;
      for (let y = y0; y <= y1; y += band) {
        context.clearRect(x0, y, rw, Math.min(band, y1 + 1 - y));
        context.getImageData(x0, y, 1, 1);
        yield;
      }
      cleared = true;
    } finally {
      // A drawing closed meanwhile hands the surface back.
      if (!cleared) giveSurface(kept);
    }
    return kept;
  }
  const surface = newSurface(fw, fh);
  // The canvas takes its memory at its first use; that is a step of its own.
  surface.context.getImageData(0, 0, 1, 1);
  yield;
  return surface;
}

// A canvas of no pixels lets its memory go now rather than at some later collection.
function freeSurface(surface) {
  surface.canvas.width = 0;
  surface.canvas.height = 0;
}

/** Keeps the larger of a drawing's surface and the kept one, within the budget. */
function giveSurface(surface) {
  const kept = store.surface;
  if (!keepableSurface(surface.bytes) || (kept && kept.bytes > surface.bytes)) {
    freeSurface(surface);
    return;
  }
  releaseSurface();
  store.surface = surface;
  store.bytes += surface.bytes;
  trimStore();
}

function releaseSurface() {
  const kept = store.surface;
  if (!kept) return;
  store.surface = null;
  store.bytes -= kept.bytes;
  freeSurface(kept);
}

/** Font size in pixels of a straight text on a width × height field. */
export function straightTextFontPx(operation, width, height) {
  return Math.max(8, Math.round(Math.min(width, height) * clamp(operation.size, 0.02, 0.95)));
}

/**
 * Where each glyph of a circular text goes: `measure(char, fontPx)` gives a character's advance width.
 * Returns the final font size, the layout radius and one { char, x, y, rotation } per code point.
 */
export function layoutCircularText(operation, width, height, measure) {
  const chars = Array.from(String(operation.text ?? '').trim());
  const shortSide = Math.min(width, height);
  const cx = clamp(operation.cx, 0, 1) * width;
  const cy = clamp(operation.cy, 0, 1) * height;
  const r0 = Math.max(4, shortSide * clamp(operation.radius, 0.02, 0.48));
  const fontMax = Math.max(16, Math.round(shortSide * 0.28));
  let fontPx = clamp(Math.round(r0 * clamp(operation.fontSize, 0.08, 0.75)), 8, fontMax);
  if (chars.length === 0) return { fontPx, radius: r0, glyphs: [] };

  const spacingFactor = clamp(operation.letterSpacing, -0.1, 0.3);
  const sign = operation.direction === 'ccw' ? -1 : 1;
  const inside = operation.baseline === 'inside';
  const offset = inside ? -0.34 : 0.34;
  const a0 = (clamp(operation.startAngle, -360, 360) * Math.PI) / 180;

  const measureAt = (px) => {
    const widths = chars.map((c) => measure(c, px));
    const spacing = spacingFactor * px;
    const length = widths.reduce((s, w) => s + w, 0) + Math.max(0, chars.length - 1) * spacing;
    return { widths, spacing, length };
  };
  let run = measureAt(fontPx);
  const fitRadius = Math.max(6, r0 + offset * fontPx);
  const room = fitRadius * 2 * Math.PI * 0.92;
  if (run.length > room) {
    fontPx = clamp(Math.round(fontPx * clamp(room / Math.max(1, run.length), 0.65, 1)), 8, fontMax);
    run = measureAt(fontPx);
  }
  const radius = Math.max(6, r0 + offset * fontPx);
  let angle = a0 - sign * (run.length / 2 / radius);
  const glyphs = chars.map((char, i) => {
    const half = run.widths[i] / 2;
    angle += sign * (half / radius);
    const glyph = {
      char,
      x: cx + Math.cos(angle) * radius,
      y: cy + Math.sin(angle) * radius,
      rotation: angle + sign * (Math.PI / 2) + (inside ? Math.PI : 0),
    };
    angle += sign * ((half + run.spacing) / radius);
    return glyph;
  });
  return { fontPx, radius, glyphs };
}

// The ink of measured text round its anchor (ax, ay), turned by (cos, sin): { x0, y0, x1, y1 } in field
// pixels, or null when the canvas gives no ink box.
function inkOf(metrics, ax, ay, cos, sin, into) {
  const left = -metrics.actualBoundingBoxLeft;
  const right = metrics.actualBoundingBoxRight;
  const up = -metrics.actualBoundingBoxAscent;
  const down = metrics.actualBoundingBoxDescent;
  if (![left, right, up, down].every(Number.isFinite)) return null;
  const box = into ?? { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
  for (const [x, y] of [[left, up], [right, up], [left, down], [right, down]]) {
    const px = ax + cos * x - sin * y;
    const py = ay + sin * x + cos * y;
    box.x0 = Math.min(box.x0, px);
    box.y0 = Math.min(box.y0, py);
    box.x1 = Math.max(box.x1, px);
    box.y1 = Math.max(box.y1, py);
  }
  return box;
}

/**
 * How a record's text is drawn on a width × height field: { fontPx, ink, empty, draw(context) }. `draw`
 * paints it on a surface whose pixels are the field's; `ink` is where the canvas says the letters are
 * (null: it does not say); `empty` means no glyph. `measure` is a context to measure with.
 */
function planDrawing(measure, operation, width, height) {
  const family = operation.fontFamily;
  if (operation.type === 'textCircular') {
    let fontSet = 0;
    const useFont = (px) => {
      if (px !== fontSet) setFont(measure, px, family);
      fontSet = px;
    };
    const { fontPx, glyphs } = layoutCircularText(operation, width, height, (char, px) => {
      useFont(px);
      return measure.measureText(char).width;
    });
    useFont(fontPx);
    let ink = glyphs.length > 0 ? undefined : null;
    for (const glyph of glyphs) {
      if (ink === null) break;
      ink = inkOf(measure.measureText(glyph.char), glyph.x, glyph.y, Math.cos(glyph.rotation), Math.sin(glyph.rotation), ink);
    }
    return {
      fontPx, ink, empty: glyphs.length === 0,
      draw(context) {
        setFont(context, fontPx, family);
        for (const glyph of glyphs) {
          context.setTransform(1, 0, 0, 1, glyph.x, glyph.y);
          context.rotate(glyph.rotation);
          context.fillText(glyph.char, 0, 0);
        }
        context.setTransform(1, 0, 0, 1, 0, 0);
      },
    };
  }
  const fontPx = straightTextFontPx(operation, width, height);
  setFont(measure, fontPx, family);
  const text = String(operation.text);
  const ax = clamp(operation.x, 0, 1) * width;
  const ay = clamp(operation.y, 0, 1) * height;
  return {
    fontPx, ink: inkOf(measure.measureText(text), ax, ay, 1, 0, null), empty: false,
    draw(context) {
      setFont(context, fontPx, family);
      context.fillText(text, ax, ay);
    },
  };
}

// Ink boxes are measured from the anchor that the drawing aligns the text on. One context serves every
// measure while the canvas facility it came from is the one on hand.
let measuring = null;
function measuringContext() {
  const facility = typeof OffscreenCanvas === 'function' ? OffscreenCanvas : globalThis.document;
  if (!measuring || measuring.facility !== facility) {
    const context = createCanvas(1, 1).getContext('2d');
    context.textAlign = 'center';
    context.textBaseline = 'middle';
    measuring = { facility, context };
  }
  return measuring.context;
}

/** The reference drawing: the record's text on a whole width × height surface, read back as a text mask. */
export function drawTextMask(width, height, operation) {
  const plan = planDrawing(measuringContext(), operation, width, height);
  const { canvas, context } = newSurface(width, height);
  try {
    if (!plan.empty) plan.draw(context);
    return textMaskFromImageData(context.getImageData(0, 0, width, height).data, width, height, plan.fontPx);
  } finally {
    freeSurface({ canvas });
  }
}

// Ink is looked for this far past where the canvas says the letters end: antialiasing reaches a pixel
// past the outline, and a surface edge that cuts an outline changes how the rest of it is drawn.
const inkMargin = (fontPx) => 3 + Math.ceil(fontPx * 0.02);

const wholeFrame = (width, height) => ({ right: width - 1, bottom: height - 1, read: { x0: 0, y0: 0, x1: width - 1, y1: height - 1 } });

/**
 * The surface to draw a plan on, reaching from the field's origin to (right, bottom), and the box of it
 * to read back, { x0, y0, x1, y1 } in field pixels; null when no ink can fall on the field. The surface
 * is not moved off the field's origin: outlines of large letters, of turned ones and of letters another
 * font supplies round after they are placed, so on a moved surface they would come out differently.
 */
function frameOf(plan, width, height) {
  const { ink, fontPx } = plan;
  if (!ink) return wholeFrame(width, height);
  const margin = inkMargin(fontPx);
  const x0 = Math.floor(ink.x0) - margin;
  const y0 = Math.floor(ink.y0) - margin;
  const x1 = Math.ceil(ink.x1) + margin;
  const y1 = Math.ceil(ink.y1) + margin;
  if (x1 < 0 || y1 < 0 || x0 > width - 1 || y0 > height - 1) return null;
  const read = { x0: Math.max(0, x0), y0: Math.max(0, y0), x1: Math.min(width - 1, x1), y1: Math.min(height - 1, y1) };
  return { right: read.x1, bottom: read.y1, read };
}

/**
 * Draws a plan on a frame's surface and reads back its read box in bands: { fontPx, bounds, alpha, frame,
 * reachesOpenEdge }, `alpha` holding the covered box's alpha bytes row by row. `reachesOpenEdge` says that
 * ink touches an edge of the read box inside the field, so there may be more of it beyond.
 */
function* drawAndReadSteps(plan, frame, width, height) {
  const { read } = frame;
  const rw = read.x1 - read.x0 + 1;
  const rh = read.y1 - read.y0 + 1;
  const region = new Uint8Array(rw * rh);
  const firsts = new Int32Array(rh);
  const lasts = new Int32Array(rh);
  const surface = yield* takeSurfaceSteps(frame, width, height);
  try {
    // One call of the canvas, which cannot be split without changing the pixels; the read makes it draw now.
    plan.draw(surface.context);
    surface.context.getImageData(0, 0, 1, 1);
    yield 0.3;
    // Bands of a few hundred thousand pixels: each read-back call has its own cost.
    const band = rowsPerStep(rw) * 4;
    for (let r = 0; r < rh; r += band) {
      const rows = Math.min(band, rh - r);
      takeAlphaRows(surface.context.getImageData(read.x0, read.y0 + r, rw, rows).data, rw, rows, region, r, firsts, lasts);
      yield 0.3 + 0.6 * ((r + rows) / rh);
    }
  } finally {
    giveSurface(surface);
  }
  let minRow = -1;
  let maxRow = -1;
  let minCol = rw;
  let maxCol = -1;
  for (let r = 0; r < rh; r += 1) {
    if (firsts[r] < 0) continue;
    if (minRow < 0) minRow = r;
    maxRow = r;
    if (firsts[r] < minCol) minCol = firsts[r];
    if (lasts[r] > maxCol) maxCol = lasts[r];
  }
  if (minRow < 0) return { fontPx: plan.fontPx, bounds: null, alpha: null, frame, reachesOpenEdge: false };
  const bounds = { minX: read.x0 + minCol, minY: read.y0 + minRow, maxX: read.x0 + maxCol, maxY: read.y0 + maxRow };
  const bw = maxCol - minCol + 1;
  const alpha = bw === rw && maxRow - minRow + 1 === rh ? region : new Uint8Array(bw * (maxRow - minRow + 1));
  if (alpha !== region) {
    const band = rowsPerStep(bw);
    for (let r = minRow; r <= maxRow; r += 1) {
      alpha.set(region.subarray(r * rw + minCol, r * rw + maxCol + 1), (r - minRow) * bw);
      if ((r - minRow + 1) % band === 0) yield 0.9;
    }
  }
  const reachesOpenEdge = (bounds.minX === read.x0 && read.x0 > 0) || (bounds.minY === read.y0 && read.y0 > 0)
    || (bounds.maxX === read.x1 && read.x1 < width - 1) || (bounds.maxY === read.y1 && read.y1 < height - 1);
  return { fontPx: plan.fontPx, bounds, alpha, frame, reachesOpenEdge };
}

/**
 * Draws the record's text (straight or circular by `type`) and reads it back over the box its letters
 * cover: { fontPx, bounds, alpha, frame }, as the reference drawing gives them (`alpha` the covered box's
 * alpha bytes, `frame` the surface drawn on and the box read back). Where the canvas's word on the ink
 * proves short, the whole field is read.
 */
export function* drawTextBoxSteps(width, height, operation) {
  setBudgetFor(width, height);
  const plan = planDrawing(measuringContext(), operation, width, height);
  const frame = plan.empty ? null : frameOf(plan, width, height);
  if (!frame) return { fontPx: plan.fontPx, bounds: null, alpha: null, frame: null };
  let drawn = yield* scaledProgress(drawAndReadSteps(plan, frame, width, height), 0, 1);
  if (drawn.reachesOpenEdge) drawn = yield* scaledProgress(drawAndReadSteps(plan, wholeFrame(width, height), width, height), 0, 1);
  const { fontPx, bounds, alpha } = drawn;
  return { fontPx, bounds, alpha, frame: drawn.frame };
}

export function drawTextBox(width, height, operation) {
  return drainSteps(drawTextBoxSteps(width, height, operation));
}

// White space draws no ink, and an unknown mode changes nothing: neither is worth a drawing.
function drawsAnything(operation, width, height) {
  return Boolean(operation) && operation.enabled !== false && String(operation.text ?? '').trim() !== ''
    && APPLIED_MODES.has(operation.mode) && width > 0 && height > 0;
}

// Holds a shape for the length of an application, which may be paused. What the depth step reads of the
// record is taken with what the drawing reads, before the first pause: an edit meanwhile is the next
// composition's.
function* withShape(operation, width, height, run) {
  const applied = { mode: operation.mode, intensity: operation.intensity, heightMm: operation.heightMm, feather: operation.feather };
  const shape = yield* scaledProgress(textShapeSteps(operation, width, height), 0, 0.5);
  shape.users += 1;
  try {
    yield* scaledProgress(run(shape, applied), 0.5, 1);
  } finally {
    shape.users -= 1;
  }
}

/** applyTextOperation as a generator that yields between runs of rows, with how far it has got. */
export function* applyTextOperationSteps(baseDepth, workingDepth, width, height, operation, zHeightMm) {
  if (!drawsAnything(operation, width, height)) return;
  yield* withShape(operation, width, height, (shape, applied) => applyShapeSteps(workingDepth, width, applied, zHeightMm, shape, null));
}

/** Stack applier for "text" and "textCircular": changes `workingDepth` in place; `baseDepth` is not read. */
export function applyTextOperation(baseDepth, workingDepth, width, height, operation, zHeightMm) {
  drainSteps(applyTextOperationSteps(baseDepth, workingDepth, width, height, operation, zHeightMm));
}

/**
 * The box { x0, y0, x1, y1 } outside which applying the record neither reads nor writes: the covered box
 * of its letters widened by the blur (and the engraving's growth); an empty box when it changes nothing.
 * Known without drawing once the record has been drawn, even when its shape is no longer kept.
 */
export function textOperationBounds(operation, width, height) {
  if (!drawsAnything(operation, width, height)) return { x0: 0, y0: 0, x1: -1, y1: -1 };
  const shape = currentEntry(operation, width, height) ?? drainSteps(textShapeSteps(operation, width, height));
  if (!shape.bounds) return { x0: 0, y0: 0, x1: -1, y1: -1 };
  const { left, top, width: w, height: h } = reachOf(shape, operation);
  return { x0: left, y0: top, x1: left + w - 1, y1: top + h - 1 };
}

/** Whether each cell the record changes depends on that cell alone: "relief" and "engrave" do. */
export function isPointwiseText(operation) {
  return operation?.mode === 'relief' || operation?.mode === 'engrave';
}

/**
 * applyTextOperation over the cells of `rect` only, for a record that isPointwiseText accepts: inside the
 * rectangle it gives exactly what the whole application gives, and outside it writes nothing.
 */
export function* applyTextOperationWithinSteps(baseDepth, workingDepth, width, height, operation, zHeightMm, rect) {
  if (!drawsAnything(operation, width, height) || !isPointwiseText(operation)) return;
  yield* withShape(operation, width, height, (shape, applied) => applyShapeSteps(workingDepth, width, applied, zHeightMm, shape, rect));
}

export function applyTextOperationWithin(baseDepth, workingDepth, width, height, operation, zHeightMm, rect) {
  drainSteps(applyTextOperationWithinSteps(baseDepth, workingDepth, width, height, operation, zHeightMm, rect));
}
