// The three linear relief corrections. Each returns a new field, or its input itself when its
// effective amount is 0; none writes into its input. Arithmetic in doubles, stored as 32-bit floats.

export const IMPROVE_RELIEF_CAP = 0.3;
export const RECOVER_HEADROOM_CAP = 0.4;
export const FIT_RELIEF_TO_BASE_CAP = 0.7;

const RECOVER_KNEE = 0.86;
const RECOVER_EXPONENT = 0.92;
const MIN_RANGE = 0.000001;

/** The amount as a number in 0..cap; anything that is not a number counts as 0. */
export function effectiveReliefAmount(amount, cap) {
  const value = Number(amount);
  if (Number.isNaN(value)) return 0;
  return Math.min(cap, Math.max(0, value));
}

/** Contrast about mid-grey: 0.5 + (v − 0.5) × (1 + amount), clamped to 0..1. */
export function applyImproveReliefDepth(depth, amount) {
  const a = effectiveReliefAmount(amount, IMPROVE_RELIEF_CAP);
  if (a === 0) return depth;
  const contrast = 1 + a;
  const n = depth.length;
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const v = 0.5 + (depth[i] - 0.5) * contrast;
    out[i] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
  return out;
}

/** Soft compression above the knee 0.86: 1 goes to 1 − 0.16 × amount, the knee and below stay. */
export function applyRecoverHeadroomDepth(depth, amount) {
  const a = effectiveReliefAmount(amount, RECOVER_HEADROOM_CAP);
  if (a === 0) return depth;
  const ceiling = Math.max(RECOVER_KNEE + 0.02, 1 - 0.16 * a);
  const range = Math.max(MIN_RANGE, 1 - RECOVER_KNEE);
  const lift = ceiling - RECOVER_KNEE;
  const n = depth.length;
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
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
  return out;
}

/**
 * Shrink-only range fit of the composite into [lowest value of baseDepth, 1], moved part of the way
 * by the amount. Returns the input itself for an amount of 0, an empty field or no base depth.
 */
export function applyFitReliefToBaseDepth(depth, amount, baseDepth) {
  const a = effectiveReliefAmount(amount, FIT_RELIEF_TO_BASE_CAP);
  const n = depth ? depth.length : 0;
  if (a === 0 || n === 0 || !baseDepth || baseDepth.length === 0) return depth;

  let currentMin = Infinity;
  let currentMax = -Infinity;
  let baseMin = Infinity;
  const shared = Math.min(n, baseDepth.length); // the same length in the workspace
  for (let i = 0; i < shared; i++) {
    const v = depth[i];
    if (v < currentMin) currentMin = v;
    if (v > currentMax) currentMax = v;
    const b = baseDepth[i];
    if (b < baseMin) baseMin = b;
  }
  for (let i = shared; i < n; i++) {
    const v = depth[i];
    if (v < currentMin) currentMin = v;
    if (v > currentMax) currentMax = v;
  }
  for (let i = shared; i < baseDepth.length; i++) {
    if (baseDepth[i] < baseMin) baseMin = baseDepth[i];
  }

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
  for (let i = 0; i < n; i++) {
    const v = blendedCenter + (depth[i] - currentCenter) * scale;
    out[i] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
  return out;
}
