// Walks the operation list over a copy of the base depth. Each stack type maps to its apply function;
// a type without one (the relief corrections among them) is passed over here.
import { applyDepthAssetOperation, applyDepthAssetOperationSteps, depthAssetOperationBounds } from '../operations/depthAssetOperation.js';
import { applySculptOperation, applySculptOperationSteps, sculptOperationBounds } from '../operations/sculptOperation.js';
import {
  applyTextOperation, applyTextOperationSteps, applyTextOperationWithin, applyTextOperationWithinSteps, isPointwiseText,
  textOperationBounds,
} from '../operations/textOperation.js';

/**
 * type → function*(baseDepth, workingDepth, width, height, operation, zHeightMm), writing in place as it
 * goes and pausing between runs of rows; a number it yields is how far it has got (0 to 1), to be nested
 * with scaledProgress.
 */
export const STACK_APPLIER_STEPS = Object.freeze({
  text: applyTextOperationSteps,
  textCircular: applyTextOperationSteps,
  depthAsset: applyDepthAssetOperationSteps,
  sculpt: applySculptOperationSteps,
});

/** type → apply(baseDepth, workingDepth, width, height, operation, zHeightMm), writing in place: the steps run to their end. */
export const STACK_APPLIERS = Object.freeze({
  text: applyTextOperation,
  textCircular: applyTextOperation,
  depthAsset: applyDepthAssetOperation,
  sculpt: applySculptOperation,
});

/**
 * type → (operation, width, height, zHeightMm) → the rectangle { x0, y0, x1, y1 } outside which applying
 * the operation neither reads nor writes, or null when it may. Lets a later operation be re-run over
 * only the part of the field that an edit before it changed; a type without one is re-run whole.
 */
export const STACK_BOUNDS = Object.freeze({
  text: textOperationBounds,
  textCircular: textOperationBounds,
  depthAsset: depthAssetOperationBounds,
  sculpt: sculptOperationBounds,
});

const TEXT_IN_PART_STEPS = Object.freeze({ accepts: isPointwiseText, steps: applyTextOperationWithinSteps });

/**
 * type → { accepts(operation), steps: function*(baseDepth, workingDepth, width, height, operation, zHeightMm,
 * rect) }: a record that `accepts` takes changes each cell from that cell's own value alone, so it can be
 * re-run over just the part an edit before it changed; `steps` does that over `rect`, writing nothing outside.
 */
export const STACK_PARTIAL_APPLIER_STEPS = Object.freeze({ text: TEXT_IN_PART_STEPS, textCircular: TEXT_IN_PART_STEPS });

const TEXT_IN_PART = Object.freeze({ accepts: isPointwiseText, apply: applyTextOperationWithin });

/** As STACK_PARTIAL_APPLIER_STEPS, with `apply` the steps run to their end. */
export const STACK_PARTIAL_APPLIERS = Object.freeze({ text: TEXT_IN_PART, textCircular: TEXT_IN_PART });

const isText = (op) => op.type === 'text' || op.type === 'textCircular';

function applyOne(appliers, op, baseDepth, working, width, height, zHeightMm) {
  if (Object.hasOwn(appliers, op.type)) appliers[op.type](baseDepth, working, width, height, op, zHeightMm);
}

/**
 * Returns a new field: the base with every enabled stack record applied. `target`, when it is a field of
 * the same length that nobody else reads, is reused as the working copy instead of allocating one.
 */
export function renderStack(baseDepth, width, height, operations, zHeightMm, { appliers = STACK_APPLIERS, target = null } = {}) {
  let working;
  if (target instanceof Float32Array && target.length === baseDepth.length && target.buffer !== baseDepth.buffer) {
    working = target;
    working.set(baseDepth);
  } else {
    working = new Float32Array(baseDepth);
  }
  const overlays = [];
  for (const op of operations ?? []) {
    if (!op || op.enabled !== true) continue;
    if (isText(op) && op.mode === 'overlayFlat') { overlays.push(op); continue; }
    applyOne(appliers, op, baseDepth, working, width, height, zHeightMm);
  }
  // Flat overlays sit on top of everything else, whatever their place in the list.
  for (const op of overlays) applyOne(appliers, op, baseDepth, working, width, height, zHeightMm);
  return working;
}
