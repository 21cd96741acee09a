// 4096 × 4096: a full recomposition (after the base changed) against one plain copy of the field, and
// the margin against the map copied in one piece into a new field of the padded size: the same new
// field and the same values written, which is the least any margin can cost.
import { createDepthComposition } from '../web/workspace/workspaceComposition.js';
import { padDepthMap, paddedDepthMapSize } from '../web/core/depthMap.js';
import { median, timeMs, report } from './timing.mjs';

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
composition.getCurrentDepth();
const recompose = [];
for (let run = 0; run < 11; run += 1) {
  // A new base elevation: every value of the base, so of the composite, changes.
  state.baseHeight = run % 2 ? 0.01 : 0;
  composition.rebuildBaseDepth();
  composition.markDepthDirty({ projectDirty: false });
  const start = performance.now();
  composition.getCurrentDepth();
  recompose.push(performance.now() - start);
}
report('getCurrentDepth after the base changed, empty stack, 4096², vs one .set', median(recompose), copy, '(target ≤ 2×)');

const { width, height } = paddedDepthMapSize(W, H, 10);
const pad = timeMs(() => padDepthMap(source, W, H, 10), { runs: 11 });
const offset = ((height - H) >> 1) * width + ((width - W) >> 1);
const fresh = timeMs(() => new Float32Array(width * height).set(source, offset), { runs: 11 });
report(`padDepthMap at 10 % (${width}²), 4096², vs one copy of the map into a new field of the padded size`, pad, fresh, '(target ≤ 1.5×)');
