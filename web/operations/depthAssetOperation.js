// The depth asset: a height-map stamp decoded once into depth, alpha and content-mask fields, and placed
// afresh on the working depth by every composition. Everything but the file decoding is pure and runs in
// Node; the decoding uses the page's canvas when it is called.
import { clamp01, MAX_DEPTH_MAP_PIXELS, readImageFilePixels, rgbaLuma } from '../core/depthMap.js';
import { drainSteps, scaledProgress } from '../core/slicedRun.js';

/**
 * Every asset image a workspace holds, together, stays within one map's worth of pixels: each costs three
 * float fields, and a small project file can otherwise name many large images.
 */
export const MAX_TOTAL_ASSET_PIXELS = MAX_DEPTH_MAP_PIXELS;

/** Throws a size refusal when `image` would take the asset images of `operations` past the total. */
export function assertAssetPixelsFit(operations, image) {
  let held = 0;
  for (const op of operations ?? []) {
    if (op?.type === 'depthAsset' && op.imageData) held += op.imageData.width * op.imageData.height;
  }
  if (held + image.width * image.height > MAX_TOTAL_ASSET_PIXELS) {
    const reason = `the assets together would be over the limit of ${MAX_TOTAL_ASSET_PIXELS} pixels (8192 × 8192)`;
    throw Object.assign(new Error(reason), { reason, tooLarge: true });
  }
}

const MAX_FEATHER_RADIUS = 24;
const DEFAULT_FEATHER = 0.04;
const DEFAULT_ASSET_SMOOTH = 0.25;
const DEFAULT_HEIGHT_MM = 0.5;

// Alpha above this is visible; below the upper one a visible pixel is partly transparent.
const VISIBLE_ALPHA = 0.02;
const OPAQUE_ALPHA = 0.98;
// Pixels whose content mask exceeds this weigh in the useful range.
const RANGE_MASK_THRESHOLD = 0.12;
const COVERED_MASK = 0.001;
// Cells of placement or blur between two yields of an application: around a millisecond.
const STEP_CELLS = 1 << 17;
const rowsPerStep = (rowCells) => Math.max(1, Math.floor(STEP_CELLS / Math.max(1, rowCells)));

// A value that is no number (a hand-edited project) falls to the low end, so no NaN reaches a field.
function clamp(value, low, high) {
  const n = Number(value);
  if (n >= low) return n <= high ? n : high;
  return low;
}

// ---------------------------------------------------------------------------------------------------
// Decoding

function rawAt(pixels, p) {
  return pixels[p + 3] === 0 ? 0 : rgbaLuma(pixels, p);
}

/** The median raw value of the visible pixels in the four corner squares; 1 when none is visible. */
function backgroundLevel(pixels, width, height) {
  const r = Math.max(2, Math.round(Math.min(width, height) * 0.04));
  const values = [];
  for (const [cornerX, cornerY] of [[0, 0], [width - 1, 0], [0, height - 1], [width - 1, height - 1]]) {
    const x1 = Math.min(width - 1, cornerX + r);
    const y1 = Math.min(height - 1, cornerY + r);
    for (let y = Math.max(0, cornerY - r); y <= y1; y += 1) {
      for (let x = Math.max(0, cornerX - r); x <= x1; x += 1) {
        const p = (y * width + x) * 4;
        if (pixels[p + 3] / 255 > VISIBLE_ALPHA) values.push(rawAt(pixels, p));
      }
    }
  }
  if (values.length === 0) return 1;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.floor(sorted.length / 2)];
}

function fillContentMask(pixels, width, height, contentMask) {
  const count = width * height;
  let rawMin = Infinity;
  let rawMax = -Infinity;
  let partlyTransparent = 0;
  for (let p = 0; p < count * 4; p += 4) {
    const alpha = pixels[p + 3] / 255;
    if (alpha <= VISIBLE_ALPHA) continue;
    const raw = rawAt(pixels, p);
    if (raw < rawMin) rawMin = raw;
    if (raw > rawMax) rawMax = raw;
    if (alpha < OPAQUE_ALPHA) partlyTransparent += 1;
  }
  const range = rawMax >= rawMin ? Math.max(0.0001, rawMax - rawMin) : 0.0001;
  const bg = backgroundLevel(pixels, width, height);
  const tLow = clamp(range * 0.08, 0.015, 0.06);
  const tHigh = clamp(range * 0.3, tLow + 0.03, 0.24);
  const alphaCounts = partlyTransparent > Math.max(8, count * 0.01);
  for (let i = 0, p = 0; i < count; i += 1, p += 4) {
    const a = clamp((pixels[p + 3] / 255 - VISIBLE_ALPHA) / 0.98, 0, 1);
    if (a === 0) { contentMask[i] = 0; continue; }
    const l = clamp((Math.abs(rawAt(pixels, p) - bg) - tLow) / (tHigh - tLow), 0, 1);
    contentMask[i] = alphaCounts ? clamp(a * Math.max(0.35, l), 0, 1) : l;
  }
}

/** { low, high }: the raw values at 0.5 % and 99.5 % of the mask-weighted histogram of the stamp. */
function usefulRange(pixels, contentMask) {
  const bins = new Float64Array(256);
  let total = 0;
  let vMin = Infinity;
  let vMax = -Infinity;
  for (let i = 0, p = 0; i < contentMask.length; i += 1, p += 4) {
    const weight = contentMask[i];
    if (!(weight > RANGE_MASK_THRESHOLD)) continue;
    const v = clamp01(rawAt(pixels, p));
    bins[Math.round(v * 255)] += weight;
    total += weight;
    if (v < vMin) vMin = v;
    if (v > vMax) vMax = v;
  }
  if (total === 0) return { low: 0, high: 1 };
  let lowBin = 0;
  for (let b = 0, run = 0; b < 256; b += 1) {
    run += bins[b];
    if (run >= total * 0.005) { lowBin = b; break; }
  }
  let highBin = 255;
  for (let b = 255, run = 0; b >= 0; b -= 1) {
    run += bins[b];
    if (run >= total - total * 0.995) { highBin = b; break; }
  }
  let low = lowBin / 255;
  let high = highBin / 255;
  if (high - low < 0.06) {
    low = vMin;
    high = vMax;
    if (high - low < 0.0001) return { low: 0, high: 1 };
  }
  return { low, high };
}

/**
 * The DepthAssetImage of 8-bit RGBA pixels (row-major, 4 bytes a pixel). `preserve` keeps the gray values
 * as the depth and every pixel with alpha above 0 as the stamp; otherwise the stamp is cut out against the
 * corners' gray and its depths stretched over its useful range.
 */
export function createDepthAssetImage(pixels, width, height, { preserve = false } = {}) {
  const count = width * height;
  const depth = new Float32Array(count);
  const alpha = new Float32Array(count);
  const contentMask = new Float32Array(count);
  for (let i = 0, p = 3; i < count; i += 1, p += 4) alpha[i] = pixels[p] / 255;

  if (preserve) {
    let visible = 0;
    for (let i = 0, p = 0; i < count; i += 1, p += 4) {
      depth[i] = clamp01(rawAt(pixels, p));
      if (pixels[p + 3] > 0) { contentMask[i] = 1; visible += 1; }
    }
    if (visible === 0) contentMask.fill(1);
    return { width, height, depth, alpha, contentMask };
  }

  fillContentMask(pixels, width, height, contentMask);
  const { low, high } = usefulRange(pixels, contentMask);
  const span = Math.max(0.0001, high - low);
  for (let i = 0, p = 0; i < count; i += 1, p += 4) {
    depth[i] = contentMask[i] === 0 ? 0 : clamp01((rawAt(pixels, p) - low) / span);
  }
  return { width, height, depth, alpha, contentMask };
}

/**
 * Decodes an image file into a DepthAssetImage, honouring the file's `__preserveDepthAsset` marker.
 * Rejects when the image cannot be decoded, or when its size (declared or decoded) passes the map limit.
 */
export async function loadDepthAssetFromFile(file) {
  const { width, height, pixels } = await readImageFilePixels(file);
  return createDepthAssetImage(pixels, width, height, { preserve: file?.__preserveDepthAsset === true });
}

// ---------------------------------------------------------------------------------------------------
// The record

export function createDepthAssetOperation(config = {}) {
  return {
    id: config.id,
    type: 'depthAsset',
    enabled: true,
    imageData: config.imageData,
    cx: clamp(config.cx, 0, 1),
    cy: clamp(config.cy, 0, 1),
    scale: clamp(config.scale, 0.03, 1.4),
    rotation: clamp(config.rotation, -360, 360),
    mode: config.mode === 'engrave' ? 'engrave' : 'relief',
    intensity: clamp(config.intensity, 0, 1),
    feather: clamp(config.feather ?? DEFAULT_FEATHER, 0, 0.15),
    assetSmooth: clamp(config.assetSmooth ?? DEFAULT_ASSET_SMOOTH, 0, 1),
    autoMatch: config.autoMatch !== false,
  };
}

// ---------------------------------------------------------------------------------------------------
// Softening

function featherRadius(radius) {
  return clamp(Math.round(Number(radius)), 0, MAX_FEATHER_RADIUS);
}

// Window sums slide along in doubles, the entering cell added before the leaving one is taken off, and
// each blurred cell is rounded to 32 bits. A window whose last non-zero cell has left restarts from an
// exact 0, so no rounding residue leaks past the blur's reach. That restart also lets the passes skip
// every stretch whose windows hold only zeros: there the sums are 0 whether they are walked or not.

/** Field cells covered by the window of each of n box cells from `start` on an axis of fieldSize cells. */
function windowCounts(start, n, fieldSize, rb) {
  const counts = new Float64Array(n);
  for (let j = 0; j < n; j += 1) counts[j] = Math.min(fieldSize - 1, start + j + rb) - Math.max(0, start + j - rb) + 1;
  return counts;
}

/**
 * Blurs columns j0..j1 of two rows side by side (two independent sums keep the processor busy). Each line
 * holds its row behind rb + 1 zeros and before rb more, so the window of column j is line cells
 * j + 1 .. j + 2rb + 1. Every cell of either row left of j0 − rb must be 0.
 */
function blurRowPair(lineA, lineB, dst, oA, oB, j0, j1, rb, counts) {
  let sumA = 0;
  let sumB = 0;
  let lastA = -1;
  let lastB = -1;
  for (let p = j0 + 1; p < j0 + 2 * rb + 1; p += 1) {
    const a = lineA[p];
    const b = lineB[p];
    sumA += a;
    sumB += b;
    if (a !== 0) lastA = p;
    if (b !== 0) lastB = p;
  }
  for (let j = j0; j <= j1; j += 1) {
    const p = j + 2 * rb + 1;
    const a = lineA[p];
    const b = lineB[p];
    sumA += a;
    sumB += b;
    if (a !== 0) lastA = p;
    if (b !== 0) lastB = p;
    sumA -= lineA[j];
    sumB -= lineB[j];
    const count = counts[j];
    if (lastA <= j) { sumA = 0; dst[oA + j] = 0; } else dst[oA + j] = sumA / count;
    if (lastB <= j) { sumB = 0; dst[oB + j] = 0; } else dst[oB + j] = sumB / count;
  }
}

/**
 * Columns c0..c1 of one output row of the column pass: row `a` of `enter` joins each column's window (it
 * is row aRow of the box) and row `s` of `leave` goes out; a column whose last non-zero row lies above
 * `start` is 0. Returns the peak so far.
 */
function blurColumnStep(enter, a, aRow, leave, s, values, c0, c1, sums, lastRow, start, count, peak) {
  for (let c = c0; c <= c1; c += 1) {
    const v = enter[a + c];
    let sum = sums[c] + v;
    if (v !== 0) lastRow[c] = aRow;
    sum -= leave[s + c];
    if (lastRow[c] < start) {
      sum = 0;
      values[c] = 0;
    } else {
      const w = Math.fround(sum / count);
      values[c] = w;
      if (w > peak) peak = w;
    }
    sums[c] = sum;
  }
  return peak;
}

/** Rows of row-blurred cells that featherBox keeps at once for radius rb. */
function blurredRows(rb) {
  return 2 * rb + 4;
}

/**
 * Box blur of radius rb over the box [x0, x0 + bw) × [y0, y0 + bh) of a width × height field whose cells
 * outside the box are all 0. `box` holds the box's cells row-major. Each blurred row is handed, in order,
 * to onRow(r, values, peak so far) in a row of bw cells that is reused (and that onRow may change); the
 * result is the peak of all blurred cells. Windows are clipped to the field, not to the box, and sums
 * over zeros are exactly 0, so the box gives the very values of the whole field. `ring` holds
 * blurredRows(rb) × bw cells: the row-blurred rows that an output row still needs. A generator that
 * yields between runs of rows, with the share of rows done.
 */
function* featherBoxSteps(box, bw, bh, x0, y0, width, height, rb, ring, onRow) {
  const counts = windowCounts(x0, bw, width, rb);
  const lineA = new Float32Array(bw + 2 * rb + 1);
  const lineB = new Float32Array(lineA.length);
  const ringRows = blurredRows(rb);
  const slot = (k) => (k % ringRows) * bw;
  // Per ring slot, the columns outside which the row-blurred row is 0 (lo > hi: all of it).
  const spanLo = new Int32Array(ringRows);
  const spanHi = new Int32Array(ringRows);
  // Cells of a ring row outside the blurred columns j0..j1 are 0.
  const clearOutside = (o, j0, j1) => {
    ring.fill(0, o, o + j0);
    ring.fill(0, o + Math.max(j0, j1 + 1), o + bw);
  };
  // The first and last non-zero column of box row r into ends[at] and ends[at + 1]; the last is −1 when
  // the row is all zeros.
  const ends = new Int32Array(4);
  const nonZeroEnds = (r, at) => {
    const o = r * bw;
    let first = 0;
    while (first < bw && box[o + first] === 0) first += 1;
    let last = bw - 1;
    while (last > first && box[o + last] === 0) last -= 1;
    ends[at] = first;
    ends[at + 1] = first < bw ? last : -1;
  };
  let blurred = 0; // rows 0 .. blurred − 1 are in the ring
  const blurThrough = (k) => {
    for (; blurred <= k; blurred += 2) {
      // An odd last row goes through both lanes, into the same slot.
      const second = blurred + 1 < bh ? blurred + 1 : blurred;
      const oA = slot(blurred);
      const oB = slot(second);
      nonZeroEnds(blurred, 0);
      nonZeroEnds(second, 2);
      const loA = ends[1] < 0 ? bw : Math.max(0, ends[0] - rb);
      const hiA = ends[1] < 0 ? -1 : Math.min(bw - 1, ends[1] + rb);
      const loB = ends[3] < 0 ? bw : Math.max(0, ends[2] - rb);
      const hiB = ends[3] < 0 ? -1 : Math.min(bw - 1, ends[3] + rb);
      const j0 = Math.min(loA, loB);
      const j1 = Math.max(hiA, hiB);
      if (j0 <= j1) {
        lineA.set(box.subarray(blurred * bw, (blurred + 1) * bw), rb + 1);
        lineB.set(box.subarray(second * bw, (second + 1) * bw), rb + 1);
        blurRowPair(lineA, lineB, ring, oA, oB, j0, j1, rb, counts);
      }
      clearOutside(oA, j0, j1);
      clearOutside(oB, j0, j1);
      spanLo[blurred % ringRows] = loA;
      spanHi[blurred % ringRows] = hiA;
      spanLo[second % ringRows] = loB;
      spanHi[second % ringRows] = hiB;
    }
  };
  const sums = new Float64Array(bw);
  const lastRow = new Int32Array(bw).fill(-1);
  const zeros = new Float32Array(bw);
  const values = new Float32Array(bw);
  blurThrough(Math.min(rb, bh) - 1);
  for (let r = 0; r < Math.min(rb, bh); r += 1) {
    const o = slot(r);
    for (let c = spanLo[r % ringRows]; c <= spanHi[r % ringRows]; c += 1) {
      const v = ring[o + c];
      sums[c] += v;
      if (v !== 0) lastRow[c] = r;
    }
  }
  let peak = 0;
  const stepRows = rowsPerStep(bw * 3);
  for (let y = 0; y < bh; y += 1) {
    if (y > 0 && y % stepRows === 0) yield y / bh;
    const entering = y + rb < bh;
    const leaving = y > rb;
    if (entering) blurThrough(y + rb);
    // A column left out here has only zeros entering, leaving and in its window: its sum is already 0.
    let c0 = bw;
    let c1 = -1;
    for (let k = Math.max(0, y - rb - 1); k <= Math.min(bh - 1, y + rb); k += 1) {
      const lo = spanLo[k % ringRows];
      const hi = spanHi[k % ringRows];
      if (lo > hi) continue;
      if (lo < c0) c0 = lo;
      if (hi > c1) c1 = hi;
    }
    values.fill(0, 0, Math.min(bw, c0));
    values.fill(0, Math.max(0, c1 + 1));
    if (c0 <= c1) {
      const count = Math.min(height - 1, y0 + y + rb) - Math.max(0, y0 + y - rb) + 1;
      peak = blurColumnStep(entering ? ring : zeros, entering ? slot(y + rb) : 0, y + rb, leaving ? ring : zeros,
        leaving ? slot(y - rb - 1) : 0, values, c0, c1, sums, lastRow, y - rb, count, peak);
    }
    onRow(y, values, peak);
  }
  return peak;
}

/** The factor that lifts a blurred peak below 1 back toward 1 (at most × 2), or 1. */
function peakLift(peak) {
  return peak > 0 && peak < 1 ? Math.min(2, 1 / peak) : 1;
}

/** Softens a mask by a box blur of radius 0 to 24 and lifts a peak below 1 back toward 1 (at most × 2). */
export function featherMask(mask, width, height, radius) {
  const rb = featherRadius(radius);
  if (rb <= 0) return mask;
  const out = new Float32Array(width * height);
  const ring = new Float32Array(blurredRows(rb) * width);
  const peak = drainSteps(featherBoxSteps(mask, width, height, 0, 0, width, height, rb, ring, (r, values) => out.set(values, r * width)));
  const lift = peakLift(peak);
  if (lift !== 1) for (let i = 0; i < out.length; i += 1) out[i] = clamp01(out[i] * lift);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Placement and application

// Box-sized work fields, kept between compositions so a drag does not pay for fresh ones every frame;
// boxes beyond a 4096² map's worth of cells get fields of their own, which are not kept. An application
// holds its fields from start to end (it may be paused in between), so two never share one.
const KEPT_SCRATCH_CELLS = 4096 * 4096;
const scratchFields = new Map();
function takeScratch(name, length) {
  const kept = scratchFields.get(name);
  scratchFields.delete(name);
  return kept && kept.length >= length ? kept : new Float32Array(length);
}
function giveScratch(name, field) {
  const kept = scratchFields.get(name);
  if (field.length <= KEPT_SCRATCH_CELLS && !(kept && kept.length >= field.length)) scratchFields.set(name, field);
}

/** The drawn rectangle of a stamp on a width × height field and its pixel box, or null when it draws nothing. */
function placeStamp(image, operation, width, height) {
  const base = Math.min(width, height) * clamp(operation.scale, 0.03, 1.4);
  const aspect = image.width / Math.max(1, image.height);
  const drawnWidth = aspect >= 1 ? base : base * aspect;
  const drawnHeight = aspect >= 1 ? base / Math.max(0.0001, aspect) : base;
  if (!(drawnWidth > 0.0001 && drawnHeight > 0.0001)) return null;
  const centerX = clamp(operation.cx, 0, 1) * width;
  const centerY = clamp(operation.cy, 0, 1) * height;
  const theta = (clamp(operation.rotation, -360, 360) * Math.PI) / 180;
  const cos = Math.cos(theta);
  const sin = Math.sin(theta);
  const halfWidth = drawnWidth / 2;
  const halfHeight = drawnHeight / 2;
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const lx of [-halfWidth, halfWidth]) {
    for (const ly of [-halfHeight, halfHeight]) {
      const x = centerX + cos * lx - sin * ly;
      const y = centerY + sin * lx + cos * ly;
      minX = Math.min(minX, x);
      maxX = Math.max(maxX, x);
      minY = Math.min(minY, y);
      maxY = Math.max(maxY, y);
    }
  }
  const x0 = Math.max(0, Math.floor(minX) - 1);
  const x1 = Math.min(width - 1, Math.ceil(maxX) + 1);
  const y0 = Math.max(0, Math.floor(minY) - 1);
  const y1 = Math.min(height - 1, Math.ceil(maxY) + 1);
  if (x0 > x1 || y0 > y1) return null;
  return { drawnWidth, drawnHeight, halfWidth, halfHeight, centerX, centerY, cos, sin, x0, y0, x1, y1 };
}

// Where one axis of a drawn point falls in the image: the drawn edges map to the centres of the outer
// pixels. The nearest pixel (for the depth), the two pixels and the weight of the bilinear mask; every
// index is held to the last pixel, since a one-pixel-wide image spans 0..1 here.
function axisPosition(local, half, drawn, pixels) {
  return ((local + half) / drawn) * Math.max(1, pixels - 1);
}
const nearestPixel = (s, last) => Math.min(last, Math.round(s));
const firstPixel = (s, last) => Math.min(last, Math.floor(s));

function bilinear(field, top, bottom, a, b, fx, fy) {
  const upper = field[top + a] * (1 - fx) + field[top + b] * fx;
  const lower = field[bottom + a] * (1 - fx) + field[bottom + b] * fx;
  return upper * (1 - fy) + lower * fy;
}

// The mask of one image row interpolated across each column's pixel pair, for columns i0..i1.
function interpolateAcross(into, contentMask, at, first, second, weight, i0, i1) {
  for (let i = i0; i <= i1; i += 1) into[i] = contentMask[at + first[i]] * (1 - weight[i]) + contentMask[at + second[i]] * weight[i];
}

// Columns i0..i1 of one drawn row: the two blended image rows mixed by fy. Returns the covered cells.
function mixRows(maskOut, at, upperRow, lowerRow, fy, i0, i1) {
  let covered = 0;
  const gy = 1 - fy;
  for (let i = i0; i <= i1; i += 1) {
    const m = Math.fround(clamp01(upperRow[i] * gy + lowerRow[i] * fy));
    maskOut[at + i] = m;
    if (m > COVERED_MASK) covered += 1;
  }
  return covered;
}

/**
 * An unturned stamp: every column of the box has one image position and every row another (lx is the
 * column's dx exactly, since sin θ × dy is ±0), so those are worked out once, and the bilinear blend
 * across a column pair is shared by the drawn rows that fall between the same two image rows. The
 * sampler carries that sharing from one run of rows to the next.
 */
function uprightSampler(image, place, depthOut, maskOut, maskStride, maskOffset) {
  const { halfWidth, drawnWidth, centerX, x0, x1 } = place;
  const iw = image.width;
  const bw = x1 - x0 + 1;
  const lastX = iw - 1;
  let i0 = bw;
  let i1 = -1;
  const nearest = new Int32Array(bw);
  const first = new Int32Array(bw);
  const second = new Int32Array(bw);
  const weight = new Float64Array(bw);
  for (let i = 0; i < bw; i += 1) {
    const lx = x0 + i + 0.5 - centerX;
    if (lx > halfWidth || lx < -halfWidth) continue;
    if (i < i0) i0 = i;
    i1 = i;
    const sx = axisPosition(lx, halfWidth, drawnWidth, iw);
    nearest[i] = nearestPixel(sx, lastX);
    first[i] = firstPixel(sx, lastX);
    second[i] = Math.min(lastX, first[i] + 1);
    weight[i] = sx - first[i];
  }
  return {
    image, place, depthOut, maskOut, maskStride, maskOffset, bw, i0, i1, nearest, first, second, weight,
    depthRow: new Float32Array(bw), upperRow: new Float64Array(bw), lowerRow: new Float64Array(bw),
    depthRowOf: -1, upperRowOf: -1, lowerRowOf: -1,
  };
}

/** Rows r0..r1 − 1 of an unturned stamp; returns the covered cells among them. */
function sampleUprightRows(s, r0, r1) {
  const { image, place, depthOut, maskOut, maskStride, maskOffset, bw, i0, i1, nearest, first, second, weight, depthRow } = s;
  const { halfHeight, drawnHeight, centerY, y0 } = place;
  const { width: iw, height: ih, depth, contentMask } = image;
  const lastY = ih - 1;
  let { upperRow, lowerRow, depthRowOf, upperRowOf, lowerRowOf } = s;
  let covered = 0;
  for (let r = r0; r < r1; r += 1) {
    const out = r * bw;
    const maskRow = maskOffset + r * maskStride;
    const ly = y0 + r + 0.5 - centerY;
    if (ly > halfHeight || ly < -halfHeight || i1 < 0) {
      depthOut.fill(0, out, out + bw);
      maskOut.fill(0, maskRow, maskRow + bw);
      continue;
    }
    const sy = axisPosition(ly, halfHeight, drawnHeight, ih);
    const ny = nearestPixel(sy, lastY);
    const top = firstPixel(sy, lastY);
    const bottom = Math.min(lastY, top + 1);
    const fy = sy - top;
    if (ny !== depthRowOf) {
      for (let i = i0; i <= i1; i += 1) depthRow[i] = clamp01(depth[ny * iw + nearest[i]]);
      depthRowOf = ny;
    }
    if (top !== upperRowOf && top === lowerRowOf) {
      // Moving down one image row: the old lower blend is the new upper one.
      const blend = upperRow;
      upperRow = lowerRow;
      lowerRow = blend;
      upperRowOf = top;
      lowerRowOf = -1;
    }
    if (top !== upperRowOf) { interpolateAcross(upperRow, contentMask, top * iw, first, second, weight, i0, i1); upperRowOf = top; }
    if (bottom !== lowerRowOf) { interpolateAcross(lowerRow, contentMask, bottom * iw, first, second, weight, i0, i1); lowerRowOf = bottom; }
    depthOut.set(depthRow, out);
    maskOut.fill(0, maskRow, maskRow + i0);
    maskOut.fill(0, maskRow + i1 + 1, maskRow + bw);
    covered += mixRows(maskOut, maskRow, upperRow, lowerRow, fy, i0, i1);
  }
  Object.assign(s, { upperRow, lowerRow, depthRowOf, upperRowOf, lowerRowOf });
  return covered;
}

/** A turned stamp: each pixel is turned back into the stamp's frame and sampled on its own. */
function turnedSampler(image, place, depthOut, maskOut, maskStride, maskOffset) {
  const { centerX, cos, sin, x0, x1 } = place;
  const bw = x1 - x0 + 1;
  // lx = cos θ × dx + sin θ × dy and ly = −sin θ × dx + cos θ × dy, from per-column and per-row products:
  // the same roundings as working them out per pixel.
  const cosDx = new Float64Array(bw);
  const negSinDx = new Float64Array(bw);
  for (let i = 0; i < bw; i += 1) {
    const dx = x0 + i + 0.5 - centerX;
    cosDx[i] = cos * dx;
    negSinDx[i] = -sin * dx;
  }
  return { image, place, depthOut, maskOut, maskStride, maskOffset, bw, cosDx, negSinDx };
}

/** Rows r0..r1 − 1 of a turned stamp; returns the covered cells among them. */
function sampleTurnedRows(s, r0, r1) {
  const { image, place, depthOut, maskOut, maskStride, maskOffset, bw, cosDx, negSinDx } = s;
  const { halfWidth, halfHeight, drawnWidth, drawnHeight, centerY, cos, sin, y0 } = place;
  const { width: iw, height: ih, depth, contentMask } = image;
  const lastX = iw - 1;
  const lastY = ih - 1;
  let covered = 0;
  for (let r = r0; r < r1; r += 1) {
    const dy = y0 + r + 0.5 - centerY;
    const sinDy = sin * dy;
    const cosDy = cos * dy;
    const out = r * bw;
    const maskRow = maskOffset + r * maskStride;
    for (let i = 0; i < bw; i += 1) {
      const lx = cosDx[i] + sinDy;
      const ly = negSinDx[i] + cosDy;
      if (lx > halfWidth || lx < -halfWidth || ly > halfHeight || ly < -halfHeight) {
        depthOut[out + i] = 0;
        maskOut[maskRow + i] = 0;
        continue;
      }
      const sx = axisPosition(lx, halfWidth, drawnWidth, iw);
      const sy = axisPosition(ly, halfHeight, drawnHeight, ih);
      depthOut[out + i] = clamp01(depth[nearestPixel(sy, lastY) * iw + nearestPixel(sx, lastX)]);
      const a = firstPixel(sx, lastX);
      const top = firstPixel(sy, lastY);
      const m = Math.fround(clamp01(bilinear(contentMask, top * iw, Math.min(lastY, top + 1) * iw, a, Math.min(lastX, a + 1), sx - a, sy - top)));
      maskOut[maskRow + i] = m;
      if (m > COVERED_MASK) covered += 1;
    }
  }
  return covered;
}

/**
 * Places the stamp's depth (box rows of bw cells) and content mask (rows of maskStride cells from
 * maskOffset) over the placement box, in runs of rows; gives the covered cells. Yields the share done
 * scaled into from..to.
 */
function* placeSteps(image, place, depthOut, maskOut, maskStride, maskOffset, from, to) {
  const upright = place.sin === 0 && place.cos === 1;
  const sampler = (upright ? uprightSampler : turnedSampler)(image, place, depthOut, maskOut, maskStride, maskOffset);
  const sampleRows = upright ? sampleUprightRows : sampleTurnedRows;
  const bh = place.y1 - place.y0 + 1;
  const stepRows = rowsPerStep(sampler.bw * (upright ? 1 : 4));
  let covered = 0;
  for (let r = 0; r < bh; r += stepRows) {
    const r1 = Math.min(bh, r + stepRows);
    covered += sampleRows(sampler, r, r1);
    yield from + (to - from) * (r1 / bh);
  }
  return covered;
}

/**
 * Blends row r of the placement onto the working depth into target[at..]; `soft` holds the row's softened
 * mask from `from` on. A cell's placed depth is read before the cell is written, so the target may be the
 * placed depth itself.
 */
function stampRow(stamp, r, soft, from, target, at) {
  const { workingDepth, width, x0, y0, bw, placedDepth, placedMask, maskOffset, maskStride, strength, signedDelta } = stamp;
  const fieldRow = (y0 + r) * width + x0;
  const maskRow = maskOffset + r * maskStride;
  const depthRow = r * bw;
  for (let i = 0; i < bw; i += 1) {
    const v = workingDepth[fieldRow + i];
    const placed = placedDepth[depthRow + i];
    let next = v;
    // Where the placed depth is 0 the influence is 0 and the value stays as it is.
    if (placed !== 0) {
      const sharp = placedMask[maskRow + i];
      const softened = soft[from + i];
      const m = sharp > softened ? sharp : softened;
      if (m > 0) next = clamp01(v + signedDelta * (strength * m * placed));
    }
    target[at + i] = next;
  }
}

// The placement box (bw × bh from x0, y0) and the box widened by the blur radius rb, clipped to the field
// (ew × eh from ex0, ey0), in which the box starts at cell `offset`: outside the widened box the softened
// mask is 0, and outside the placement box the placed depth is 0, so the work stays inside those two.
function placementBoxes(place, rb, width, height) {
  const { x0, y0, x1, y1 } = place;
  const ex0 = Math.max(0, x0 - rb);
  const ey0 = Math.max(0, y0 - rb);
  const ew = Math.min(width - 1, x1 + rb) - ex0 + 1;
  return {
    bw: x1 - x0 + 1, bh: y1 - y0 + 1, ex0, ey0, ew, eh: Math.min(height - 1, y1 + rb) - ey0 + 1,
    offset: (y0 - ey0) * ew + (x0 - ex0),
  };
}

/** Places the stamp's depth and sharp mask over the placement box and clears the mask's frame; gives the covered cells. */
function* placeInBoxSteps(image, place, boxes, placedDepth, placedMask, to) {
  const { bw, bh, ew, offset } = boxes;
  // The sampling writes every cell of the placement box; the frame around it is cleared here.
  placedMask.fill(0, 0, offset);
  placedMask.fill(0, offset + (bh - 1) * ew + bw);
  // A fresh mask's pages are made by these writes: in runs of rows, as the sampling goes.
  const frameRows = rowsPerStep(ew);
  for (let r = 0; r < bh - 1; r += 1) {
    placedMask.fill(0, offset + r * ew + bw, offset + (r + 1) * ew);
    if ((r + 1) % frameRows === 0) yield 0;
  }
  return yield* placeSteps(image, place, placedDepth, placedMask, ew, offset, 0, to);
}

const featherOf = (operation, place) => featherRadius(Math.min(place.drawnWidth, place.drawnHeight) * clamp(operation.feather ?? DEFAULT_FEATHER, 0, 0.15));

// Placements made ahead of their application (an open makes them while its map is read): per record, the
// stamp's placed depth, sharp mask and softened mask over its box, and the lift. The record's next
// application on a field of that size and with that placement takes it and only blends.
const placedAhead = new WeakMap();
// A placement kept ahead holds three fields of its box: one call keeps boxes of this many cells in all,
// and the rest are placed when applied.
const KEPT_AHEAD_CELLS = 2048 * 2048;

const samePlace = (a, b) => Object.keys(a).every((key) => Object.is(a[key], b[key]));

/** The image an application of the record places: null when it is off or has none. */
function appliedImage(operation) {
  const image = operation?.imageData;
  return operation?.enabled === true && image && image.width > 0 && image.height > 0 ? image : null;
}

/**
 * Works out ahead the placement of each depth asset record of `operations` on a width × height field,
 * in steps; the records' applications then take them. What a record would not apply is left out.
 */
export function* placeDepthAssetsAheadSteps(operations, width, height) {
  let room = KEPT_AHEAD_CELLS;
  for (const operation of operations ?? []) {
    if (operation?.type !== 'depthAsset') continue;
    const image = appliedImage(operation);
    if (!image) continue;
    const place = placeStamp(image, operation, width, height);
    if (!place) continue;
    const rb = featherOf(operation, place);
    const boxes = placementBoxes(place, rb, width, height);
    const { bw, bh, ew, eh, ex0, ey0, offset } = boxes;
    if (bw * bh > room) continue;
    room -= bw * bh;
    const placedDepth = new Float32Array(bw * bh);
    const sharp = new Float32Array(bw * bh);
    const soft = rb === 0 ? sharp : new Float32Array(bw * bh);
    const maskStore = takeScratch('mask', ew * eh);
    const ringStore = rb > 0 ? takeScratch('ring', blurredRows(rb) * ew) : null;
    let peak = 1;
    let covered;
    try {
      const placedMask = maskStore.subarray(0, ew * eh);
      covered = yield* placeInBoxSteps(image, place, boxes, placedDepth, placedMask, 0.5);
      for (let r = 0; r < bh; r += 1) sharp.set(placedMask.subarray(offset + r * ew, offset + r * ew + bw), r * bw);
      if (covered > 0 && rb > 0) {
        const from = place.x0 - ex0;
        const top = place.y0 - ey0;
        peak = yield* featherBoxSteps(placedMask, ew, eh, ex0, ey0, width, height, rb, ringStore.subarray(0, blurredRows(rb) * ew), (er, values) => {
          const r = er - top;
          if (r >= 0 && r < bh) soft.set(values.subarray(from, from + bw), r * bw);
        });
      }
    } finally {
      giveScratch('mask', maskStore);
      if (ringStore) giveScratch('ring', ringStore);
    }
    placedAhead.set(operation, { width, height, image, place, rb, covered, placedDepth, sharp, soft, lift: peakLift(peak) });
    yield 1;
  }
}

/** The placement made ahead for the record, taken, or null. */
function takePlacedAhead(operation) {
  const ahead = placedAhead.get(operation) ?? null;
  placedAhead.delete(operation);
  return ahead;
}

/** Whether a placement made ahead is the one this application would make. */
const placedFits = (ahead, image, place, rb, width, height) => ahead.width === width && ahead.height === height
  && ahead.image === image && ahead.rb === rb && samePlace(ahead.place, place);

// Blends a placement made ahead, as the application would have: the softened mask lifted as it would lift it.
function* blendPlacedSteps(ahead, workingDepth, width, strength, signedDelta) {
  const { place: { x0, y0, x1, y1 }, covered, placedDepth, sharp, soft, lift } = ahead;
  if (covered === 0) return;
  const bw = x1 - x0 + 1;
  const bh = y1 - y0 + 1;
  const stamp = { workingDepth, width, x0, y0, bw, placedDepth, placedMask: sharp, maskOffset: 0, maskStride: bw, strength, signedDelta };
  const lifted = lift === 1 ? null : new Float32Array(bw);
  const stepRows = rowsPerStep(bw);
  for (let r = 0; r < bh; r += 1) {
    let values = soft;
    let from = r * bw;
    if (lifted) {
      for (let i = 0; i < bw; i += 1) lifted[i] = clamp01(soft[from + i] * lift);
      values = lifted;
      from = 0;
    }
    stampRow(stamp, r, values, from, workingDepth, (y0 + r) * width + x0);
    if ((r + 1) % stepRows === 0) yield (r + 1) / bh;
  }
}

/**
 * The box { x0, y0, x1, y1 } outside which applying the record neither reads nor writes: its placement
 * box, or an empty box when it has no image to place.
 */
export function depthAssetOperationBounds(operation, width, height) {
  const image = operation?.imageData;
  const place = image && image.width > 0 && image.height > 0 ? placeStamp(image, operation, width, height) : null;
  return place ? { x0: place.x0, y0: place.y0, x1: place.x1, y1: place.y1 } : { x0: 0, y0: 0, x1: -1, y1: -1 };
}

/**
 * applyDepthAssetOperation as a generator: yields between runs of rows (with the share done), and
 * writes the working depth as it goes.
 */
export function* applyDepthAssetOperationSteps(baseDepth, workingDepth, width, height, operation, zHeightMm) {
  // Taken whether this application uses it or returns early: it holds three fields of its box.
  const ahead = takePlacedAhead(operation);
  const image = appliedImage(operation);
  if (!image) return;
  // Everything read of the record is read before the first pause: an edit meanwhile is the next run's.
  const strength = clamp(operation.intensity, 0, 1);
  const delta = Number(operation.heightMm ?? DEFAULT_HEIGHT_MM) / (Number(zHeightMm) || 1);
  // v − delta × influence is v + (−delta) × influence, to the bit.
  const signedDelta = operation.mode === 'relief' ? delta : -delta;
  // A height that is no finite number would write NaN where the stamp's depth is 0.
  if (!Number.isFinite(delta) || delta === 0 || strength === 0) return;
  const place = placeStamp(image, operation, width, height);
  if (!place) return;
  const rb = featherOf(operation, place);
  if (ahead && placedFits(ahead, image, place, rb, width, height)) {
    yield* blendPlacedSteps(ahead, workingDepth, width, strength, signedDelta);
    return;
  }

  const { x0, y0 } = place;
  const boxes = placementBoxes(place, rb, width, height);
  const { bw, bh, ex0, ey0, ew, eh, offset } = boxes;
  const depthStore = takeScratch('depth', bw * bh);
  const maskStore = takeScratch('mask', ew * eh);
  const ringStore = rb > 0 ? takeScratch('ring', blurredRows(rb) * ew) : null;
  try {
    const placedDepth = depthStore.subarray(0, bw * bh);
    const placedMask = maskStore.subarray(0, ew * eh);
    if ((yield* placeInBoxSteps(image, place, boxes, placedDepth, placedMask, 0.4)) === 0) return;

    const stamp = { workingDepth, width, x0, y0, bw, placedDepth, placedMask, maskOffset: offset, maskStride: ew, strength, signedDelta };
    if (rb === 0) {
      const stepRows = rowsPerStep(bw);
      for (let r = 0; r < bh; r += 1) {
        stampRow(stamp, r, placedMask, offset + r * ew, workingDepth, (y0 + r) * width + x0);
        if ((r + 1) % stepRows === 0) yield 0.4 + 0.6 * ((r + 1) / bh);
      }
      return;
    }
    const ring = ringStore.subarray(0, blurredRows(rb) * ew);
    const rowOf = (er) => er - (y0 - ey0);
    const from = x0 - ex0;
    const fieldRow = (r) => (y0 + r) * width + x0;
    // A stamp whose blurred peak reaches 1 lifts nothing, and most do. Until the peak so far has reached 1,
    // rows are blended on that assumption into the placed depth (each cell is read before it is written);
    // from then on they go straight into the working depth, and the held rows join them. A peak that stays
    // below 1 has the stamp placed and blurred again, and blended with its lift.
    let held = 0;
    let certain = false;
    const peak = yield* scaledProgress(featherBoxSteps(placedMask, ew, eh, ex0, ey0, width, height, rb, ring, (er, values, peakSoFar) => {
      const r = rowOf(er);
      if (r < 0 || r >= bh) return;
      if (!certain && peakSoFar >= 1) {
        for (; held < r; held += 1) workingDepth.set(placedDepth.subarray(held * bw, (held + 1) * bw), fieldRow(held));
        certain = true;
      }
      if (certain) stampRow(stamp, r, values, from, workingDepth, fieldRow(r));
      else stampRow(stamp, r, values, from, placedDepth, r * bw);
    }), 0.4, 1);
    const lift = peakLift(peak);
    if (lift === 1) {
      for (; !certain && held < bh; held += 1) workingDepth.set(placedDepth.subarray(held * bw, (held + 1) * bw), fieldRow(held));
      return;
    }
    yield* placeSteps(image, place, placedDepth, placedMask, ew, offset, 0.4, 0.6);
    yield* scaledProgress(featherBoxSteps(placedMask, ew, eh, ex0, ey0, width, height, rb, ring, (er, values) => {
      const r = rowOf(er);
      if (r < 0 || r >= bh) return;
      for (let i = 0; i < bw; i += 1) values[from + i] = clamp01(values[from + i] * lift);
      stampRow(stamp, r, values, from, workingDepth, fieldRow(r));
    }), 0.6, 1);
  } finally {
    giveScratch('depth', depthStore);
    giveScratch('mask', maskStore);
    if (ringStore) giveScratch('ring', ringStore);
  }
}

/** Raises ("relief") or lowers (any other mode) the working depth by the placed stamp, in place. */
export function applyDepthAssetOperation(baseDepth, workingDepth, width, height, operation, zHeightMm) {
  drainSteps(applyDepthAssetOperationSteps(baseDepth, workingDepth, width, height, operation, zHeightMm));
}
