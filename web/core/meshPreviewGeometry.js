// Pure kernels of the 3D preview: grid sizing, depth conditioning, the closed slab's
// vertex/index arrays and the revision key. No DOM, no WebGL: Node tests and the
// benchmark import this module as it is.
import { copyInSteps, drainSteps, scaledProgress } from './slicedRun.js';

export const FAST_DEPTH_SMOOTH_ITERATIONS = 1;
export const REFINED_DEPTH_SMOOTH_ITERATIONS = 4;
export const FAST_SEGMENT_FACTOR = 0.32;
export const REFINED_SEGMENT_FACTOR = 0.72;
export const FAST_MAX_SEG = 320;
export const REFINED_MAX_SEG = 720;
export const REFINED_MICRO_DETAIL_FACTOR = 0.18;
export const DEFAULT_MATERIAL_PRESET = 'brass';
export const CLIPPING_HIGH_THRESHOLD = 0.985;
export const CLIPPING_HIGH_COLOR = 0xff2020;
export const PLANE_WIDTH = 120;
export const DEFAULT_HEIGHT_SCALE = 6.5;

export const MATERIAL_PRESETS = Object.freeze({
  brass: Object.freeze({ color: 0xd2ad66, roughness: 0.68, metalness: 0.18 }),
  aluminum: Object.freeze({ color: 0xd1d6dd, roughness: 0.62, metalness: 0.16 }),
  steel: Object.freeze({ color: 0x98a1ab, roughness: 0.58, metalness: 0.26 }),
  titanium: Object.freeze({ color: 0x7a8290, roughness: 0.64, metalness: 0.22 }),
});

const GRID = {
  fast: { max: FAST_MAX_SEG, factor: FAST_SEGMENT_FACTOR, minTarget: 160, smooth: FAST_DEPTH_SMOOTH_ITERATIONS },
  refined: { max: REFINED_MAX_SEG, factor: REFINED_SEGMENT_FACTOR, minTarget: 220, smooth: REFINED_DEPTH_SMOOTH_ITERATIONS },
};
const MIN_SHORT_SIDE_TARGET = 48;
const MIN_SEGMENTS = 32;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
const clamp01 = (value) => (value < 0 ? 0 : value > 1 ? 1 : value);

export function resolveMaterialPreset(name) {
  return Object.hasOwn(MATERIAL_PRESETS, name) ? MATERIAL_PRESETS[name] : MATERIAL_PRESETS[DEFAULT_MATERIAL_PRESET];
}

export function planeSize(width, height) {
  return { W: PLANE_WIDTH, H: (PLANE_WIDTH * height) / Math.max(1, width) };
}

export function chooseSegments(width, height, quality) {
  const g = GRID[quality] ?? GRID.fast;
  const target = clamp(Math.round(Math.max(width, height) * g.factor), g.minTarget, g.max);
  const aspect = width / Math.max(1, height);
  let segX;
  let segY;
  if (aspect >= 1) {
    segX = target;
    segY = Math.max(MIN_SHORT_SIDE_TARGET, Math.round(target / aspect));
  } else {
    segY = target;
    segX = Math.max(MIN_SHORT_SIDE_TARGET, Math.round(target * aspect));
  }
  segX = clamp(segX, MIN_SEGMENTS, Math.min(g.max, Math.max(MIN_SEGMENTS, width - 1)));
  segY = clamp(segY, MIN_SEGMENTS, Math.min(g.max, Math.max(MIN_SEGMENTS, height - 1)));
  return { segX, segY };
}

// One 3x3 binomial tap at (x, y), neighbours clamped to the field. The whole-field pass and
// the fast build's point-wise evaluation share this summation order, so both give the same floats.
function binomialAt(src, width, height, x, y) {
  const xl = x > 0 ? x - 1 : 0;
  const xr = x < width - 1 ? x + 1 : x;
  const ra = (y > 0 ? y - 1 : 0) * width;
  const rb = y * width;
  const rc = (y < height - 1 ? y + 1 : y) * width;
  const s = (src[ra + xl] + 2 * src[ra + x] + src[ra + xr])
    + 2 * (src[rb + xl] + 2 * src[rb + x] + src[rb + xr])
    + (src[rc + xl] + 2 * src[rc + x] + src[rc + xr]);
  return clamp01(s / 16);
}

// Horizontal 1-2-1 sums of one source row, edges repeated, in binomialAt's order.
export function binomialRow(src, offset, width, out) {
  if (width === 1) {
    const c = src[offset];
    out[0] = c + 2 * c + c;
    return;
  }
  out[0] = src[offset] + 2 * src[offset] + src[offset + 1];
  for (let x = 1; x < width - 1; x += 1) out[x] = src[offset + x - 1] + 2 * src[offset + x] + src[offset + x + 1];
  const last = offset + width - 1;
  out[width - 1] = src[last - 1] + 2 * src[last] + src[last];
}

/** One smoothed row from the row sums above, at and below it, clamped to 0..1, into out[o..]. */
export function binomialCombine(above, middle, below, width, out, o) {
  for (let x = 0; x < width; x += 1) {
    const v = (above[x] + 2 * middle[x] + below[x]) / 16;
    out[o + x] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
}

// Separable form of binomialAt with the row sums held in doubles, so the floats match it exactly.
function binomialPass(src, dst, width, height) {
  let above = new Float64Array(width);
  let middle = new Float64Array(width);
  let below = new Float64Array(width);
  binomialRow(src, 0, width, middle);
  above.set(middle);
  for (let y = 0; y < height; y += 1) {
    if (y < height - 1) binomialRow(src, (y + 1) * width, width, below);
    else below.set(middle);
    binomialCombine(above, middle, below, width, dst, y * width);
    const spare = above;
    above = middle;
    middle = below;
    below = spare;
  }
}

export function smoothDepthForMesh(depth, width, height, iterations) {
  const n = width * height;
  if (!(iterations > 0) || n === 0) return Float32Array.from(depth.subarray(0, n));
  let src = depth;
  let a = new Float32Array(n);
  let b = iterations > 1 ? new Float32Array(n) : null;
  for (let pass = 0; pass < iterations; pass += 1) {
    binomialPass(src, a, width, height);
    src = a;
    [a, b] = [b, a];
  }
  return src;
}

/** The detail boost of one row from the rows above, at and below it (edges repeated), into out[o..]. */
export function enhanceRow(a, b, c, width, gain, out, o) {
  for (let x = 0; x < width; x += 1) {
    const xl = x > 0 ? x - 1 : 0;
    const xr = x < width - 1 ? x + 1 : x;
    const centre = b[x];
    const v0 = a[xl]; const v1 = a[x]; const v2 = a[xr];
    const v3 = b[xl]; const v5 = b[xr];
    const v6 = c[xl]; const v7 = c[x]; const v8 = c[xr];
    const mean = (v0 + v1 + v2 + v3 + centre + v5 + v6 + v7 + v8) / 9;
    const detail = centre - mean;
    if (Math.abs(detail) < 0.0025) {
      out[o + x] = centre;
      continue;
    }
    let lo = centre; let hi = centre;
    if (v0 < lo) lo = v0; if (v0 > hi) hi = v0;
    if (v1 < lo) lo = v1; if (v1 > hi) hi = v1;
    if (v2 < lo) lo = v2; if (v2 > hi) hi = v2;
    if (v3 < lo) lo = v3; if (v3 > hi) hi = v3;
    if (v5 < lo) lo = v5; if (v5 > hi) hi = v5;
    if (v6 < lo) lo = v6; if (v6 > hi) hi = v6;
    if (v7 < lo) lo = v7; if (v7 > hi) hi = v7;
    if (v8 < lo) lo = v8; if (v8 > hi) hi = v8;
    const damping = clamp(1 - (hi - lo) / 0.22, 0.25, 1);
    out[o + x] = clamp01(centre + detail * gain * damping);
  }
}

/** The debanding of one row from the rows above, at and below it (edges repeated), into out[o..]. */
export function debandRow(a, b, c, width, out, o) {
  for (let x = 0; x < width; x += 1) {
    const xl = x > 0 ? x - 1 : 0;
    const xr = x < width - 1 ? x + 1 : x;
    const centre = b[x];
    const left = b[xl]; const right = b[xr];
    const above = a[x]; const below = c[x];
    const dx = (right - left) / 2;
    const dy = (below - above) / 2;
    const gradient = Math.sqrt(dx * dx + dy * dy);
    const mean = (a[xl] + above + a[xr] + left + centre + right + c[xl] + below + c[xr]) / 9;
    const strength = gradient < 0.012 ? 0.38 : gradient < 0.035 ? 0.18 : 0.04;
    out[o + x] = clamp01(centre + (mean - centre) * strength);
  }
}

// Runs a row kernel over a whole field, each row with its clamped neighbours.
function byRows(depth, width, height, kernel) {
  const out = new Float32Array(width * height);
  const row = (y) => depth.subarray(y * width, (y + 1) * width);
  for (let y = 0; y < height; y += 1) {
    kernel(row(y > 0 ? y - 1 : 0), row(y), row(y < height - 1 ? y + 1 : y), out, y * width);
  }
  return out;
}

export function enhanceMicroDetail(depth, width, height, gain = REFINED_MICRO_DETAIL_FACTOR) {
  return byRows(depth, width, height, (a, b, c, out, o) => enhanceRow(a, b, c, width, gain, out, o));
}

export function debandDepthForMesh(depth, width, height) {
  return byRows(depth, width, height, (a, b, c, out, o) => debandRow(a, b, c, width, out, o));
}

export function conditionDepthForMesh(depth, width, height, quality) {
  const smoothed = smoothDepthForMesh(depth, width, height, (GRID[quality] ?? GRID.fast).smooth);
  if (quality !== 'refined') return smoothed;
  return debandDepthForMesh(enhanceMicroDetail(smoothed, width, height), width, height);
}

export function sampleDepth(field, width, height, u, v) {
  if (width <= 1 || height <= 1) return field.length > 0 ? field[0] : 0;
  const x = clamp(u, 0, 1) * (width - 1);
  const y = clamp(v, 0, 1) * (height - 1);
  const x0 = Math.floor(x); const y0 = Math.floor(y);
  const x1 = Math.min(width - 1, x0 + 1); const y1 = Math.min(height - 1, y0 + 1);
  const fx = x - x0; const fy = y - y0;
  const top = field[y0 * width + x0] + (field[y0 * width + x1] - field[y0 * width + x0]) * fx;
  const bottom = field[y1 * width + x0] + (field[y1 * width + x1] - field[y1 * width + x0]) * fx;
  return top + (bottom - top) * fy;
}

// Bilinear sampling of the slab's grid: per column and per row the two pixels and the
// fraction, so the hot loop does no divisions.
function gridAxis(segments, pixels, flip) {
  const lo = new Int32Array(segments + 1);
  const hi = new Int32Array(segments + 1);
  const frac = new Float64Array(segments + 1);
  for (let k = 0; k <= segments; k += 1) {
    const t = flip ? 1 - k / segments : k / segments;
    const p = clamp(t, 0, 1) * (pixels - 1);
    lo[k] = Math.floor(p);
    hi[k] = Math.min(pixels - 1, lo[k] + 1);
    frac[k] = p - lo[k];
  }
  return { lo, hi, frac };
}

// Samples a field at the grid points i0..i1 × j0..j1 (grid row 0 = map bottom) and hands each value to
// put(k, value) with k the vertex number. `valueAt(x, y)` lets the fast build smooth only the pixels it reads.
function sampleGridRect(layout, valueAt, i0, i1, j0, j1, put) {
  const { width, height, segX, cols, rows } = layout;
  if (width <= 1 || height <= 1) {
    const value = valueAt(0, 0);
    for (let j = j0; j <= j1; j += 1) for (let i = i0; i <= i1; i += 1) put(j * (segX + 1) + i, value);
    return;
  }
  for (let j = j0; j <= j1; j += 1) {
    const y0 = rows.lo[j]; const y1 = rows.hi[j]; const fy = rows.frac[j];
    for (let i = i0; i <= i1; i += 1) {
      const x0 = cols.lo[i]; const x1 = cols.hi[i]; const fx = cols.frac[i];
      const a = valueAt(x0, y0); const b = valueAt(x1, y0);
      const c = valueAt(x0, y1); const d = valueAt(x1, y1);
      const top = a + (b - a) * fx;
      const bottom = c + (d - c) * fx;
      put(j * (segX + 1) + i, top + (bottom - top) * fy);
    }
  }
}

// How much one step of a refined build may do, so that a step stays well under 8 ms on a slow core
// even where it is the first to touch the pages of a fresh array.
const STEP_VERTICES = 8192;
const STEP_CELLS = 4096;
const STEP_TRIANGLES = 8192;

/** Grid rows of `rowLength` items that make one step of `budget` items (at least one row). */
export function rowsPerStep(rowLength, budget) {
  return Math.max(1, Math.floor(budget / Math.max(1, rowLength)));
}

function* circleInside(segX, segY, W, H) {
  const inside = new Uint8Array((segX + 1) * (segY + 1));
  const r = Math.min(W, H) / 2;
  const vertexRows = rowsPerStep(segX + 1, 2 * STEP_VERTICES);
  for (let j = 0; j <= segY; j += 1) {
    const py = (0.5 - j / segY) * H;
    for (let i = 0; i <= segX; i += 1) {
      const px = (i / segX - 0.5) * W;
      inside[j * (segX + 1) + i] = Math.sqrt(px * px + py * py) <= r ? 1 : 0;
    }
    if (j % vertexRows === vertexRows - 1) yield;
  }
  const cells = new Uint8Array(segX * segY);
  const cellRows = rowsPerStep(segX, 4 * STEP_CELLS);
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      const a = j * (segX + 1) + i;
      const c = a + segX + 1;
      cells[j * segX + i] = inside[a] & inside[a + 1] & inside[c] & inside[c + 1];
    }
    if (j % cellRows === cellRows - 1) yield;
  }
  return cells;
}

function hexToRgb(hex) {
  return [((hex >> 16) & 255) / 255, ((hex >> 8) & 255) / 255, (hex & 255) / 255];
}

/** The grid and sampling of a slab for a width × height field; the same for every build of that size. */
export function slabLayout(width, height, options = {}) {
  const quality = options.quality === 'refined' ? 'refined' : 'fast';
  const { segX, segY } = chooseSegments(width, height, quality);
  const clipping = options.clipping
    ? {
      threshold: options.clipping.threshold ?? CLIPPING_HIGH_THRESHOLD,
      base: hexToRgb(options.clipping.baseColor),
      mark: hexToRgb(options.clipping.markColor ?? CLIPPING_HIGH_COLOR),
    }
    : null;
  return {
    quality, width, height, segX, segY, perLayer: (segX + 1) * (segY + 1),
    heightScale: options.heightScale ?? DEFAULT_HEIGHT_SCALE,
    shape: options.shape === 'circle' ? 'circle' : 'rect',
    clipping,
    cols: gridAxis(segX, width, false),
    rows: gridAxis(segY, height, true),
  };
}

// The vertices and triangles of the closed slab, which depend only on the layout. `cellStart[c]` is the
// first triangle of cell c (cells row by row) and `cellStart[c + 1]` the end of its triangles.
// Yields between grid rows, so a long build can be cut into slices.
export function* slabTopologySteps(layout) {
  const { segX, segY, perLayer } = layout;
  const { W, H } = planeSize(layout.width, layout.height);
  const positions = new Float32Array(perLayer * 2 * 3);
  const uvs = new Float32Array(perLayer * 2 * 2);
  const vertexRows = rowsPerStep(segX + 1, STEP_VERTICES);
  const cellRows = rowsPerStep(segX, STEP_CELLS);
  for (let j = 0; j <= segY; j += 1) {
    const v = j / segY;
    const s = 1 - v;
    const py = (v - 0.5) * H;
    for (let i = 0; i <= segX; i += 1) {
      const u = i / segX;
      const k = j * (segX + 1) + i;
      const px = (u - 0.5) * W;
      positions[k * 3] = px; positions[k * 3 + 1] = py;
      const kb = k + perLayer;
      positions[kb * 3] = px; positions[kb * 3 + 1] = py; positions[kb * 3 + 2] = 0;
      uvs[k * 2] = u; uvs[k * 2 + 1] = s;
      uvs[kb * 2] = u; uvs[kb * 2 + 1] = s;
    }
    if (j % vertexRows === vertexRows - 1) yield;
  }

  const cells = layout.shape === 'circle' ? yield* circleInside(segX, segY, W, H) : null;
  const inSlab = (i, j) => i >= 0 && j >= 0 && i < segX && j < segY && (cells === null || cells[j * segX + i] === 1);
  const cellStart = new Int32Array(segX * segY + 1);
  let triangles = 0;
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      cellStart[j * segX + i] = triangles;
      if (!inSlab(i, j)) continue;
      triangles += 4;
      if (!inSlab(i, j - 1)) triangles += 2;
      if (!inSlab(i, j + 1)) triangles += 2;
      if (!inSlab(i - 1, j)) triangles += 2;
      if (!inSlab(i + 1, j)) triangles += 2;
    }
    if (j % cellRows === cellRows - 1) yield;
  }
  cellStart[segX * segY] = triangles;
  const indices = new Uint32Array(triangles * 3);
  let t = 0;
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      if (inSlab(i, j)) t = writeCellTriangles(indices, t, i, j, segX, perLayer, inSlab);
    }
    if (j % cellRows === cellRows - 1) yield;
  }
  return { positions, uvs, indices, cellStart };
}

/**
 * The triangles of grid cell (i, j) of a slab, in the order its index buffer holds them: two on top, two
 * below, and a wall pair on each side where `inSlab` says the slab ends. Writes them from indices[t] on
 * and returns the index after them.
 */
export function writeCellTriangles(indices, t, i, j, segX, perLayer, inSlab) {
  const a = j * (segX + 1) + i; const b = a + 1;
  const c = a + segX + 1; const d = c + 1;
  const wall = (p, q) => {
    const pb = p + perLayer; const qb = q + perLayer;
    indices[t++] = p; indices[t++] = q; indices[t++] = pb;
    indices[t++] = q; indices[t++] = qb; indices[t++] = pb;
  };
  indices[t++] = a; indices[t++] = c; indices[t++] = b;
  indices[t++] = b; indices[t++] = c; indices[t++] = d;
  indices[t++] = a + perLayer; indices[t++] = b + perLayer; indices[t++] = c + perLayer;
  indices[t++] = b + perLayer; indices[t++] = d + perLayer; indices[t++] = c + perLayer;
  if (!inSlab(i, j - 1)) wall(a, b);
  if (!inSlab(i, j + 1)) wall(d, c);
  if (!inSlab(i - 1, j)) wall(c, a);
  if (!inSlab(i + 1, j)) wall(b, d);
  return t;
}

const slabTopology = (layout) => drainSteps(slabTopologySteps(layout));

// The value a grid vertex is lifted by: the conditioned depth at the pixel (fast: smoothed on the fly).
function surfaceReader(depth, layout, conditioned) {
  const { width, height } = layout;
  if (conditioned) return (x, y) => conditioned[y * width + x];
  if (isGathered(depth)) {
    const { values, columns, rows, columnAt, rowAt } = depth;
    return (x, y) => Math.fround(binomialAt(values, columns, rows, columnAt[x], rowAt[y]));
  }
  return (x, y) => Math.fround(binomialAt(depth, width, height, x, y));
}

function rawReader(depth, width) {
  if (!isGathered(depth)) return (x, y) => depth[y * width + x];
  const { values, columns, columnAt, rowAt } = depth;
  return (x, y) => values[rowAt[y] * columns + columnAt[x]];
}

const isGathered = (depth) => !ArrayBuffer.isView(depth);

// The pixels of one axis that a fast slab's samples and their smoothing read, in order, and where each
// of them lands among those (-1 for the rest).
function tapLines(axis, pixels) {
  const used = new Uint8Array(pixels);
  for (const ends of [axis.lo, axis.hi]) {
    for (const p of ends) used[p > 0 ? p - 1 : 0] = used[p] = used[p < pixels - 1 ? p + 1 : p] = 1;
  }
  const at = new Int32Array(pixels).fill(-1);
  const lines = [];
  for (let p = 0; p < pixels; p += 1) {
    if (used[p]) {
      at[p] = lines.length;
      lines.push(p);
    }
  }
  return { lines, at };
}

/**
 * What a fast slab reads of `depth`, packed row by row: every pixel its samples and their smoothing
 * touch, a few per cent of a large map, for a build where the field itself is not at hand. fastSlabSteps
 * takes it in place of the field and gives the same slab: neighbours in the field are neighbours here,
 * and a field's edge is the packing's edge. In steps of a few rows, the packing being fresh memory.
 */
export function* gatherFastSlabPixelsSteps(depth, width, height, options = {}) {
  const layout = slabLayout(width, height, { ...options, quality: 'fast' });
  const cols = tapLines(layout.cols, width);
  const rows = tapLines(layout.rows, height);
  const columns = cols.lines.length;
  const values = new Float32Array(columns * rows.lines.length);
  const rowsInStep = rowsPerStep(columns, 4 * STEP_VERTICES);
  for (let r = 0, o = 0; r < rows.lines.length; r += 1) {
    const from = rows.lines[r] * width;
    for (let c = 0; c < columns; c += 1, o += 1) values[o] = depth[from + cols.lines[c]];
    if ((r + 1) % rowsInStep === 0) yield (r + 1) / rows.lines.length;
  }
  return { values, columns, rows: rows.lines.length, columnAt: cols.at, rowAt: rows.at };
}

// Heights and (with the marking on) colours of the top vertices i0..i1 × j0..j1.
function writeTopVertices(arrays, depth, conditioned, i0, i1, j0, j1) {
  const { layout, positions } = arrays;
  const { width, height, heightScale } = layout;
  if (width * height === 0) {
    for (let j = j0; j <= j1; j += 1) for (let i = i0; i <= i1; i += 1) positions[(j * (layout.segX + 1) + i) * 3 + 2] = 0;
  } else {
    sampleGridRect(layout, surfaceReader(depth, layout, conditioned), i0, i1, j0, j1, (k, value) => {
      positions[k * 3 + 2] = value * heightScale;
    });
  }
  writeTopColors(arrays, depth, i0, i1, j0, j1);
}

// The marking's colours of the top vertices i0..i1 × j0..j1, read from the raw field.
function writeTopColors(arrays, depth, i0, i1, j0, j1) {
  const { layout, colors } = arrays;
  if (!colors) return;
  const { width, height, clipping } = layout;
  const { threshold, base, mark } = clipping;
  const paint = (k, rgb) => { colors[k * 3] = rgb[0]; colors[k * 3 + 1] = rgb[1]; colors[k * 3 + 2] = rgb[2]; };
  if (width * height === 0) {
    for (let j = j0; j <= j1; j += 1) for (let i = i0; i <= i1; i += 1) paint(j * (layout.segX + 1) + i, base);
  } else {
    sampleGridRect(layout, rawReader(depth, width), i0, i1, j0, j1, (k, raw) => paint(k, raw >= threshold ? mark : base));
  }
}

export function faceInto(positions, indices, t, face) {
  const a = indices[t] * 3; const b = indices[t + 1] * 3; const c = indices[t + 2] * 3;
  const bx = positions[b]; const by = positions[b + 1]; const bz = positions[b + 2];
  const cbx = positions[c] - bx; const cby = positions[c + 1] - by; const cbz = positions[c + 2] - bz;
  const abx = positions[a] - bx; const aby = positions[a + 1] - by; const abz = positions[a + 2] - bz;
  face[0] = cby * abz - cbz * aby;
  face[1] = cbz * abx - cbx * abz;
  face[2] = cbx * aby - cby * abx;
}

export function normalizeInto(normals, o) {
  const x = normals[o]; const y = normals[o + 1]; const z = normals[o + 2];
  const scale = 1 / (Math.sqrt(x * x + y * y + z * z) || 1);
  normals[o] = x * scale; normals[o + 1] = y * scale; normals[o + 2] = z * scale;
}

/**
 * Vertex normals exactly as the 3D library's computeVertexNormals gives them for this geometry: every
 * triangle's (C − B) × (A − B) summed onto its corners in index order, each sum stored as a 32-bit float,
 * then each normal scaled to unit length.
 */
export function computeSlabNormals(positions, indices, normals = null) {
  return drainSteps(slabNormalSteps(positions, indices, normals));
}

// Adds the faces of the triangles whose indices start at t0 .. t1 (exclusive) onto their corners.
function sumFaces(positions, indices, normals, t0, t1, face) {
  for (let t = t0; t < t1; t += 3) {
    faceInto(positions, indices, t, face);
    for (let v = 0; v < 3; v += 1) {
      const o = indices[t + v] * 3;
      normals[o] += face[0]; normals[o + 1] += face[1]; normals[o + 2] += face[2];
    }
  }
}

function normalizeRange(normals, o0, o1) {
  for (let o = o0; o < o1; o += 3) normalizeInto(normals, o);
}

/**
 * computeSlabNormals in steps, yielding the share of the triangles summed. Into `normals` when given
 * (cleared first), else into a new array, which is zero already: clearing it would only touch every
 * page of it in one step.
 */
export function* slabNormalSteps(positions, indices, normals = null) {
  const span = 3 * STEP_VERTICES;
  if (normals) {
    for (let o = 0; o < normals.length; o += span) {
      normals.fill(0, o, Math.min(normals.length, o + span));
      yield;
    }
  } else {
    normals = new Float32Array(positions.length);
  }
  const face = new Float64Array(3);
  for (let t = 0; t < indices.length; t += 3 * STEP_TRIANGLES) {
    const end = Math.min(indices.length, t + 3 * STEP_TRIANGLES);
    sumFaces(positions, indices, normals, t, end, face);
    yield end / indices.length;
  }
  for (let o = 0; o < normals.length; o += 2 * span) {
    normalizeRange(normals, o, Math.min(normals.length, o + 2 * span));
    yield;
  }
  return normals;
}

/**
 * The closed slab as flat arrays: top grid, then the bottom grid below it, triangles of the
 * top, the bottom and the walls that close the outline, and their normals.
 * options: { quality: "fast"|"refined", heightScale, shape: "rect"|"circle",
 *            clipping: null | { threshold, baseColor, markColor } }
 */
export function buildSlabArrays(depth, width, height, options = {}) {
  const layout = slabLayout(width, height, options);
  if (layout.quality === 'fast') return drainSteps(fastSlabSteps(depth, width, height, options));
  const conditioned = width * height > 0 ? conditionDepthForMesh(depth, width, height, 'refined') : null;
  return buildSlabArraysFrom(layout, depth, conditioned);
}

// Grid rows of top vertices a fast build lifts between two yields.
const FAST_ROWS_PER_STEP = 16;

/** True when slabs of these two layouts share their vertices' places, texture coordinates and triangles. */
export function sameSlabTopology(a, b) {
  return a.width === b.width && a.height === b.height && a.segX === b.segX && a.segY === b.segY && a.shape === b.shape;
}

/**
 * The fast slab in steps, yielding every few grid rows (with the share done, where it is known); gives
 * what buildSlabArrays gives for quality "fast". `depth` may be what gatherFastSlabPixelsSteps took of
 * the field. With `kept`, the arrays of an earlier slab of the same topology (sameSlabTopology), its
 * triangles and texture coordinates are shared and only heights, colours and normals are made anew.
 */
export function* fastSlabSteps(depth, width, height, options = {}, kept = null) {
  const layout = slabLayout(width, height, { ...options, quality: 'fast' });
  const topology = kept && sameSlabTopology(kept.layout, layout)
    ? { positions: yield* scaledProgress(copySteps(kept.positions), 0, 0.2), uvs: kept.uvs, indices: kept.indices, cellStart: kept.cellStart }
    : yield* slabTopologySteps(layout);
  const arrays = slabArrays(layout, topology);
  for (let j0 = 0; j0 <= layout.segY; j0 += FAST_ROWS_PER_STEP) {
    const j1 = Math.min(layout.segY, j0 + FAST_ROWS_PER_STEP - 1);
    writeTopVertices(arrays, depth, null, 0, layout.segX, j0, j1);
    yield 0.2 + 0.3 * ((j1 + 1) / (layout.segY + 1));
  }
  yield* paintBottomColorSteps(arrays);
  arrays.normals = yield* scaledProgress(slabNormalSteps(arrays.positions, arrays.indices), 0.5, 1);
  return arrays;
}

// A copy of `source` in steps, yielding the share copied: its first writes make the copy's memory, which
// costs more than copying.
function* copySteps(source) {
  const copy = new Float32Array(source.length);
  yield* copyInSteps(copy, source, 3 * STEP_VERTICES);
  return copy;
}

/** The slab of a layout over `depth`, lifted by `conditioned` when given (else the fast smoothing). */
export function buildSlabArraysFrom(layout, depth, conditioned = null) {
  const { positions, uvs, indices, cellStart } = slabTopology(layout);
  const arrays = slabArrays(layout, { positions, uvs, indices, cellStart });
  writeTopVertices(arrays, depth, conditioned, 0, layout.segX, 0, layout.segY);
  paintBottomColors(arrays);
  arrays.normals = computeSlabNormals(positions, indices);
  return arrays;
}

/** The arrays record of a slab from its topology; colours are allocated while the marking is on. */
export function slabArrays(layout, { positions, uvs, indices, cellStart }) {
  const colors = layout.clipping ? new Float32Array(layout.perLayer * 2 * 3) : null;
  return { quality: layout.quality, segX: layout.segX, segY: layout.segY, positions, uvs, colors, indices, normals: null, layout, cellStart };
}

/** The marking's colours of the top vertices, read from the raw field, in steps of grid rows. */
export function* paintTopColorSteps(arrays, depth) {
  if (!arrays.colors) return;
  const { segX, segY } = arrays.layout;
  const rows = rowsPerStep(segX + 1, STEP_VERTICES);
  for (let j0 = 0; j0 <= segY; j0 += rows) {
    writeTopColors(arrays, depth, 0, segX, j0, Math.min(segY, j0 + rows - 1));
    yield;
  }
}

function paintRange(colors, rgb, k0, k1) {
  for (let k = k0; k < k1; k += 1) {
    colors[k * 3] = rgb[0]; colors[k * 3 + 1] = rgb[1]; colors[k * 3 + 2] = rgb[2];
  }
}

/** The marking's base colour on every bottom vertex, in steps. */
export function* paintBottomColorSteps(arrays) {
  const { colors, layout } = arrays;
  if (!colors) return;
  const { base } = layout.clipping;
  const end = layout.perLayer * 2;
  for (let k = layout.perLayer; k < end; k += 2 * STEP_VERTICES) {
    paintRange(colors, base, k, Math.min(end, k + 2 * STEP_VERTICES));
    yield;
  }
}

/** The marking's base colour on every bottom vertex. */
export function paintBottomColors(arrays) {
  drainSteps(paintBottomColorSteps(arrays));
}

/** The box { min, max } that holds the slab for any depth in 0..1, whatever the heights now are. */
export function slabEnvelope(layout) {
  const { W, H } = planeSize(layout.width, layout.height);
  return { min: [-W / 2, -H / 2, 0], max: [W / 2, H / 2, Math.max(layout.heightScale, 0)] };
}

// The grid indices k0..k1 whose sample pixels [lo[k], hi[k]] meet the pixels p0..p1; lo and hi run
// monotonically along the axis (down for the flipped rows).
function gridSpan(axis, p0, p1) {
  let first = -1;
  let last = -1;
  for (let k = 0; k < axis.lo.length; k += 1) {
    if (axis.hi[k] >= p0 && axis.lo[k] <= p1) {
      if (first < 0) first = k;
      last = k;
    }
  }
  return first < 0 ? null : [first, last];
}

/**
 * Updates a fast slab in place after its field changed inside `rect` (pixel bounds): the heights and
 * colours of the top vertices that sample a changed pixel, and the normals of every vertex of a
 * triangle they belong to, as a fresh build would give them. Returns the vertex rows touched as
 * { topRows: [j0, j1], normalRows: [j0, j1] } (each row on both layers for normals), or null when none.
 */
export function updateSlabArrays(arrays, depth, rect) {
  const { layout, positions, indices, normals, cellStart } = arrays;
  const { width, height, segX, segY, perLayer } = layout;
  if (width <= 1 || height <= 1) {
    writeTopVertices(arrays, depth, null, 0, segX, 0, segY);
    computeSlabNormals(positions, indices, normals);
    return { topRows: [0, segY], normalRows: [0, segY] };
  }
  // A smoothed pixel reads its 3 × 3 neighbourhood.
  const columns = gridSpan(layout.cols, Math.max(0, rect.x0 - 1), Math.min(width - 1, rect.x1 + 1));
  const rowSpan = gridSpan(layout.rows, Math.max(0, rect.y0 - 1), Math.min(height - 1, rect.y1 + 1));
  if (!columns || !rowSpan) return null;
  const [ci0, ci1] = columns;
  const [cj0, cj1] = rowSpan;
  writeTopVertices(arrays, depth, null, ci0, ci1, cj0, cj1);

  // Normals change for every vertex that shares a triangle with a moved one; each is summed again over
  // all of its triangles, which lie in the cells around it, in the same order as a full pass.
  const ai0 = Math.max(0, ci0 - 1); const ai1 = Math.min(segX, ci1 + 1);
  const aj0 = Math.max(0, cj0 - 1); const aj1 = Math.min(segY, cj1 + 1);
  const stride = segX + 1;
  for (let layer = 0; layer < 2; layer += 1) {
    for (let j = aj0; j <= aj1; j += 1) {
      const from = (layer * perLayer + j * stride + ai0) * 3;
      normals.fill(0, from, from + (ai1 - ai0 + 1) * 3);
    }
  }
  const inRing = (k) => {
    const kk = k >= perLayer ? k - perLayer : k;
    const j = (kk / stride) | 0;
    const i = kk - j * stride;
    return i >= ai0 && i <= ai1 && j >= aj0 && j <= aj1;
  };
  const face = new Float64Array(3);
  const cx0 = Math.max(0, ai0 - 1); const cx1 = Math.min(segX - 1, ai1);
  const cy0 = Math.max(0, aj0 - 1); const cy1 = Math.min(segY - 1, aj1);
  for (let j = cy0; j <= cy1; j += 1) {
    for (let i = cx0; i <= cx1; i += 1) {
      const cell = j * segX + i;
      for (let t = cellStart[cell] * 3, end = cellStart[cell + 1] * 3; t < end; t += 3) {
        faceInto(positions, indices, t, face);
        for (let v = 0; v < 3; v += 1) {
          const k = indices[t + v];
          if (!inRing(k)) continue;
          const o = k * 3;
          normals[o] += face[0]; normals[o + 1] += face[1]; normals[o + 2] += face[2];
        }
      }
    }
  }
  for (let layer = 0; layer < 2; layer += 1) {
    for (let j = aj0; j <= aj1; j += 1) {
      for (let i = ai0; i <= ai1; i += 1) normalizeInto(normals, (layer * perLayer + j * stride + i) * 3);
    }
  }
  return { topRows: [cj0, cj1], normalRows: [aj0, aj1] };
}

/** Wraps slab arrays in the library's geometry, with the normals the arrays carry. */
export function createSlabGeometry(THREE, arrays, layout = arrays.layout) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(arrays.positions, 3));
  geometry.setAttribute('uv', new THREE.BufferAttribute(arrays.uvs, 2));
  if (arrays.colors) geometry.setAttribute('color', new THREE.BufferAttribute(arrays.colors, 3));
  geometry.setIndex(new THREE.BufferAttribute(arrays.indices, 1));
  geometry.setAttribute('normal', new THREE.BufferAttribute(arrays.normals ?? computeSlabNormals(arrays.positions, arrays.indices), 3));
  geometry.userData.quality = arrays.quality;
  // What picking needs to find the few triangles under a ray (slabRayRanges).
  if (layout && arrays.cellStart) {
    const { W, H } = planeSize(layout.width, layout.height);
    geometry.userData.slab = { segX: layout.segX, segY: layout.segY, W, H, top: layout.heightScale, cellStart: arrays.cellStart };
  }
  return geometry;
}

export function formatPreviewKey({ revision, width, height, heightScale, clippingOverlayEnabled, clippingHighThreshold = CLIPPING_HIGH_THRESHOLD, materialPreset }) {
  const clip = clippingOverlayEnabled ? `clip:${clippingHighThreshold}:${materialPreset}` : 'clip:off';
  return `${revision}:${width}x${height}:${heightScale}:${clip}`;
}
