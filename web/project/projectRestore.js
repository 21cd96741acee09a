// What Open applies to the workspace from a normalised ProjectModel, and the counters that resume
// after it. Pure: the driver decodes the images and installs the result.
import { TRAILING_ID_NUMBER, isRecord, isStoredOperationType } from './projectValueRules.js';

/** A new RestoredWorkspaceState: the scale settings, working copies of the operations, a fresh view. */
export function restoreWorkspaceStateFromProjectModel(projectModel) {
  if (!isRecord(projectModel)) throw new Error('Project restore requires a normalized project model object.');
  const baseRelief = projectModel.baseRelief;
  if (!isRecord(baseRelief)) throw new Error('Project restore requires a valid "baseRelief" object.');

  const list = Array.isArray(projectModel.operations) ? projectModel.operations : [];
  const operations = list
    .filter((operation) => isRecord(operation) && isStoredOperationType(operation.type))
    .map((operation) => {
      const copy = structuredClone(operation);
      copy.enabled = operation.enabled !== false;
      if (copy.type === 'depthAsset') copy.imageData = null;
      return copy;
    });

  return {
    zHeightMm: baseRelief.zHeightMm ?? 4,
    baseHeight: baseRelief.baseHeight ?? 0,
    baseSurfaceRange: baseRelief.baseSurfaceRange ?? 1,
    baseMarginPercent: baseRelief.baseMarginPercent ?? 0,
    originalFileName: baseRelief.originalFileName || 'base-depth.png',
    operations,
    activePanel: 'sculpt',
    interactionMode: 'navigate',
    clippingOverlayEnabled: true,
    selectedOperationKey: null,
    activeTextOperationId: null,
    activeAssetOperationId: null,
  };
}


/**
 * The driver's counters after an open: one above the highest number ending an id (of any type), and
 * one above the highest finite stroke id of the sculpt records.
 */
export function computeWorkspaceCounters(operations) {
  let highestId = 0;
  let highestStroke = 0;
  for (const operation of operations) {
    const match = TRAILING_ID_NUMBER.exec(String(operation.id ?? ''));
    if (match) highestId = Math.max(highestId, Number(match[1]));
    if (operation.type !== 'sculpt' || !Array.isArray(operation.strokes)) continue;
    for (const stroke of operation.strokes) {
      if (Number.isFinite(stroke?.strokeId)) highestStroke = Math.max(highestStroke, stroke.strokeId);
    }
  }
  return { nextTextOperationId: highestId + 1, nextStrokeId: highestStroke + 1 };
}
