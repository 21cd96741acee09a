// 4096 × 4096 composite: the preview's fast and refined builds (conditioning, slab arrays, the
// library geometry with its normals), each against the library's own floor for a grid of the
// same cell counts: a PlaneGeometry with computeVertexNormals.
import * as THREE from '../web/vendor/three.module.js';
import { buildSlabArrays, chooseSegments, createSlabGeometry, MATERIAL_PRESETS } from '../web/core/meshPreviewGeometry.js';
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

// As the preview builds with its defaults: 4 mm relief, out-of-range marking on, brass.
const clipping = { threshold: 0.985, baseColor: MATERIAL_PRESETS.brass.color, markColor: 0xff2020 };
for (const [quality, target] of [['fast', 2], ['refined', 4]]) {
  const { segX, segY } = chooseSegments(W, H, quality);
  const runs = quality === 'fast' ? 9 : 5;
  const ours = timeMs(() => {
    createSlabGeometry(THREE, buildSlabArrays(depth, W, H, { quality, heightScale: 7.2, shape: 'rect', clipping })).dispose();
  }, { runs, warmup: 1 });
  const floor = timeMs(() => {
    const plane = new THREE.PlaneGeometry(120, 120, segX, segY);
    plane.computeVertexNormals();
    plane.dispose();
  }, { runs, warmup: 1 });
  report(`meshPreview ${quality} build, 4096² → ${segX}×${segY}`, ours, floor, `(target ≤ ${target}×)`);
}
