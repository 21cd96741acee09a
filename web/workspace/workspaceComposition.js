// The base depth and the composed depth of the workspace state. Everything downstream (2D view,
// 3D preview, export, diagnostics) reads the depth through getCurrentDepth.
import { clamp01, padDepthMap } from '../core/depthMap.js';
import { renderStack, STACK_APPLIERS } from '../core/stackEngine.js';

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

const firstOfType = (operations, type) => operations.find((op) => op && op.type === type);

const isActiveAmount = (op) => Boolean(op) && op.enabled === true && op.amount > 0;

/**
 * corrections: { applyImproveReliefDepth, applyReliefCleanupDepth, applyFitReliefToBaseDepth,
 * applyRecoverHeadroomDepth, RELIEF_CLEANUP_PRESETS }; a missing function leaves that correction out.
 */
export function createDepthComposition({ state, markProjectDirty = () => {}, corrections = {}, appliers = STACK_APPLIERS }) {
  // The composite before the cached one: its storage is reused by the next composition, so a drag does not
  // pay for a fresh 64 MiB field every frame. Readers hold a composite only until the next one is handed out.
  let spare = null;

  function rebuildBaseDepth() {
    const source = state.cleanedOriginalBaseDepth;
    if (!source || !state.originalBaseWidth || !state.originalBaseHeight) return;
    const padded = padDepthMap(source, state.originalBaseWidth, state.originalBaseHeight, state.baseMarginPercent);
    const b = clamp(state.baseHeight, 0, 0.5);
    const s = clamp(state.baseSurfaceRange, 0.2, 1);
    const gain = s * Math.max(0, 1 - b);
    const input = padded.depth;
    // A padded field is already ours; without a margin padDepthMap hands back the cleaned map itself.
    const base = input === source ? new Float32Array(input.length) : input;
    for (let i = 0; i < input.length; i += 1) base[i] = clamp01(b + input[i] * gain);
    state.baseDepth = base;
    state.width = padded.width;
    state.height = padded.height;
  }

  function markDepthDirty(options) {
    state.depthDirty = true;
    state.depthRevision += 1;
    if (options?.projectDirty !== false) markProjectDirty();
  }

  function applyCorrections(stacked) {
    const operations = state.operations;
    let field = stacked;
    const improve = firstOfType(operations, 'improveRelief');
    if (isActiveAmount(improve) && corrections.applyImproveReliefDepth) {
      field = corrections.applyImproveReliefDepth(field, improve.amount);
    }
    const cleanup = firstOfType(operations, 'reliefCleanup');
    const presets = corrections.RELIEF_CLEANUP_PRESETS ?? {};
    if (cleanup?.enabled === true && Object.hasOwn(presets, cleanup.level) && corrections.applyReliefCleanupDepth) {
      field = corrections.applyReliefCleanupDepth(field, cleanup.level);
    } else {
      state.reliefCleanupMetadata = null;
    }
    const fit = firstOfType(operations, 'fitReliefToBase');
    if (isActiveAmount(fit) && corrections.applyFitReliefToBaseDepth) {
      field = corrections.applyFitReliefToBaseDepth(field, fit.amount);
    }
    const recover = firstOfType(operations, 'recoverHeadroom');
    if (isActiveAmount(recover) && corrections.applyRecoverHeadroomDepth) {
      field = corrections.applyRecoverHeadroomDepth(field, recover.amount);
    }
    return field;
  }

  function getCurrentDepth() {
    if (!state.baseDepth) return null;
    if (!state.depthDirty && state.cachedDepth) return state.cachedDepth;
    const previous = state.cachedDepth;
    const target = spare !== previous ? spare : null;
    const stacked = renderStack(state.baseDepth, state.width, state.height, state.operations, state.zHeightMm, { appliers, target });
    const field = applyCorrections(stacked);
    spare = previous !== field ? previous : null;
    state.cachedDepth = field;
    state.depthDirty = false;
    return field;
  }

  return { rebuildBaseDepth, markDepthDirty, getCurrentDepth };
}
