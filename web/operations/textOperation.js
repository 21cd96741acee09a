// Straight and circular text as stack operations. A text is drawn as an alpha mask through the 2D canvas
// text facility (found at call time), softened, and changes the working depth under it. A record keeps
// its drawn mask while what the drawing reads stays the same, which gives what drawing it afresh for every
// composition gives. Everything after the read-back is pure and runs in Node on synthetic image data.

/** Engraving lifts near-black ground around the letters to a faint floor, so the cut keeps a rim. */
export const LOCAL_ENGRAVE_BLACK_THRESHOLD = 0.04;
export const LOCAL_ENGRAVE_FLOOR = 0.008;
export const LOCAL_ENGRAVE_SUPPORT_STRENGTH = 1.0;

const DEFAULT_FONT_FAMILY = 'Arial';
const DEFAULT_FEATHER = 0.04;
const MAX_FEATHER_RADIUS = 24;
const MAX_EXPAND_RADIUS = 20;
const APPLIED_MODES = new Set(['relief', 'engrave', 'overlayFlat']);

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

// Working fields reused from call to call: fresh memory costs more than the passes over it. A field
// longer than SCRATCH_LIMIT cells is not kept.
const SCRATCH_LIMIT = 1 << 22;
const scratch = new Map();
function scratchField(slot, length) {
  let field = scratch.get(slot);
  if (!field || field.length < length) {
    field = new Float32Array(length);
    if (length <= SCRATCH_LIMIT) scratch.set(slot, field);
  }
  return field.length === length ? field : field.subarray(0, length);
}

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

function blurRows(readRow, dst, box, rb) {
  const { width: bw, height: bh } = box;
  const counts = windowCounts(box.left, bw, box.fieldWidth, rb);
  const lineA = new Float32Array(bw + 2 * rb + 1);
  const lineB = new Float32Array(lineA.length);
  for (let y = 0; y < bh; y += 2) {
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

// The same along columns, every column of a row at once so memory is read in order.
function blurColumns(src, dst, box, rb) {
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
  for (let y = 0; y < bh; y += 1) {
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

// rb > 0; `readRow` gives the mask's rows, `out` receives the result, `temp` is scratch of its size.
function featherInto(readRow, box, rb, temp, out) {
  blurRows(readRow, temp, box, rb);
  const peak = blurColumns(temp, out, box, rb);
  if (peak > 0 && peak < 1) {
    const gain = Math.min(2, 1 / peak);
    // Rounding in the sliding sums can leave a cell a hair below 0; the lift clamps at both ends.
    for (let i = 0; i < out.length; i += 1) out[i] = clamp(out[i] * gain, 0, 1);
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

function maxRows(src, dst, box, r) {
  const { width: n, height: bh } = box;
  const padded = n + 2 * r;
  const line = new Float32Array(padded);
  const prefix = new Float32Array(padded);
  const suffix = new Float32Array(padded);
  for (let row = 0; row < n * bh; row += n) {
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
function maxColumns(src, dst, box, r) {
  const { width: bw, height: bh } = box;
  const k = 2 * r + 1;
  const padded = bh + 2 * r;
  const suffix = new Float32Array(k * bw);
  const running = new Float32Array(bw);
  columnSuffixMaxima(src, bh, r, suffix, 0, k, padded);
  for (let b0 = 0; b0 < bh; b0 += k) {
    dst.set(suffix.subarray(0, bw), b0 * bw);
    running.fill(0);
    for (let y = b0 + 1; y < Math.min(bh, b0 + k); y += 1) {
      // The window of row y ends at padded row y + 2r, source row y + r.
      prefixStep(src, y + r < bh ? (y + r) * bw : -1, running, suffix, (y - b0) * bw, dst, y * bw, bw);
    }
    if (b0 + k < bh) columnSuffixMaxima(src, bh, r, suffix, b0 + k, k, padded);
  }
}

function expandInto(mask, box, r, temp, out) {
  maxRows(mask, temp, box, r);
  maxColumns(temp, out, box, r);
  return out;
}

/** Box blur of radius round(radius) (0 to 24) with shrinking border windows and a peak lift; a new field. */
export function featherMask(mask, width, height, radius) {
  const rb = featherRadiusOf(radius);
  if (!(rb > 0)) return mask;
  return featherInto(fieldRows(mask, width), fieldBox(width, height), rb, scratchField('temp', mask.length), new Float32Array(mask.length));
}

/** Square maximum of radius round(radius) (1 to 20), clipped to the field; a new field. */
export function expandMask(mask, width, height, radius) {
  const r = expandRadiusOf(radius);
  return expandInto(mask, fieldBox(width, height), r, scratchField('temp', mask.length), new Float32Array(mask.length));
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
  const store = rgba.byteOffset % 4 === 0 ? rgba : rgba.slice();
  const pixels = pixelWords(store, width * height);
  let minX = width;
  let minY = height;
  let maxX = -1;
  let maxY = -1;
  for (let y = 0, row = 0; y < height; y += 1, row += width) {
    let first = row;
    const end = row + width;
    // Most rows are empty: test four pixels at a time.
    while (first + 4 <= end && ((pixels[first] | pixels[first + 1] | pixels[first + 2] | pixels[first + 3]) & ALPHA_BITS) === 0) first += 4;
    while (first < end && (pixels[first] & ALPHA_BITS) === 0) first += 1;
    if (first === end) continue;
    let last = end - 1;
    while ((pixels[last] & ALPHA_BITS) === 0) last -= 1;
    if (minY === height) minY = y;
    maxY = y;
    if (first - row < minX) minX = first - row;
    if (last - row > maxX) maxX = last - row;
  }
  const bounds = maxY >= 0 ? { minX, minY, maxX, maxY } : null;
  return { rgba: store, width, height, bounds, fontPx };
}

// The shape of a text on its field: the drawn alpha over the covered box, and what the depth step derives
// from it (the softened mask, the engraving's support). It depends on the drawing and the feather only,
// so a composition that re-runs a text over part of the field, or after a change of its height, uses it
// again without drawing anything.

/**
 * A shape from a read-back: `alpha` holds the alpha bytes of the covered box row by row (null when none).
 * The arrays of `spare`, a shape it replaces, serve again where their lengths fit.
 */
function shapeOfMask(textMask, spare = null) {
  const { rgba, width, height, bounds, fontPx } = textMask;
  const shape = { width, height, fontPx, bounds, alpha: null, derived: new Map(), spares: spareFields(spare) };
  if (!bounds) return shape;
  const { minX, minY, maxX, maxY } = bounds;
  const bw = maxX - minX + 1;
  const length = bw * (maxY - minY + 1);
  const alpha = spare?.alpha?.length === length ? spare.alpha : new Uint8Array(length);
  for (let y = minY, o = 0; y <= maxY; y += 1, o += bw) {
    for (let x = 0, p = (y * width + minX) * 4 + 3; x < bw; x += 1, p += 4) alpha[o + x] = rgba[p];
  }
  shape.alpha = alpha;
  return shape;
}

function spareFields(shape) {
  const fields = [];
  for (const derived of shape?.derived.values() ?? []) fields.push(derived.soft, ...(derived.support ? [derived.support] : []));
  return fields;
}

// A field of `length` cells from the shape's spares, else a new one.
function shapeField(shape, length) {
  const at = shape.spares.findIndex((field) => field.length === length);
  return at < 0 ? new Float32Array(length) : shape.spares.splice(at, 1)[0];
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

/**
 * The softened mask of a feather radius over the box that the engraving reaches (the widest mode):
 * { fr, r2, box, soft, support }. Values do not depend on the box as long as it holds every non-zero
 * cell, so every mode reads this one. The support is made when an engraving first needs it.
 */
function derivedShape(shape, fr) {
  let derived = shape.derived.get(fr);
  if (derived) return derived;
  const r2 = growthRadius(fr);
  const box = widenedBox(shape, fr + 2 * r2);
  const cells = box.width * box.height;
  const maskRows = alphaRows(shape, box);
  const soft = shapeField(shape, cells);
  if (fr > 0) featherInto(maskRows, box, fr, scratchField('temp', cells), soft);
  else for (let y = 0; y < box.height; y += 1) maskRows(y, soft, y * box.width);
  derived = { fr, r2, box, soft, support: null };
  shape.derived.set(fr, derived);
  return derived;
}

function supportOf(shape, derived) {
  if (!derived.support) {
    const { box, soft, r2 } = derived;
    const cells = soft.length;
    const temp = scratchField('temp', cells);
    const grown = expandInto(soft, box, r2, temp, scratchField('grown', cells));
    derived.support = featherInto(fieldRows(grown, box.width), box, r2, temp, shapeField(shape, cells));
  }
  return derived.support;
}

// Each record keeps the shape of its last drawing with the key of what that drawing read; a record drawn
// again with other inputs, another field size or after clearTextShapes draws afresh into the old arrays.
const shapes = new WeakMap();
let shapeGeneration = 0;

const DRAWING_INPUTS = Object.freeze({
  text: ['text', 'fontFamily', 'x', 'y', 'size'],
  textCircular: ['text', 'fontFamily', 'cx', 'cy', 'radius', 'fontSize', 'letterSpacing', 'startAngle', 'direction', 'baseline'],
});

/** Everything drawTextMask reads of a record, with the field size, as one key; null when a value is no primitive. */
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

/** The shape of a record's text on a width × height field, drawn only when the record's kept one does not match. */
function textShape(operation, width, height) {
  const key = drawingKey(operation, width, height);
  const kept = shapes.get(operation);
  if (kept && key !== null && kept.key === key && kept.generation === shapeGeneration) return kept.shape;
  const shape = shapeOfMask(drawTextMask(width, height, operation), kept?.shape);
  shapes.set(operation, { key, generation: shapeGeneration, shape });
  return shape;
}

/** Forgets every kept text shape, so the next composition draws each text afresh. */
export function clearTextShapes() {
  shapeGeneration += 1;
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

// The engraving's support is read only where the depth is near black: without such a cell it is not needed.
function hasNearBlack(working, width, x0, y0, x1, y1) {
  for (let y = y0; y <= y1; y += 1) {
    for (let i = y * width + x0, end = y * width + x1; i <= end; i += 1) {
      if (working[i] <= LOCAL_ENGRAVE_BLACK_THRESHOLD) return true;
    }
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
function applyShape(workingDepth, width, operation, zHeightMm, shape, rect) {
  const mode = operation.mode;
  if (!APPLIED_MODES.has(mode) || !shape.bounds) return;
  const derived = derivedShape(shape, featherRadius(operation, shape.fontPx));
  const { box, soft } = derived;
  const reach = reachOf(shape, operation);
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
  // Cell (x, y) of the field is cell at(x, y) of the shape's box.
  const at = (x, y) => (y - box.top) * box.width + (x - box.left);
  const strength = clamp(operation.intensity, 0, 1);
  const delta = (operation.heightMm ?? 0.5) / (zHeightMm || 1);
  if (mode === 'overlayFlat') {
    // The mean is taken before any pixel is written.
    let sum = 0;
    let count = 0;
    for (let y = y0; y <= y1; y += 1) {
      for (let x = x0, i = y * width + x0, l = at(x0, y); x <= x1; x += 1, i += 1, l += 1) {
        if (soft[l] > 0.25) {
          sum += workingDepth[i];
          count += 1;
        }
      }
    }
    const plateau = count > 0 ? sum / count : 0.5;
    for (let y = y0; y <= y1; y += 1) plateauRow(workingDepth, y * width + x0, soft, at(x0, y), n, plateau, delta, strength);
    return;
  }
  const engrave = mode === 'engrave';
  const support = engrave && hasNearBlack(workingDepth, width, x0, y0, x1, y1) ? supportOf(shape, derived) : null;
  const signedDelta = engrave ? -delta : delta;
  for (let y = y0; y <= y1; y += 1) raiseOrCutRow(workingDepth, y * width + x0, soft, support, at(x0, y), n, signedDelta, strength);
}

/**
 * Changes `workingDepth` under a drawn mask by the record's mode, height and intensity. Every pass runs
 * over the covered box widened by the blur and growth radii: outside it every mask value is 0.
 */
export function applyTextMask(workingDepth, width, height, operation, zHeightMm, textMask) {
  if (!APPLIED_MODES.has(operation.mode) || !textMask?.bounds) return;
  applyShape(workingDepth, width, operation, zHeightMm, shapeOfMask({ ...textMask, width, height }), null);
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

// The last surface is kept and cleared for the next text of the same size: a fresh one of millions of
// pixels costs more than clearing it.
let keptSurface = null;

function textSurface(width, height) {
  if (keptSurface?.width === width && keptSurface.height === height) {
    const { context } = keptSurface;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, width, height);
    return context;
  }
  keptSurface = null;
  let surface;
  if (typeof OffscreenCanvas === 'function') {
    surface = new OffscreenCanvas(width, height);
  } else if (globalThis.document?.createElement) {
    surface = globalThis.document.createElement('canvas');
    surface.width = width;
    surface.height = height;
  } else {
    throw new Error('Text needs a 2D canvas to draw its letters, and none is available here.');
  }
  const context = surface.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error(`Could not create a ${width} × ${height} drawing surface for text.`);
  context.fillStyle = '#fff';
  context.textAlign = 'center';
  context.textBaseline = 'middle';
  keptSurface = { width, height, context };
  return context;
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

/** Draws the record's text (straight or circular by `type`) and reads it back as a text mask. */
export function drawTextMask(width, height, operation) {
  const context = textSurface(width, height);
  let fontPx;
  if (operation.type === 'textCircular') {
    let fontSet = 0;
    const useFont = (px) => {
      if (px !== fontSet) setFont(context, px, operation.fontFamily);
      fontSet = px;
    };
    const layout = layoutCircularText(operation, width, height, (char, px) => {
      useFont(px);
      return context.measureText(char).width;
    });
    fontPx = layout.fontPx;
    useFont(fontPx);
    for (const glyph of layout.glyphs) {
      context.setTransform(1, 0, 0, 1, glyph.x, glyph.y);
      context.rotate(glyph.rotation);
      context.fillText(glyph.char, 0, 0);
    }
    context.setTransform(1, 0, 0, 1, 0, 0);
  } else {
    fontPx = straightTextFontPx(operation, width, height);
    setFont(context, fontPx, operation.fontFamily);
    context.fillText(String(operation.text), clamp(operation.x, 0, 1) * width, clamp(operation.y, 0, 1) * height);
  }
  return textMaskFromImageData(context.getImageData(0, 0, width, height).data, width, height, fontPx);
}

// White space draws no ink, and an unknown mode changes nothing: neither is worth a drawing.
function drawsAnything(operation, width, height) {
  return Boolean(operation) && operation.enabled !== false && String(operation.text ?? '').trim() !== ''
    && APPLIED_MODES.has(operation.mode) && width > 0 && height > 0;
}

/** Stack applier for "text" and "textCircular": changes `workingDepth` in place; `baseDepth` is not read. */
export function applyTextOperation(baseDepth, workingDepth, width, height, operation, zHeightMm) {
  if (!drawsAnything(operation, width, height)) return;
  applyShape(workingDepth, width, operation, zHeightMm, textShape(operation, width, height), null);
}

/**
 * The box { x0, y0, x1, y1 } outside which applying the record neither reads nor writes: the covered box
 * of its letters widened by the blur (and the engraving's growth); an empty box when it changes nothing.
 */
export function textOperationBounds(operation, width, height) {
  const shape = drawsAnything(operation, width, height) ? textShape(operation, width, height) : null;
  if (!shape?.bounds) return { x0: 0, y0: 0, x1: -1, y1: -1 };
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
export function applyTextOperationWithin(baseDepth, workingDepth, width, height, operation, zHeightMm, rect) {
  if (!drawsAnything(operation, width, height) || !isPointwiseText(operation)) return;
  applyShape(workingDepth, width, operation, zHeightMm, textShape(operation, width, height), rect);
}
