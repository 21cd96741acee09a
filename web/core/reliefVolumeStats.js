// How the composed depth uses the depth range: the figures behind the diagnostics' Relief Volume rows
// and its one-word verdict. Pure: runs on a plain field in Node.
import { calculateLocalReliefActivity } from './reliefActivityMetrics.js';
import { selectKthSmallest } from './reliefQuantile.js';

export const RELIEF_VOLUME_SUGGESTED_FLOOR = 0.01;
// The diagnostics' own index rule (⌊n × 0.02⌋), not the cleanup engine's.
export const RELIEF_VOLUME_EFFECTIVE_FLOOR_PERCENTILE = 0.02;
export const RELIEF_VOLUME_CLIP_HIGH_LEVEL = 0.985;
const CLIPPING_RISK_RATIO = 0.02;
const WEAK_USED_RANGE = 0.25;

/** The 2 % value of the first `count` values, as a sort would place it; reorders that range. */
function effectiveFloorOf(values, count) {
  const k = Math.min(count - 1, Math.max(0, Math.floor(count * RELIEF_VOLUME_EFFECTIVE_FLOOR_PERCENTILE)));
  return selectKthSmallest(values, count, k);
}

/**
 * A statistics pass over a width × height field that can be run a few rows at a time; null when the
 * field is missing or of another length. `advance(rows)` scans up to that many more rows and says
 * whether the scan is complete; `result()` then gives the ReliefVolumeStats, or null when the field
 * held no finite value. Only the finite values count.
 */
export function createReliefVolumeStatsPass(depth, width, height, measureActivity = calculateLocalReliefActivity) {
  const total = width * height;
  if (!depth || !(total > 0) || depth.length !== total) return null;

  // Float32 lists, so values compare as the field holds them; a selection finds the same element as a
  // sort would, at a fraction of the cost on a large map.
  const values = new Float32Array(total);
  const reliefValues = new Float32Array(total);
  let count = 0;
  let reliefCount = 0;
  let clippedHigh = 0;
  let min = Infinity;
  let max = -Infinity;
  let row = 0;
  // One argument record for every pixel. No usefulness test: the metric then takes every index inside
  // the field, which is what the diagnostics want, without nine calls per pixel.
  const probe = { depth, width, height, x: 0, y: 0 };

  function advance(rows) {
    const end = Math.min(height, row + Math.max(1, rows));
    for (; row < end; row++) {
      probe.y = row;
      for (let x = 0, i = row * width; x < width; x++, i++) {
        const v = depth[i];
        if (!Number.isFinite(v)) continue;
        values[count++] = v;
        if (v < min) min = v;
        if (v > max) max = v;
        if (v >= RELIEF_VOLUME_CLIP_HIGH_LEVEL) clippedHigh++;
        probe.x = x;
        if (measureActivity(probe)?.isReliefActive) reliefValues[reliefCount++] = v;
      }
    }
    return row >= height;
  }

  function result() {
    if (row < height || count === 0) return null;
    const effectiveFloor = effectiveFloorOf(values, count);
    const reliefEffectiveFloor = reliefCount > 0 ? effectiveFloorOf(reliefValues, reliefCount) : NaN;
    const reliefActiveRatio = reliefCount / count;
    return {
      min,
      max,
      usedRange: max - min,
      headroom: 1 - max,
      clipHighRatio: clippedHigh / count,
      effectiveFloor,
      suggestedFloor: RELIEF_VOLUME_SUGGESTED_FLOOR,
      recoverableVolume: Math.max(0, effectiveFloor - RELIEF_VOLUME_SUGGESTED_FLOOR),
      reliefActiveRatio,
      baseDominanceRatio: 1 - reliefActiveRatio,
      reliefEffectiveFloor,
      reliefRecoverableVolume: Number.isNaN(reliefEffectiveFloor)
        ? NaN
        : Math.max(0, reliefEffectiveFloor - RELIEF_VOLUME_SUGGESTED_FLOOR),
    };
  }

  return { advance, result };
}

/** ReliefVolumeStats of a width × height field in one go, or null (see createReliefVolumeStatsPass). */
export function calculateReliefVolumeStats(depth, width, height, measureActivity = calculateLocalReliefActivity) {
  const pass = createReliefVolumeStatsPass(depth, width, height, measureActivity);
  if (!pass) return null;
  pass.advance(height);
  return pass.result();
}

/** The quality verdict: its text and colour class (null for none). */
export function reliefQualityVerdict(stats) {
  if (!stats) return { text: 'Not loaded', className: null };
  if (stats.clipHighRatio > CLIPPING_RISK_RATIO) return { text: 'Clipping risk', className: 'is-warning' };
  if (stats.usedRange < WEAK_USED_RANGE) return { text: 'Weak', className: 'is-weak' };
  return { text: 'Good', className: 'is-good' };
}
