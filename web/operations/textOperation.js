// Straight and circular text as stack operations. Each composition draws the text afresh as an alpha
// mask through the 2D canvas text facility (found at call time), softens it and changes the working depth
// under it. Everything after the read-back is pure and runs in Node on synthetic image data.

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
const ALPHA_SHIFT = LITTLE_ENDIAN ? 24 : 0;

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

// Rows of the mask straight from the read-back: alpha / 255 over the covered columns, 0 elsewhere.
function alphaRows(pixels, width, bounds, box) {
  const { left, top, width: bw } = box;
  const { minX, minY, maxX, maxY } = bounds;
  return (y, line, at) => {
    line.fill(0, at, at + bw);
    const fy = top + y;
    if (fy < minY || fy > maxY) return;
    for (let i = fy * width + minX, end = fy * width + maxX, o = at + minX - left; i <= end; i += 1, o += 1) {
      line[o] = ALPHA_TO_MASK[(pixels[i] >>> ALPHA_SHIFT) & 0xff];
    }
  };
}

function featherRadius(operation, fontPx) {
  const feather = clamp(operation.feather ?? DEFAULT_FEATHER, 0, 0.15);
  return Math.min(MAX_FEATHER_RADIUS, Math.round(fontPx * feather));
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
function hasNearBlack(working, width, box) {
  for (let y = 0; y < box.height; y += 1) {
    for (let i = (box.top + y) * width + box.left, end = i + box.width; i < end; i += 1) {
      if (working[i] <= LOCAL_ENGRAVE_BLACK_THRESHOLD) return true;
    }
  }
  return false;
}

/**
 * Changes `workingDepth` under a drawn mask by the record's mode, height and intensity. Every pass runs
 * over the covered box widened by the blur and growth radii: outside it every mask value is 0.
 */
export function applyTextMask(workingDepth, width, height, operation, zHeightMm, textMask) {
  const mode = operation.mode;
  if (!APPLIED_MODES.has(mode) || !textMask?.bounds) return;
  const engrave = mode === 'engrave';
  const fr = featherRadius(operation, textMask.fontPx);
  // r2 is at most 12, inside both the growth's and the blur's radius limits: each widens by r2.
  const r2 = Math.max(1, Math.round(fr * 0.5));
  const grow = fr + (engrave ? 2 * r2 : 0);
  const { minX, minY, maxX, maxY } = textMask.bounds;
  const left = Math.max(0, minX - grow);
  const top = Math.max(0, minY - grow);
  const bw = Math.min(width - 1, maxX + grow) - left + 1;
  const bh = Math.min(height - 1, maxY + grow) - top + 1;
  const box = { left, top, width: bw, height: bh, fieldWidth: width, fieldHeight: height };

  const cells = bw * bh;
  const maskRows = alphaRows(pixelWords(textMask.rgba, width * height), width, textMask.bounds, box);
  const temp = scratchField('temp', cells);
  let soft;
  if (fr > 0) {
    soft = featherInto(maskRows, box, fr, temp, scratchField('soft', cells));
  } else {
    soft = scratchField('soft', cells);
    for (let y = 0; y < bh; y += 1) maskRows(y, soft, y * bw);
  }
  let support = null;
  if (engrave && hasNearBlack(workingDepth, width, box)) {
    const grown = expandInto(soft, box, r2, temp, scratchField('grown', cells));
    support = featherInto(fieldRows(grown, bw), box, r2, temp, scratchField('support', cells));
  }

  const strength = clamp(operation.intensity, 0, 1);
  const delta = (operation.heightMm ?? 0.5) / (zHeightMm || 1);
  if (mode === 'overlayFlat') {
    // The mean is taken before any pixel is written.
    let sum = 0;
    let count = 0;
    for (let y = 0, l = 0; y < bh; y += 1) {
      for (let x = 0, i = (top + y) * width + left; x < bw; x += 1, i += 1, l += 1) {
        if (soft[l] > 0.25) {
          sum += workingDepth[i];
          count += 1;
        }
      }
    }
    const plateau = count > 0 ? sum / count : 0.5;
    for (let y = 0; y < bh; y += 1) plateauRow(workingDepth, (top + y) * width + left, soft, y * bw, bw, plateau, delta, strength);
  } else {
    const signedDelta = engrave ? -delta : delta;
    for (let y = 0; y < bh; y += 1) raiseOrCutRow(workingDepth, (top + y) * width + left, soft, support, y * bw, bw, signedDelta, strength);
  }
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

/** Stack applier for "text" and "textCircular": changes `workingDepth` in place; `baseDepth` is not read. */
export function applyTextOperation(baseDepth, workingDepth, width, height, operation, zHeightMm) {
  if (!operation || operation.enabled === false) return;
  const text = String(operation.text ?? '');
  // White space draws no ink, and an unknown mode changes nothing: neither is worth a drawing.
  if (text.trim() === '' || !APPLIED_MODES.has(operation.mode) || !(width > 0 && height > 0)) return;
  applyTextMask(workingDepth, width, height, operation, zHeightMm, drawTextMask(width, height, operation));
}
