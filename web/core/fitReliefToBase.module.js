// Relief cleanup engine: finds the relief-active material pixels, measures the low end of the
// active relief (its 2 % quantile) and lowers active pixels, by their weight, towards a target floor.
// Written as a generator that yields between runs of rows; runFitReliefToBase runs it to its end.
import { drainSteps } from './slicedRun.js';
import { selectKthSmallestSteps } from './reliefQuantile.js';

const ALGORITHM = 'fit-relief-to-base-v1';
const DEFAULT_TARGET_FLOOR = 0.01;
const DEFAULT_TARGET_HEADROOM = 0.05;
const EFFECTIVE_FLOOR_PERCENTILE = 0.02;
// Kept in step with core/reliefActivityMetrics by a test that runs both over random fields.
const LOCAL_RANGE_THRESHOLD = 0.015;
const SLOPE_THRESHOLD = 0.006;
const LOCAL_DEVIATION_THRESHOLD = 0.004;
const CHANGE_EPSILON = 0.000001;
// Cells between two yields of the linear passes; the neighbourhood scan does a quarter of that.
const STEP_CELLS = 1 << 18;
const SCAN_STEP_CELLS = STEP_CELLS / 4;

function clampOption(value, fallback, min, max) {
  const v = typeof value === 'number' && Number.isFinite(value) ? value : fallback;
  return Math.min(max, Math.max(min, v));
}

// The activity score is max(range / 0.015, slope / 0.006, deviation / 0.004), active above 1 with
// weight clamp(score − 1, 0, 1). The classification is made by comparing each measure with its
// threshold, as the activity metric does, so the two agree to the last bit; the weight multiplies by
// the reciprocals, which is cheaper and differs from dividing by an ulp at most.
const RANGE_SCALE = 1 / LOCAL_RANGE_THRESHOLD;
const SLOPE_SCALE = 1 / SLOPE_THRESHOLD;
const DEVIATION_SCALE = 1 / LOCAL_DEVIATION_THRESHOLD;

// Scratch to read a pixel's bit pattern back as its value.
const extremeBits = new Int32Array(2);
const extremeValues = new Float32Array(extremeBits.buffer);

// Scores the material pixels of row y (`values` holds −1 for the others, `bits` is the same field
// read as 32-bit integers); an active pixel gets its weight and appends its value. Returns the new
// count of active values. The interior is written out in full, and its range is only gathered when
// slope and deviation alone do not already give full weight.
function scanRow(values, bits, width, height, y, weights, activeValues, activeSamples) {
  const row = y * width;
  if (y === 0 || y === height - 1 || width < 3) {
    for (let x = 0; x < width; x++) activeSamples = scoreBorderPixel(values, width, height, x, y, weights, activeValues, activeSamples);
    return activeSamples;
  }
  activeSamples = scoreBorderPixel(values, width, height, 0, y, weights, activeValues, activeSamples);
  for (let i = row + 1, end = row + width - 1; i < end; i++) {
    const c = values[i];
    if (c < 0) continue;
    const up = i - width;
    const down = i + width;
    let sum = 0;
    let count = 0;
    // Summed in raster order, as the activity metric sums, so the two means agree to the last bit.
    const nw = values[up - 1];
    if (nw >= 0) { sum += nw; count++; }
    let north = values[up];
    if (north >= 0) { sum += north; count++; } else north = c;
    const ne = values[up + 1];
    if (ne >= 0) { sum += ne; count++; }
    let west = values[i - 1];
    if (west >= 0) { sum += west; count++; } else west = c;
    let east = values[i + 1];
    if (east >= 0) { sum += east; count++; } else east = c;
    const sw = values[down - 1];
    if (sw >= 0) { sum += sw; count++; }
    let south = values[down];
    if (south >= 0) { sum += south; count++; } else south = c;
    const se = values[down + 1];
    if (se >= 0) { sum += se; count++; }
    const sx = (east - west) * 0.5;
    const sy = (south - north) * 0.5;
    const slope = Math.sqrt(sx * sx + sy * sy); // hypot, without its overflow guard: values are 0..1
    // × 0.125 is exactly ÷ 8, and spares a division for the usual full neighbourhood.
    const localDeviation = Math.abs(c - (count === 8 ? sum * 0.125 : count > 0 ? sum / count : c));
    let score = slope * SLOPE_SCALE;
    const deviationScore = localDeviation * DEVIATION_SCALE;
    if (deviationScore > score) score = deviationScore;
    if (score < 2) {
      // Min and max on the bit patterns: for floats of 0..1 these order as the values do, and the
      // integer form has no branches for the field's noise to mispredict. A pixel left out (−1, a
      // negative pattern) reads as c, which cannot widen the range.
      const cb = bits[i];
      let lo = cb;
      let hi = cb;
      let b;
      let d;
      b = bits[up - 1]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      b = bits[up]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      b = bits[up + 1]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      b = bits[i - 1]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      b = bits[i + 1]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      b = bits[down - 1]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      b = bits[down]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      b = bits[down + 1]; b ^= (b ^ cb) & (b >> 31); d = b - lo; lo += d & (d >> 31); d = b - hi; hi += d & ~(d >> 31);
      extremeBits[0] = lo;
      extremeBits[1] = hi;
      const localMax = extremeValues[1];
      const localMin = extremeValues[0];
      const localRange = localMax - localMin;
      if (!(localRange > LOCAL_RANGE_THRESHOLD || slope > SLOPE_THRESHOLD || localDeviation > LOCAL_DEVIATION_THRESHOLD)) continue;
      const rangeScore = localRange * RANGE_SCALE;
      if (rangeScore > score) score = rangeScore;
      weights[i] = score >= 2 ? 1 : score > 1 ? score - 1 : 0;
    } else {
      weights[i] = 1;
    }
    activeValues[activeSamples++] = c;
  }
  return scoreBorderPixel(values, width, height, width - 1, y, weights, activeValues, activeSamples);
}

// The same test for a pixel on the field's edge: neighbours outside are skipped, and read as the
// centre for the slope.
function scoreBorderPixel(values, width, height, x, y, weights, activeValues, activeSamples) {
  const i = y * width + x;
  const c = values[i];
  if (c < 0) return activeSamples;
  let localMin = c;
  let localMax = c;
  let sum = 0;
  let count = 0;
  let west = c;
  let east = c;
  let north = c;
  let south = c;
  for (let dy = -1; dy <= 1; dy++) {
    const ny = y + dy;
    if (ny < 0 || ny >= height) continue;
    for (let dx = -1; dx <= 1; dx++) {
      const nx = x + dx;
      if ((dx === 0 && dy === 0) || nx < 0 || nx >= width) continue;
      const v = values[ny * width + nx];
      if (!(v >= 0)) continue;
      if (v < localMin) localMin = v;
      if (v > localMax) localMax = v;
      sum += v;
      count++;
      if (dy === 0) {
        if (dx < 0) west = v;
        else east = v;
      } else if (dx === 0) {
        if (dy < 0) north = v;
        else south = v;
      }
    }
  }
  const localRange = localMax - localMin;
  const sx = (east - west) * 0.5;
  const sy = (south - north) * 0.5;
  const slope = Math.sqrt(sx * sx + sy * sy);
  const localDeviation = Math.abs(c - (count > 0 ? sum / count : c));
  if (!(localRange > LOCAL_RANGE_THRESHOLD || slope > SLOPE_THRESHOLD || localDeviation > LOCAL_DEVIATION_THRESHOLD)) return activeSamples;
  const score = Math.max(localRange * RANGE_SCALE, slope * SLOPE_SCALE, localDeviation * DEVIATION_SCALE);
  weights[i] = score >= 2 ? 1 : score > 1 ? score - 1 : 0;
  activeValues[activeSamples++] = c;
  return activeSamples;
}

// `out` first holds each pixel's value clamped to 0..1 (NaN as 0), or −1 for a pixel that is not
// material, so the neighbourhood loop reads one field. Returns the material pixels among start..end.
function seedCells(src, mask, out, start, end) {
  let materialSamples = 0;
  for (let i = start; i < end; i++) {
    if (mask !== null && !(mask[i] > 0.5)) {
      out[i] = -1;
    } else {
      const v = src[i];
      out[i] = v > 0 ? (v < 1 ? v : 1) : 0;
      materialSamples++;
    }
  }
  return materialSamples;
}

// The last pass over start..end writes the real output; changes[0] counts the changed pixels and
// changes[1] holds the largest change.
function shiftCells(src, out, weights, start, end, shift, targetCeiling, preserveExteriorBlack, changes) {
  let changedSamples = changes[0];
  let maxDelta = changes[1];
  for (let i = start; i < end; i++) {
    const before = out[i];
    if (before < 0) {
      out[i] = preserveExteriorBlack ? 0 : src[i];
      continue;
    }
    const weight = weights[i];
    if (!(shift > 0 && weight > 0)) {
      out[i] = src[i]; // material pixels the shift does not reach keep their input value
      continue;
    }
    let after = before - shift * weight;
    after = after > 0 ? (after < targetCeiling ? after : targetCeiling) : 0;
    out[i] = after;
    const delta = Math.abs(after - before);
    if (delta > CHANGE_EPSILON) {
      changedSamples++;
      if (delta > maxDelta) maxDelta = delta;
    }
  }
  changes[0] = changedSamples;
  changes[1] = maxDelta;
}

/** runFitReliefToBase as a generator that yields between runs of rows, with how far it has got. */
export function* runFitReliefToBaseSteps({ heightField, width, height, materialMask = null, options = {} } = {}) {
  if (!(heightField instanceof Float32Array)) {
    throw new Error('fitReliefToBase requires a Float32Array heightField.');
  }
  if (!Number.isInteger(width) || !Number.isInteger(height) || width <= 0 || height <= 0) {
    throw new Error('fitReliefToBase requires valid width and height.');
  }
  const total = width * height;
  if (heightField.length !== total) {
    throw new Error('fitReliefToBase heightField length does not match width * height.');
  }

  const opts = options || {};
  const targetFloor = clampOption(opts.targetFloor, DEFAULT_TARGET_FLOOR, 0, 0.25);
  const targetHeadroom = clampOption(opts.targetHeadroom, DEFAULT_TARGET_HEADROOM, 0.01, 0.5);
  const targetCeiling = 1 - targetHeadroom;
  const preserveExteriorBlack = opts.preserveExteriorBlack !== false;
  const mask = materialMask instanceof Float32Array && materialMask.length === total ? materialMask : null;

  const src = heightField;
  const out = new Float32Array(total);
  const outBits = new Int32Array(out.buffer, out.byteOffset, total);
  const weights = new Float32Array(total);
  const activeValues = new Float32Array(total);
  let materialSamples = 0;
  for (let start = 0; start < total; start += STEP_CELLS) {
    const end = Math.min(total, start + STEP_CELLS);
    materialSamples += seedCells(src, mask, out, start, end);
    yield 0.1 * (end / total);
  }

  let activeSamples = 0;
  const rowsPerStep = Math.max(1, Math.floor(SCAN_STEP_CELLS / width));
  for (let y = 0; y < height;) {
    for (const last = Math.min(height, y + rowsPerStep); y < last; y++) {
      activeSamples = scanRow(out, outBits, width, height, y, weights, activeValues, activeSamples);
    }
    yield 0.1 + 0.5 * (y / height);
  }

  let reliefEffectiveFloor = NaN;
  if (activeSamples > 0) {
    const k = Math.min(activeSamples - 1, Math.max(0, Math.floor((activeSamples - 1) * EFFECTIVE_FLOOR_PERCENTILE + 0.5)));
    reliefEffectiveFloor = yield* selectKthSmallestSteps(activeValues, activeSamples, k);
  }
  const shift = Number.isNaN(reliefEffectiveFloor) ? 0 : Math.max(0, reliefEffectiveFloor - targetFloor);

  const changes = new Float64Array(2);
  for (let start = 0; start < total; start += STEP_CELLS) {
    const end = Math.min(total, start + STEP_CELLS);
    shiftCells(src, out, weights, start, end, shift, targetCeiling, preserveExteriorBlack, changes);
    yield 0.7 + 0.3 * (end / total);
  }
  const [changedSamples, maxDelta] = changes;

  return {
    heightField: out,
    width,
    height,
    metadata: {
      algorithm: ALGORITHM,
      targetFloor,
      targetHeadroom,
      targetCeiling,
      reliefEffectiveFloor,
      recoverableVolume: Math.max(0, shift),
      shift,
      materialSamples,
      activeSamples,
      baseSamples: Math.max(0, materialSamples - activeSamples),
      changedSamples,
      maxDelta,
    },
  };
}

export function runFitReliefToBase(input) {
  return drainSteps(runFitReliefToBaseSteps(input));
}
