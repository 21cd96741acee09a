// 4096 × 4096 composite: the preview's fast and refined builds (conditioning, slab arrays, normals) and
// the library geometry, each against the same grid built by a plain typed-array loop: heights read
// from the nearest pixel, the top, bottom and rim triangles, and the normals summed and scaled.
import * as THREE from '../web/vendor/three.module.js';
import {
  buildSlabArrays, chooseSegments, createSlabGeometry, drainSteps, MATERIAL_PRESETS, planeSize, updateSlabArrays,
} from '../web/core/meshPreviewGeometry.js';
import { refinedSlabSteps } from '../web/core/meshRefine.js';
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

/** The reference: a closed rectangular slab of segX × segY cells over the field, in plain loops. */
function plainSlab(field, width, height, segX, segY, heightScale) {
  const { W: planeW, H: planeH } = planeSize(width, height);
  const perLayer = (segX + 1) * (segY + 1);
  const positions = new Float32Array(perLayer * 6);
  const uvs = new Float32Array(perLayer * 4);
  for (let j = 0; j <= segY; j += 1) {
    const py = Math.round((1 - j / segY) * (height - 1));
    for (let i = 0; i <= segX; i += 1) {
      const k = j * (segX + 1) + i;
      const x = (i / segX - 0.5) * planeW;
      const y = (j / segY - 0.5) * planeH;
      positions.set([x, y, field[py * width + Math.round((i / segX) * (width - 1))] * heightScale], k * 3);
      positions.set([x, y, 0], (k + perLayer) * 3);
      uvs.set([i / segX, 1 - j / segY], k * 2);
      uvs.set([i / segX, 1 - j / segY], (k + perLayer) * 2);
    }
  }
  const indices = new Uint32Array((segX * segY * 4 + (segX + segY) * 4) * 3);
  let t = 0;
  const tri = (a, b, c) => { indices[t++] = a; indices[t++] = b; indices[t++] = c; };
  for (let j = 0; j < segY; j += 1) {
    for (let i = 0; i < segX; i += 1) {
      const a = j * (segX + 1) + i; const b = a + 1; const c = a + segX + 1; const d = c + 1;
      tri(a, c, b); tri(b, c, d);
      tri(a + perLayer, b + perLayer, c + perLayer); tri(b + perLayer, d + perLayer, c + perLayer);
      const walls = [];
      if (j === 0) walls.push([a, b]);
      if (j === segY - 1) walls.push([d, c]);
      if (i === 0) walls.push([c, a]);
      if (i === segX - 1) walls.push([b, d]);
      for (const [p, q] of walls) { tri(p, q, p + perLayer); tri(q, q + perLayer, p + perLayer); }
    }
  }
  const normals = new Float32Array(positions.length);
  for (let n = 0; n < indices.length; n += 3) {
    const [a, b, c] = [indices[n] * 3, indices[n + 1] * 3, indices[n + 2] * 3];
    const e1 = [positions[c] - positions[b], positions[c + 1] - positions[b + 1], positions[c + 2] - positions[b + 2]];
    const e2 = [positions[a] - positions[b], positions[a + 1] - positions[b + 1], positions[a + 2] - positions[b + 2]];
    const nx = e1[1] * e2[2] - e1[2] * e2[1]; const ny = e1[2] * e2[0] - e1[0] * e2[2]; const nz = e1[0] * e2[1] - e1[1] * e2[0];
    for (const o of [a, b, c]) { normals[o] += nx; normals[o + 1] += ny; normals[o + 2] += nz; }
  }
  for (let o = 0; o < normals.length; o += 3) {
    const l = Math.hypot(normals[o], normals[o + 1], normals[o + 2]) || 1;
    normals[o] /= l; normals[o + 1] /= l; normals[o + 2] /= l;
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
