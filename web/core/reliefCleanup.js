// The relief cleanup correction: material mask, level presets and the pass that runs the engine
// and leaves its figures in the workspace state for the diagnostics.
import { runFitReliefToBaseSteps } from './fitReliefToBase.module.js';
import { drainSteps, scaledProgress } from './slicedRun.js';

/** Level → engine options; the ceiling is 1 − targetHeadroom. */
export const RELIEF_CLEANUP_PRESETS = Object.freeze({
  light: Object.freeze({ targetFloor: 0.006, targetHeadroom: 0.05 }),
  normal: Object.freeze({ targetFloor: 0.0048, targetHeadroom: 0.06 }),
  strong: Object.freeze({ targetFloor: 0.0035, targetHeadroom: 0.08 }),
});

/** A pixel is material when its value is strictly above this. */
export const RELIEF_CLEANUP_MASK_THRESHOLD = 0.003;

// Cells of the mask between two yields.
const STEP_CELLS = 1 << 18;

export function isReliefCleanupLevel(level) {
  return typeof level === 'string' && Object.prototype.hasOwnProperty.call(RELIEF_CLEANUP_PRESETS, level);
}

function markMaterial(depth, mask, start, end) {
  for (let i = start; i < end; i++) {
    if (depth[i] > RELIEF_CLEANUP_MASK_THRESHOLD) mask[i] = 1;
  }
}

/** buildReliefCleanupMaterialMask as a generator that yields between runs of cells. */
export function* buildReliefCleanupMaterialMaskSteps(depth) {
  if (!depth || !(depth.length > 0)) return null;
  const n = depth.length;
  const mask = new Float32Array(n);
  for (let start = 0; start < n; start += STEP_CELLS) {
    const end = Math.min(n, start + STEP_CELLS);
    markMaterial(depth, mask, start, end);
    yield end / n;
  }
  return mask;
}

/** 1 where the value is above 0.003, 0 elsewhere; null for a missing or empty field. */
export function buildReliefCleanupMaterialMask(depth) {
  return drainSteps(buildReliefCleanupMaterialMaskSteps(depth));
}

/**
 * Runs the cleanup at `level` on a field of target.width × target.height values and writes
 * target.reliefCleanupMetadata (null when it does not run, and then the input comes back itself).
 * A generator that yields between runs of cells; the metadata is written when it ends.
 */
export function* applyReliefCleanupDepthSteps(depth, level, target) {
  const { width, height } = target;
  if (!depth || !(depth.length > 0) || !width || !height || !isReliefCleanupLevel(level)) {
    target.reliefCleanupMetadata = null;
    return depth;
  }
  const preset = RELIEF_CLEANUP_PRESETS[level];
  const materialMask = yield* scaledProgress(buildReliefCleanupMaterialMaskSteps(depth), 0, 0.1);
  const result = yield* scaledProgress(runFitReliefToBaseSteps({
    heightField: depth,
    width,
    height,
    materialMask,
    options: { targetFloor: preset.targetFloor, targetHeadroom: preset.targetHeadroom, preserveExteriorBlack: true },
  }), 0.1, 1);
  const m = result.metadata;
  target.reliefCleanupMetadata = {
    active: true,
    level,
    levelLabel: level.charAt(0).toUpperCase() + level.slice(1),
    activeSamples: m.activeSamples,
    reliefEffectiveFloor: m.reliefEffectiveFloor,
    shift: m.shift,
    changedSamples: m.changedSamples,
    maxDelta: m.maxDelta,
  };
  return result.heightField;
}

export function applyReliefCleanupDepth(depth, level, target) {
  return drainSteps(applyReliefCleanupDepthSteps(depth, level, target));
}

/**
 * The level that the first "reliefCleanup" record holds while it is enabled, or null. It may be a
 * level that does not run (from a project file): Reset is still offered for it.
 */
export function getActiveReliefCleanupLevel(operations) {
  const record = Array.isArray(operations) ? operations.find((op) => op && op.type === 'reliefCleanup') : null;
  if (!record || record.enabled !== true) return null;
  return typeof record.level === 'string' && record.level !== '' ? record.level : null;
}
