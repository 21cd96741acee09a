// The base depth and the composed depth of the workspace state. Everything downstream (2D view,
// 3D preview, export, diagnostics) reads the depth through getCurrentDepth.
import { assertDepthMapSize, clamp01, isUnitField, paddedDepthMapSize } from '../core/depthMap.js';
import { createDepthChangeLog, EMPTY_RECT, fullRect, isEmptyRect } from '../core/depthChanges.js';
import { createIncrementalStack } from '../core/incrementalStack.js';
import { STACK_APPLIERS, STACK_BOUNDS, STACK_PARTIAL_APPLIERS } from '../core/stackEngine.js';

const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

const firstOfType = (operations, type) => operations.find((op) => op && op.type === type);

const isActiveAmount = (op) => Boolean(op) && op.enabled === true && op.amount > 0;

// Improve relief and recover headroom change each value on its own, so a change in part of the field
// changes the same part of their result; relief cleanup and the fit depend on the whole field.
const POINTWISE_CORRECTIONS = new Set(['improveRelief', 'recoverHeadroom']);

// One row of the base; a call per row lets the engine optimise it as a function, not mid-loop.
function baseRow(source, from, count, base, at, b, gain) {
  for (let i = from, o = at, end = from + count; i < end; i += 1, o += 1) {
    const v = b + source[i] * gain;
    base[o] = v < 0 ? 0 : v > 1 ? 1 : v;
  }
}

/**
 * corrections: { applyImproveReliefDepth, applyReliefCleanupDepth, applyFitReliefToBaseDepth,
 * applyRecoverHeadroomDepth, RELIEF_CLEANUP_PRESETS }; a missing function leaves that correction out.
 *
 * The composite is composed incrementally (see core/incrementalStack.js) and is updated in place where
 * it can be: it is valid until the next markDepthDirty and getCurrentDepth. What changed between two
 * composites is kept in a change log (getDepthChanges), so readers that draw from it redo only that part.
 */
export function createDepthComposition({
  state, markProjectDirty = () => {}, corrections = {}, appliers = STACK_APPLIERS, bounds = STACK_BOUNDS,
  partial = STACK_PARTIAL_APPLIERS,
}) {
  const stack = createIncrementalStack({ appliers, bounds, partial });
  const changes = createDepthChangeLog();
  // What the corrections last produced, and from what.
  let corrected = null; // { planKey, input, field, own }
  let lastComposite = null;
  let lastSize = '';

  // The base is b + v × s × h of the map with its margin, limited to 0..1, and the margin cells (0) are b.
  // It is written straight into the old base's storage when the size is the same (a scale change, a
  // map of the same size), so neither the margin nor the base costs a fresh field then. At the default
  // elevation and detail without a margin it is the cleaned map itself, and this never writes into
  // such a base afterwards: that field may be a raw map too, which a save may still be reading.
  let sharedBase = null;

  function rebuildBaseDepth() {
    const source = state.cleanedOriginalBaseDepth;
    const mapWidth = state.originalBaseWidth;
    const mapHeight = state.originalBaseHeight;
    if (!source || !mapWidth || !mapHeight) return;
    const size = paddedDepthMapSize(mapWidth, mapHeight, state.baseMarginPercent);
    if (size.padX !== 0 || size.padY !== 0) assertDepthMapSize(size.width, size.height);
    const b = clamp(state.baseHeight, 0, 0.5);
    const s = clamp(state.baseSurfaceRange, 0.2, 1);
    const gain = s * Math.max(0, 1 - b);
    const length = size.width * size.height;
    const previous = state.baseDepth;
    // At the default elevation and detail, 0 + v × 1 is v for every v from +0 to 1: such a map is copied.
    const copies = b === 0 && gain === 1 && isUnitField(source);
    if (copies && size.padX === 0 && size.padY === 0) {
      // The same field may hold another map now (a load cleans into the field it replaces).
      if (previous === source) stack.invalidate();
      sharedBase = source;
      state.baseDepth = source;
      state.width = size.width;
      state.height = size.height;
      return;
    }
    const reuse = previous && previous.length === length && previous !== source && previous !== sharedBase;
    const base = reuse ? previous : new Float32Array(length);
    sharedBase = null;
    const edge = clamp01(b + 0 * gain);
    base.fill(edge, 0, size.padY * size.width);
    for (let y = 0; y < mapHeight; y += 1) {
      const row = (y + size.padY) * size.width;
      base.fill(edge, row, row + size.padX);
      if (copies) base.set(source.subarray(y * mapWidth, (y + 1) * mapWidth), row + size.padX);
      else baseRow(source, y * mapWidth, mapWidth, base, row + size.padX, b, gain);
      base.fill(edge, row + size.padX + mapWidth, row + size.width);
    }
    base.fill(edge, (size.padY + mapHeight) * size.width, length);
    if (reuse) stack.invalidate();
    state.baseDepth = base;
    state.width = size.width;
    state.height = size.height;
  }

  function markDepthDirty(options) {
    state.depthDirty = true;
    state.depthRevision += 1;
    if (options?.projectDirty !== false) markProjectDirty();
  }

  /** The corrections that apply, in their fixed order, each as { type, key, apply(field) }. */
  function correctionPlan() {
    const operations = state.operations;
    const plan = [];
    const improve = firstOfType(operations, 'improveRelief');
    if (isActiveAmount(improve) && corrections.applyImproveReliefDepth) {
      plan.push({ type: 'improveRelief', key: improve.amount, apply: (f) => corrections.applyImproveReliefDepth(f, improve.amount) });
    }
    const cleanup = firstOfType(operations, 'reliefCleanup');
    const presets = corrections.RELIEF_CLEANUP_PRESETS ?? {};
    if (cleanup?.enabled === true && Object.hasOwn(presets, cleanup.level) && corrections.applyReliefCleanupDepth) {
      plan.push({ type: 'reliefCleanup', key: cleanup.level, apply: (f) => corrections.applyReliefCleanupDepth(f, cleanup.level) });
    }
    const fit = firstOfType(operations, 'fitReliefToBase');
    if (isActiveAmount(fit) && corrections.applyFitReliefToBaseDepth) {
      plan.push({ type: 'fitReliefToBase', key: fit.amount, apply: (f) => corrections.applyFitReliefToBaseDepth(f, fit.amount) });
    }
    const recover = firstOfType(operations, 'recoverHeadroom');
    if (isActiveAmount(recover) && corrections.applyRecoverHeadroomDepth) {
      plan.push({ type: 'recoverHeadroom', key: recover.amount, apply: (f) => corrections.applyRecoverHeadroomDepth(f, recover.amount) });
    }
    return plan;
  }

  // Runs the plan over rows y0..y1, columns x0..x1 of `input` into `output`, one row at a time.
  function correctRows(plan, input, output, rect) {
    const { width } = state;
    for (let y = rect.y0; y <= rect.y1; y += 1) {
      const start = y * width + rect.x0;
      let row = input.subarray(start, start + rect.x1 - rect.x0 + 1);
      for (const step of plan) row = step.apply(row);
      output.set(row, start);
    }
  }

  /** The corrections over the stack's field: { field, changed } as for the stack. */
  function applyCorrections(stacked) {
    const plan = correctionPlan();
    if (!plan.some((step) => step.type === 'reliefCleanup')) state.reliefCleanupMetadata = null;
    if (plan.length === 0) {
      corrected = null;
      return stacked;
    }
    const planKey = plan.map((step) => `${step.type}:${step.key}`).join('|');
    const reusable = corrected !== null && corrected.planKey === planKey && corrected.input === stacked.field;
    if (reusable && stacked.changed !== null && isEmptyRect(stacked.changed)) return { field: corrected.field, changed: EMPTY_RECT };
    const { width, height } = state;
    if (plan.every((step) => POINTWISE_CORRECTIONS.has(step.type))) {
      const field = corrected?.own && corrected.field.length === width * height ? corrected.field : new Float32Array(width * height);
      const partial = reusable && corrected.field === field && stacked.changed !== null;
      correctRows(plan, stacked.field, field, partial ? stacked.changed : fullRect(width, height));
      corrected = { planKey, input: stacked.field, field, own: true };
      return { field, changed: partial ? stacked.changed : null };
    }
    let field = stacked.field;
    for (const step of plan) field = step.apply(field);
    corrected = { planKey, input: stacked.field, field, own: false };
    return { field, changed: null };
  }

  function getCurrentDepth() {
    if (!state.baseDepth) return null;
    if (!state.depthDirty && state.cachedDepth) return state.cachedDepth;
    let result;
    try {
      const stacked = stack.compose(state.baseDepth, state.width, state.height, state.operations, state.zHeightMm);
      result = applyCorrections(stacked);
    } catch (error) {
      // The fields may be half written: whatever reads them next starts over.
      corrected = null;
      lastComposite = null;
      changes.changedEverywhere();
      throw error;
    }
    const size = `${state.width}x${state.height}`;
    if (result.field !== lastComposite || size !== lastSize) changes.changedEverywhere();
    else changes.changedWithin(result.changed);
    lastComposite = result.field;
    lastSize = size;
    state.cachedDepth = result.field;
    state.depthDirty = false;
    return result.field;
  }

  /**
   * The composite's current version (`serial`) and what changed since an earlier one: `since(serial)` is
   * a rectangle { x0, y0, x1, y1 } (empty when x0 > x1), or null when the reader must redo everything.
   */
  const changeReader = Object.freeze({
    get serial() {
      return changes.serial;
    },
    since: changes.since,
  });
  const getDepthChanges = () => changeReader;

  return { rebuildBaseDepth, markDepthDirty, getCurrentDepth, getDepthChanges };
}
