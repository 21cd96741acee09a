// Pure kernels of the 3D preview: grid sizing, depth conditioning, the closed slab's
// vertex/index arrays and the revision key. No DOM, no WebGL: Node tests and the
// benchmark import this module as it is.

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
function binomialRow(src, offset, width, out) {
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
    const row = y * width;
    for (let x = 0; x < width; x += 1) {
      const v = (above[x] + 2 * middle[x] + below[x]) / 16;
      dst[row + x] = v < 0 ? 0 : v > 1 ? 1 : v;
    }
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

export function enhanceMicroDetail(depth, width, height, gain = REFINED_MICRO_DETAIL_FACTOR) {
  const out = new Float32Array(width * height);
  for (let y = 0; y < height; y += 1) {
    const ra = (y > 0 ? y - 1 : 0) * width;
    const rb = y * width;
    const rc = (y < height - 1 ? y + 1 : y) * width;
    for (let x = 0; x < width; x += 1) {
      const xl = x > 0 ? x - 1 : 0;
      const xr = x < width - 1 ? x + 1 : x;
      const c = depth[rb + x];
      const v0 = depth[ra + xl]; const v1 = depth[ra + x]; const v2 = depth[ra + xr];
      const v3 = depth[rb + xl]; const v5 = depth[rb + xr];
      const v6 = depth[rc + xl]; const v7 = depth[rc + x]; const v8 = depth[rc + xr];
      const mean = (v0 + v1 + v2 + v3 + c + v5 + v6 + v7 + v8) / 9;
      const detail = c - mean;
      if (Math.abs(detail) < 0.0025) {
        out[rb + x] = c;
        continue;
      }
      let lo = c; let hi = c;
      if (v0 < lo) lo = v0; if (v0 > hi) hi = v0;
      if (v1 < lo) lo = v1; if (v1 > hi) hi = v1;
      if (v2 < lo) lo = v2; if (v2 > hi) hi = v2;
      if (v3 < lo) lo = v3; if (v3 > hi) hi = v3;
      if (v5 < lo) lo = v5; if (v5 > hi) hi = v5;
      if (v6 < lo) lo = v6; if (v6 > hi) hi = v6;
      if (v7 < lo) lo = v7; if (v7 > hi) hi = v7;
      if (v8 < lo) lo = v8; if (v8 > hi) hi = v8;
      const damping = clamp(1 - (hi - lo) / 0.22, 0.25, 1);
      out[rb + x] = clamp01(c + detail * gain * damping);
    }
  }
  return out;
}

export function debandDepthForMesh(depth, width, height) {
  const out = new Float32Array(width * height);
  for (let y = 0; y < height; y += 1) {
    const ra = (y > 0 ? y - 1 : 0) * width;
    const rb = y * width;
    const rc = (y < height - 1 ? y + 1 : y) * width;
    for (let x = 0; x < width; x += 1) {
      const xl = x > 0 ? x - 1 : 0;
      const xr = x < width - 1 ? x + 1 : x;
      const c = depth[rb + x];
      const left = depth[rb + xl]; const right = depth[rb + xr];
      const above = depth[ra + x]; const below = depth[rc + x];
      const dx = (right - left) / 2;
      const dy = (below - above) / 2;
      const gradient = Math.sqrt(dx * dx + dy * dy);
      const mean = (depth[ra + xl] + above + depth[ra + xr] + left + c + right + depth[rc + xl] + below + depth[rc + xr]) / 9;
      const strength = gradient < 0.012 ? 0.38 : gradient < 0.035 ? 0.18 : 0.04;
      out[rb + x] = clamp01(c + (mean - c) * strength);
    }
  }
  return out;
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

// Samples a field on the slab grid, top-left reading order of grid rows j (row 0 = map bottom).
// `valueAt(x, y)` lets the fast build smooth only the pixels it reads.
function sampleGrid(width, height, segX, segY, valueAt) {
  const out = new Float64Array((segX + 1) * (segY + 1));
  if (width <= 1 || height <= 1) {
    out.fill(valueAt(0, 0));
    return out;
  }
  const cols = gridAxis(segX, width, false);
  const rows = gridAxis(segY, height, true);
  for (let j = 0; j <= segY; j += 1) {
    const y0 = rows.lo[j]; const y1 = rows.hi[j]; const fy = rows.frac[j];
    for (let i = 0; i <= segX; i += 1) {
      const x0 = cols.lo[i]; const x1 = cols.hi[i]; const fx = cols.frac[i];
      const a = valueAt(x0, y0); const b = valueAt(x1, y0);
      const c = valueAt(x0, y1); const d = valueAt(x1, y1);
      const top = a + (b - a) * fx;
      const bottom = c + (d - c) * fx;
      out[j * (segX + 1) + i] = top + (bottom - top) * fy;
    }
  }
  return out;
}

function circleInside(segX, segY, W, H) {
  const inside = new Uint8Array((segX + 1) * (segY + 1));
  const r = Math.min(W, H) / 2;
  for (let j = 0; j <= segY; j += 1) {
    const py = (0.5 - j / segY) * H;
    for (let i = 0; i <= segX; i += 1) {
      const px = (i / segX - 0.5) * W;
      inside[j * (segX + 1) + i] = Math.sqrt(px * px + py * py) <= r ? 1 : 0;
    }
  }
  const cells = new Uint8Array(segX * segY);
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      const a = j * (segX + 1) + i;
      const c = a + segX + 1;
      cells[j * segX + i] = inside[a] & inside[a + 1] & inside[c] & inside[c + 1];
    }
  }
  return cells;
}

function hexToRgb(hex) {
  return [((hex >> 16) & 255) / 255, ((hex >> 8) & 255) / 255, (hex & 255) / 255];
}

/**
 * The closed slab as flat arrays: top grid, then the bottom grid below it, triangles of the
 * top, the bottom and the walls that close the outline.
 * options: { quality: "fast"|"refined", heightScale, shape: "rect"|"circle",
 *            clipping: null | { threshold, baseColor, markColor } }
 */
export function buildSlabArrays(depth, width, height, options = {}) {
  const quality = options.quality === 'refined' ? 'refined' : 'fast';
  const heightScale = options.heightScale ?? DEFAULT_HEIGHT_SCALE;
  const { segX, segY } = chooseSegments(width, height, quality);
  const { W, H } = planeSize(width, height);
  const n = width * height;

  let top;
  if (n === 0) {
    top = new Float64Array((segX + 1) * (segY + 1));
  } else if (quality === 'refined') {
    const conditioned = conditionDepthForMesh(depth, width, height, 'refined');
    top = sampleGrid(width, height, segX, segY, (x, y) => conditioned[y * width + x]);
  } else {
    top = sampleGrid(width, height, segX, segY, (x, y) => Math.fround(binomialAt(depth, width, height, x, y)));
  }

  const perLayer = (segX + 1) * (segY + 1);
  const positions = new Float32Array(perLayer * 2 * 3);
  const uvs = new Float32Array(perLayer * 2 * 2);
  for (let j = 0; j <= segY; j += 1) {
    const v = j / segY;
    const s = 1 - v;
    const py = (v - 0.5) * H;
    for (let i = 0; i <= segX; i += 1) {
      const u = i / segX;
      const k = j * (segX + 1) + i;
      const px = (u - 0.5) * W;
      positions[k * 3] = px; positions[k * 3 + 1] = py; positions[k * 3 + 2] = top[k] * heightScale;
      const kb = k + perLayer;
      positions[kb * 3] = px; positions[kb * 3 + 1] = py; positions[kb * 3 + 2] = 0;
      uvs[k * 2] = u; uvs[k * 2 + 1] = s;
      uvs[kb * 2] = u; uvs[kb * 2 + 1] = s;
    }
  }

  let colors = null;
  if (options.clipping) {
    const { threshold = CLIPPING_HIGH_THRESHOLD, baseColor, markColor = CLIPPING_HIGH_COLOR } = options.clipping;
    const base = hexToRgb(baseColor);
    const mark = hexToRgb(markColor);
    const raw = n > 0 ? sampleGrid(width, height, segX, segY, (x, y) => depth[y * width + x]) : new Float64Array(perLayer);
    colors = new Float32Array(perLayer * 2 * 3);
    for (let k = 0; k < perLayer * 2; k += 1) {
      const rgb = k < perLayer && raw[k] >= threshold ? mark : base;
      colors[k * 3] = rgb[0]; colors[k * 3 + 1] = rgb[1]; colors[k * 3 + 2] = rgb[2];
    }
  }

  const cells = options.shape === 'circle' ? circleInside(segX, segY, W, H) : null;
  const inSlab = (i, j) => i >= 0 && j >= 0 && i < segX && j < segY && (cells === null || cells[j * segX + i] === 1);
  let triangles = 0;
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      if (!inSlab(i, j)) continue;
      triangles += 4;
      if (!inSlab(i, j - 1)) triangles += 2;
      if (!inSlab(i, j + 1)) triangles += 2;
      if (!inSlab(i - 1, j)) triangles += 2;
      if (!inSlab(i + 1, j)) triangles += 2;
    }
  }
  const indices = new Uint32Array(triangles * 3);
  let t = 0;
  const wall = (p, q) => {
    const pb = p + perLayer; const qb = q + perLayer;
    indices[t++] = p; indices[t++] = q; indices[t++] = pb;
    indices[t++] = q; indices[t++] = qb; indices[t++] = pb;
  };
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      if (!inSlab(i, j)) continue;
      const a = j * (segX + 1) + i; const b = a + 1;
      const c = a + segX + 1; const d = c + 1;
      indices[t++] = a; indices[t++] = c; indices[t++] = b;
      indices[t++] = b; indices[t++] = c; indices[t++] = d;
      indices[t++] = a + perLayer; indices[t++] = b + perLayer; indices[t++] = c + perLayer;
      indices[t++] = b + perLayer; indices[t++] = d + perLayer; indices[t++] = c + perLayer;
      if (!inSlab(i, j - 1)) wall(a, b);
      if (!inSlab(i, j + 1)) wall(d, c);
      if (!inSlab(i - 1, j)) wall(c, a);
      if (!inSlab(i + 1, j)) wall(b, d);
    }
  }
  return { quality, segX, segY, positions, uvs, colors, indices };
}

/** Wraps slab arrays in the library's geometry; normals blend the surfaces at the rim. */
export function createSlabGeometry(THREE, arrays) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(arrays.positions, 3));
  geometry.setAttribute('uv', new THREE.BufferAttribute(arrays.uvs, 2));
  if (arrays.colors) geometry.setAttribute('color', new THREE.BufferAttribute(arrays.colors, 3));
  geometry.setIndex(new THREE.BufferAttribute(arrays.indices, 1));
  geometry.computeVertexNormals();
  geometry.userData.quality = arrays.quality;
  return geometry;
}

export function formatPreviewKey({ revision, width, height, heightScale, clippingOverlayEnabled, clippingHighThreshold = CLIPPING_HIGH_THRESHOLD, materialPreset }) {
  const clip = clippingOverlayEnabled ? `clip:${clippingHighThreshold}:${materialPreset}` : 'clip:off';
  return `${revision}:${width}x${height}:${heightScale}:${clip}`;
}
