// 4096 × 4096 composite: the preview's fast and refined builds (conditioning, slab arrays, normals) and
// the library geometry, each against the same grid built by plain typed-array loops with no
// allocation per vertex: heights read from the nearest pixel, the top, bottom and rim triangles, and
// the normals summed and scaled.
import * as THREE from '../web/vendor/three.module.js';
import {
  buildSlabArrays, chooseSegments, createSlabGeometry, MATERIAL_PRESETS, planeSize, updateSlabArrays,
} from '../web/core/meshPreviewGeometry.js';
import { refinedSlabSteps } from '../web/core/meshRefine.js';
import { drainSteps } from '../web/core/slicedRun.js';
import { createDepthComposition } from '../web/workspace/workspaceComposition.js';
import { timeMs, report } from './timing.mjs';

const W = 4096;
const H = 4096;
const source = new Float32Array(W * H);
for (let y = 0; y < H; y += 1) {
  for (let x = 0; x < W; x += 1) {
    const r = Math.hypot(x - W / 2, y - H / 2) / (W / 2);
    source[y * W + x] = Math.max(0, 1 - r) * 0.7 + Math.sin(x / 37) * Math.cos(y / 23) * 0.05 + 0.2;
  }
}
const state = {
  cleanedOriginalBaseDepth: source, originalBaseWidth: W, originalBaseHeight: H, baseMarginPercent: 0,
  baseHeight: 0, baseSurfaceRange: 1, baseDepth: null, width: 0, height: 0, zHeightMm: 4, operations: [],
  cachedDepth: null, depthDirty: true, depthRevision: 0, reliefCleanupMetadata: null,
};
const composition = createDepthComposition({ state });
composition.rebuildBaseDepth();
const depth = composition.getCurrentDepth();

/**
 * The reference: a closed rectangular slab of segX × segY cells over the field, in plain typed-array
 * loops with scalar locals: heights from the nearest pixel, top, bottom and rim triangles, and the
 * normals summed and scaled.
 */
function plainSlab(field, width, height, segX, segY, heightScale) {
  const { W: planeW, H: planeH } = planeSize(width, height);
  const perLayer = (segX + 1) * (segY + 1);
  const positions = new Float32Array(perLayer * 6);
  const uvs = new Float32Array(perLayer * 4);
  for (let j = 0; j <= segY; j += 1) {
    const row = Math.round((1 - j / segY) * (height - 1)) * width;
    const y = (j / segY - 0.5) * planeH;
    const v = 1 - j / segY;
    for (let i = 0; i <= segX; i += 1) {
      const k = j * (segX + 1) + i;
      const x = (i / segX - 0.5) * planeW;
      const u = i / segX;
      const p = k * 3;
      const q = (k + perLayer) * 3;
      positions[p] = x; positions[p + 1] = y; positions[p + 2] = field[row + Math.round(u * (width - 1))] * heightScale;
      positions[q] = x; positions[q + 1] = y; positions[q + 2] = 0;
      uvs[k * 2] = u; uvs[k * 2 + 1] = v;
      uvs[(k + perLayer) * 2] = u; uvs[(k + perLayer) * 2 + 1] = v;
    }
  }
  const indices = new Uint32Array((segX * segY * 4 + (segX + segY) * 4) * 3);
  let t = 0;
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      const a = j * (segX + 1) + i; const b = a + 1; const c = a + segX + 1; const d = c + 1;
      indices[t++] = a; indices[t++] = c; indices[t++] = b;
      indices[t++] = b; indices[t++] = c; indices[t++] = d;
      indices[t++] = a + perLayer; indices[t++] = b + perLayer; indices[t++] = c + perLayer;
      indices[t++] = b + perLayer; indices[t++] = d + perLayer; indices[t++] = c + perLayer;
      if (j === 0) { indices[t++] = a; indices[t++] = b; indices[t++] = a + perLayer; indices[t++] = b; indices[t++] = b + perLayer; indices[t++] = a + perLayer; }
      if (j === segY - 1) { indices[t++] = d; indices[t++] = c; indices[t++] = d + perLayer; indices[t++] = c; indices[t++] = c + perLayer; indices[t++] = d + perLayer; }
      if (i === 0) { indices[t++] = c; indices[t++] = a; indices[t++] = c + perLayer; indices[t++] = a; indices[t++] = a + perLayer; indices[t++] = c + perLayer; }
      if (i === segX - 1) { indices[t++] = b; indices[t++] = d; indices[t++] = b + perLayer; indices[t++] = d; indices[t++] = d + perLayer; indices[t++] = b + perLayer; }
    }
  }
  const normals = new Float32Array(positions.length);
  for (let n = 0; n < indices.length; n += 3) {
    const a = indices[n] * 3; const b = indices[n + 1] * 3; const c = indices[n + 2] * 3;
    const bx = positions[b]; const by = positions[b + 1]; const bz = positions[b + 2];
    const e1x = positions[c] - bx; const e1y = positions[c + 1] - by; const e1z = positions[c + 2] - bz;
    const e2x = positions[a] - bx; const e2y = positions[a + 1] - by; const e2z = positions[a + 2] - bz;
    const nx = e1y * e2z - e1z * e2y; const ny = e1z * e2x - e1x * e2z; const nz = e1x * e2y - e1y * e2x;
    normals[a] += nx; normals[a + 1] += ny; normals[a + 2] += nz;
    normals[b] += nx; normals[b + 1] += ny; normals[b + 2] += nz;
    normals[c] += nx; normals[c + 1] += ny; normals[c + 2] += nz;
  }
  for (let o = 0; o < normals.length; o += 3) {
    const x = normals[o]; const y = normals[o + 1]; const z = normals[o + 2];
    const scale = 1 / (Math.sqrt(x * x + y * y + z * z) || 1);
    normals[o] = x * scale; normals[o + 1] = y * scale; normals[o + 2] = z * scale;
  }
  return { positions, uvs, indices, normals };
}

// As the preview builds with its defaults: 4 mm relief, out-of-range marking on, brass.
const clipping = { threshold: 0.985, baseColor: MATERIAL_PRESETS.brass.color, markColor: 0xff2020 };
const floors = {};
for (const [quality, target] of [['fast', 2], ['refined', 4]]) {
  const { segX, segY } = chooseSegments(W, H, quality);
  const runs = quality === 'fast' ? 9 : 5;
  // The refined mesh is built as the worker builds it, row by row.
  const options = { quality, heightScale: 7.2, shape: 'rect', clipping };
  const build = quality === 'fast' ? () => buildSlabArrays(depth, W, H, options) : () => drainSteps(refinedSlabSteps(depth, W, H, options));
  const ours = timeMs(() => createSlabGeometry(THREE, build()).dispose(), { runs, warmup: 1 });
  floors[quality] = timeMs(() => plainSlab(depth, W, H, segX, segY, 7.2), { runs, warmup: 1 });
  report(`meshPreview ${quality} build, 4096² → ${segX}×${segY}, vs the same grid by a typed-array loop`, ours, floors[quality], `(target ≤ ${target}×)`);
}

// The kept fast mesh after one brush sample (radius 70): only the vertices over the change move.
const kept = buildSlabArrays(depth, W, H, { quality: 'fast', heightScale: 7.2, shape: 'rect', clipping });
let step = 0;
const update = timeMs(() => {
  const cx = 1000 + (step += 6);
  updateSlabArrays(kept, depth, { x0: cx - 70, y0: 2000 - 70, x1: cx + 70, y1: 2000 + 70 });
}, { runs: 21, warmup: 3 });
report('kept fast mesh after one brush sample (r 70), 4096², vs the whole grid by a typed-array loop', update, floors.fast);
