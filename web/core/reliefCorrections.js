// The three linear relief corrections. Each returns a new field, or its input itself when its
// effective amount is 0; none writes into its input. Arithmetic in doubles, stored as 32-bit floats.
// Each is written once as a generator that yields between runs of cells (with how far it has got);
// the synchronous form runs it to its end.
import { drainSteps } from './slicedRun.js';

export const IMPROVE_RELIEF_CAP = 0.3;
export const RECOVER_HEADROOM_CAP = 0.4;
export const FIT_RELIEF_TO_BASE_CAP = 0.7;

const RECOVER_KNEE = 0.86;
const RECOVER_EXPONENT = 0.92;
const MIN_RANGE = 0.000001;

// Cells between two yields: around a millisecond of any of these passes.
const STEP_CELLS = 1 << 18;

/** The amount as a number in 0..cap; anything that is not a number counts as 0. */
export function effectiveReliefAmount(amount, cap) {
  const value = Number(amount);
  if (Number.isNaN(value)) return 0;
  return Math.min(cap, Math.max(0, value));
}

/** Runs pass(from, to) over 0..n in runs of STEP_CELLS, yielding from + (to − from) × the share done. */
function* inRuns(n, pass, from = 0, to = 1) {
  for (let start = 0; start < n; start += STEP_CELLS) {
    const end = Math.min(n, start + STEP_CELLS);
    pass(start, end);
    yield from + (to - from) * (end / n);
  }
}

function improveCells(depth, out, start, end, contrast) {
  for (let i = start; i < end; i++) {
    const v = 0.5 + (depth[i] - 0.5) * contrast;
    out[i] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
}

/** Contrast about mid-grey: 0.5 + (v − 0.5) × (1 + amount), clamped to 0..1. */
export function* applyImproveReliefDepthSteps(depth, amount) {
  const a = effectiveReliefAmount(amount, IMPROVE_RELIEF_CAP);
  if (a === 0) return depth;
  const contrast = 1 + a;
  const out = new Float32Array(depth.length);
  yield* inRuns(depth.length, (start, end) => improveCells(depth, out, start, end, contrast));
  return out;
}

export function applyImproveReliefDepth(depth, amount) {
  return drainSteps(applyImproveReliefDepthSteps(depth, amount));
}

function recoverCells(depth, out, start, end, lift, range) {
  for (let i = start; i < end; i++) {
    const v = depth[i];
    if (!(v > RECOVER_KNEE)) {
      out[i] = v;
      continue;
    }
    const t = (v - RECOVER_KNEE) / range;
    // t^0.92 as exp(0.92 ln t): a third cheaper than Math.pow; stored as 32 bits the results match
    // (checked for every 32-bit input from the knee to 1 at the press amounts).
    out[i] = RECOVER_KNEE + lift * Math.exp(RECOVER_EXPONENT * Math.log(t > 1 ? 1 : t));
  }
}

/** Soft compression above the knee 0.86: 1 goes to 1 − 0.16 × amount, the knee and below stay. */
export function* applyRecoverHeadroomDepthSteps(depth, amount) {
  const a = effectiveReliefAmount(amount, RECOVER_HEADROOM_CAP);
  if (a === 0) return depth;
  const ceiling = Math.max(RECOVER_KNEE + 0.02, 1 - 0.16 * a);
  const range = Math.max(MIN_RANGE, 1 - RECOVER_KNEE);
  const lift = ceiling - RECOVER_KNEE;
  const out = new Float32Array(depth.length);
  yield* inRuns(depth.length, (start, end) => recoverCells(depth, out, start, end, lift, range));
  return out;
}

export function applyRecoverHeadroomDepth(depth, amount) {
  return drainSteps(applyRecoverHeadroomDepthSteps(depth, amount));
}

// Widens extremes[0..1] by depth[start..end) and extremes[2] (the lowest) by baseDepth[start..end).
function extremesOf(field, start, end, extremes, at) {
  let lo = extremes[at];
  let hi = extremes[at + 1];
  for (let i = start; i < end; i++) {
    const v = field[i];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  extremes[at] = lo;
  extremes[at + 1] = hi;
}

function fitCells(depth, out, start, end, blendedCenter, currentCenter, scale) {
  for (let i = start; i < end; i++) {
    const v = blendedCenter + (depth[i] - currentCenter) * scale;
    out[i] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
}

/**
 * Shrink-only range fit of the composite into [lowest value of baseDepth, 1], moved part of the way
 * by the amount. Returns the input itself for an amount of 0, an empty field or no base depth.
 */
export function* applyFitReliefToBaseDepthSteps(depth, amount, baseDepth) {
  const a = effectiveReliefAmount(amount, FIT_RELIEF_TO_BASE_CAP);
  const n = depth ? depth.length : 0;
  if (a === 0 || n === 0 || !baseDepth || baseDepth.length === 0) return depth;

  // [currentMin, currentMax, baseMin, baseMax]; the two fields have the same length in the workspace.
  const extremes = new Float64Array([Infinity, -Infinity, Infinity, -Infinity]);
  yield* inRuns(n, (start, end) => extremesOf(depth, start, end, extremes, 0), 0, 0.25);
  yield* inRuns(baseDepth.length, (start, end) => extremesOf(baseDepth, start, end, extremes, 2), 0.25, 0.5);
  const [currentMin, currentMax, baseMin] = extremes;

  const targetMin = Math.min(1, Math.max(0, baseMin));
  const targetMax = 1;
  const targetRange = Math.max(MIN_RANGE, targetMax - targetMin);
  const currentRange = Math.max(MIN_RANGE, currentMax - currentMin);
  const fullFitScale = Math.min(1, targetRange / currentRange);
  const scale = 1 - (1 - fullFitScale) * a;
  const currentCenter = (currentMin + currentMax) * 0.5;
  const scaledHalfRange = currentRange * scale * 0.5;
  const minCenter = targetMin + scaledHalfRange;
  const maxCenter = targetMax - scaledHalfRange;
  // Lower limit first, upper last: a range still wider than the target ends up at maxCenter.
  const targetCenter = Math.min(maxCenter, Math.max(minCenter, currentCenter));
  const blendedCenter = currentCenter + (targetCenter - currentCenter) * a;

  const out = new Float32Array(n);
  yield* inRuns(n, (start, end) => fitCells(depth, out, start, end, blendedCenter, currentCenter, scale), 0.5, 1);
  return out;
}

export function applyFitReliefToBaseDepth(depth, amount, baseDepth) {
  return drainSteps(applyFitReliefToBaseDepthSteps(depth, amount, baseDepth));
}
