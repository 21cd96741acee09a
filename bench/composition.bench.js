// 4096 × 4096: the empty composition and a 10 % margin, each against one plain copy of the field.
import { createDepthComposition } from '../web/workspace/workspaceComposition.js';
import { padDepthMap } from '../web/core/depthMap.js';
import { timeMs, report } from './timing.mjs';

const W = 4096;
const H = 4096;
const source = new Float32Array(W * H);
for (let i = 0; i < source.length; i += 1) source[i] = ((i % W) / W) * 0.5 + Math.sin(i / 9000) * 0.25 + 0.25;
const target = new Float32Array(source.length);
const copy = timeMs(() => target.set(source), { runs: 11 });

const state = {
  cleanedOriginalBaseDepth: source, originalBaseWidth: W, originalBaseHeight: H, baseMarginPercent: 0,
  baseHeight: 0, baseSurfaceRange: 1, baseDepth: null, width: 0, height: 0, zHeightMm: 4, operations: [],
  cachedDepth: null, depthDirty: true, depthRevision: 0, reliefCleanupMetadata: null,
};
const composition = createDepthComposition({ state });
composition.rebuildBaseDepth();
const compose = timeMs(() => { composition.markDepthDirty({ projectDirty: false }); composition.getCurrentDepth(); }, { runs: 11 });
report('getCurrentDepth, empty stack, 4096²', compose, copy, '(target ≤ 2×)');

const pad = timeMs(() => padDepthMap(source, W, H, 10), { runs: 11 });
report('padDepthMap at 10 %, 4096²', pad, copy, '(target ≤ 3×)');

// Context for the margin figure: any fresh field of the padded size pays for its first touch of every page.
const paddedLength = padDepthMap(new Float32Array(W * H), W, H, 10).depth.length;
const fresh = timeMs(() => { const f = new Float32Array(paddedLength); f.set(source, 0); }, { runs: 11 });
report('  floor: fresh padded field + one copy', fresh, copy);
