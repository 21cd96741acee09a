// How the composed depth uses the depth range: the figures behind the diagnostics' Relief Volume rows
// and its one-word verdict. Pure: runs on a plain field in Node.
import { calculateLocalReliefActivity } from './reliefActivityMetrics.js';

export const RELIEF_VOLUME_SUGGESTED_FLOOR = 0.01;
// The diagnostics' own index rule (⌊n × 0.02⌋), not the cleanup engine's.
export const RELIEF_VOLUME_EFFECTIVE_FLOOR_PERCENTILE = 0.02;
export const RELIEF_VOLUME_CLIP_HIGH_LEVEL = 0.985;
const CLIPPING_RISK_RATIO = 0.02;
const WEAK_USED_RANGE = 0.25;

// The 2 % values are found by a two-step radix selection on the 32-bit float bits, in the order a
// Float32Array sort gives (-0 before +0): one histogram of the high 16 bits during the scan, one of the
// low 16 bits inside the chosen bin on a second sweep. Both sweeps go in memory order and can stop at any
// pixel, so a large map can be measured in short slices, and no copy or sort of its values is needed.
const BINS = 0x10000;

/** Float bits → a key whose unsigned order is the float order. */
const orderedKey = (bits) => (bits & 0x80000000 ? ~bits : bits | 0x80000000) >>> 0;

const keyBits = (key) => (key & 0x80000000 ? key & 0x7fffffff : ~key) >>> 0;

const floatOfKey = (() => {
  const bits = new Uint32Array(1);
  const float = new Float32Array(bits.buffer);
  return (key) => {
    bits[0] = keyBits(key);
    return float[0];
  };
})();

const floorRank = (count) => Math.min(count - 1, Math.max(0, Math.floor(count * RELIEF_VOLUME_EFFECTIVE_FLOOR_PERCENTILE)));

/** The bin that holds the value of rank `rank`, and that value's rank inside it. */
function binOfRank(histogram, rank) {
  let below = 0;
  for (let bin = 0; bin < BINS; bin++) {
    if (below + histogram[bin] > rank) return { bin, rank: rank - below };
    below += histogram[bin];
  }
  return null;
}

/**
 * A statistics pass over a width × height field that can be run a little at a time; null when the field
 * is missing or of another length. `advance(rows)` does up to that many more rows of work, and
 * `advancePixels(count)` about that many pixels; each says whether the pass is complete. `result()` then
 * gives the ReliefVolumeStats, or null when the field held no finite value. Only the finite values count,
 * compared as 32-bit floats.
 */
export function createReliefVolumeStatsPass(depth, width, height, measureActivity = calculateLocalReliefActivity) {
  const total = width * height;
  if (!depth || !(total > 0) || depth.length !== total) return null;
  const field = depth instanceof Float32Array ? depth : Float32Array.from(depth);
  const bits = new Uint32Array(field.buffer, field.byteOffset, total);

  const high = new Uint32Array(BINS);
  const reliefHigh = new Uint32Array(BINS);
  const low = new Uint32Array(BINS);
  const reliefLow = new Uint32Array(BINS);
  let count = 0;
  let reliefCount = 0;
  let clippedHigh = 0;
  let min = Infinity;
  let max = -Infinity;
  let floorBin = null;
  let reliefFloorBin = null;
  // The sweeps' place: pixel `index` of sweep 1 (the scan) or 2 (the refinement).
  let sweep = 1;
  let index = 0;
  // One argument record for every pixel. No usefulness test: the metric then takes every index inside
  // the field, which is what the diagnostics want, without nine calls per pixel.
  const probe = { depth, width, height, x: 0, y: 0 };
  // And one record for every answer.
  const activity = { value: 0, localRange: 0, slope: 0, localDeviation: 0, isReliefActive: false };

  function isReliefAt(x, y) {
    probe.x = x;
    probe.y = y;
    return measureActivity(probe, activity)?.isReliefActive === true;
  }

  // The extremes are kept in locals, read with `+` so the compiler knows them for numbers: a number
  // written to the closure's variable, or to a local of unknown type, is a new heap object a pixel, and
  // the young generation's collections were the slices' longest pauses.
  function scan(from, to) {
    let y = Math.floor(from / width);
    let x = from - y * width;
    let lowest = +min;
    let highest = +max;
    for (let i = from; i < to; i++, x++) {
      if (x === width) {
        x = 0;
        y++;
      }
      const v = field[i];
      if (!Number.isFinite(v)) continue;
      const bin = orderedKey(bits[i]) >>> 16;
      count++;
      high[bin]++;
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
      if (v >= RELIEF_VOLUME_CLIP_HIGH_LEVEL) clippedHigh++;
      if (isReliefAt(x, y)) {
        reliefCount++;
        reliefHigh[bin]++;
      }
    }
    min = lowest;
    max = highest;
  }

  // The metric is asked again, not remembered, for the few pixels in the relief floor's bin: a byte per
  // pixel for the whole field would cost more than those calls.
  function refine(from, to) {
    const reliefBin = reliefFloorBin === null ? -1 : reliefFloorBin.bin;
    for (let i = from; i < to; i++) {
      if (!Number.isFinite(field[i])) continue;
      const key = orderedKey(bits[i]);
      const bin = key >>> 16;
      if (bin === floorBin.bin) low[key & 0xffff]++;
      if (bin === reliefBin && isReliefAt(i % width, Math.floor(i / width))) reliefLow[key & 0xffff]++;
    }
  }

  function advancePixels(pixels) {
    let left = Math.max(1, pixels);
    if (sweep === 1) {
      const end = Math.min(total, index + left);
      scan(index, end);
      left -= end - index;
      index = end;
      if (index < total || count === 0) return index >= total;
      floorBin = binOfRank(high, floorRank(count));
      if (reliefCount > 0) reliefFloorBin = binOfRank(reliefHigh, floorRank(reliefCount));
      sweep = 2;
      index = 0;
    }
    const end = Math.min(total, index + left);
    refine(index, end);
    index = end;
    return index >= total;
  }

  function advance(rows) {
    return advancePixels(Math.max(1, rows) * width);
  }

  function isComplete() {
    return sweep === 2 ? index >= total : index >= total && count === 0;
  }

  function floorValue(histogram, place) {
    const inBin = binOfRank(histogram, place.rank);
    return floatOfKey(((place.bin << 16) | inBin.bin) >>> 0);
  }

  function result() {
    if (!isComplete() || count === 0) return null;
    const effectiveFloor = floorValue(low, floorBin);
    const reliefEffectiveFloor = reliefFloorBin ? floorValue(reliefLow, reliefFloorBin) : NaN;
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

  return { advance, advancePixels, result };
}

/** ReliefVolumeStats of a width × height field in one go, or null (see createReliefVolumeStatsPass). */
export function calculateReliefVolumeStats(depth, width, height, measureActivity = calculateLocalReliefActivity) {
  const pass = createReliefVolumeStatsPass(depth, width, height, measureActivity);
  if (!pass) return null;
  pass.advance(2 * height);
  return pass.result();
}

/** The quality verdict: its text and colour class (null for none). */
export function reliefQualityVerdict(stats) {
  if (!stats) return { text: 'Not loaded', className: null };
  if (stats.clipHighRatio > CLIPPING_RISK_RATIO) return { text: 'Clipping risk', className: 'is-warning' };
  if (stats.usedRange < WEAK_USED_RANGE) return { text: 'Weak', className: 'is-weak' };
  return { text: 'Good', className: 'is-good' };
}
