// The Assets panel: turns a PNG file into a depth asset on the current map, and moves values between
// the panel's sliders and the active asset. It keeps no state of its own: the values live in the sliders,
// the choice of the active asset in the workspace state.
import { assertAssetPixelsFit, createDepthAssetOperation, loadDepthAssetFromFile } from '../operations/depthAssetOperation.js';
import { readNumber } from '../workspace/workspaceElements.js';

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

/** What the status line says when an asset file is refused. */
function loadFailureStatus(error) {
  // A size refusal says why: the file is fine, only too large to hold.
  if (error?.tooLarge === true && error.reason) return `Asset load failed: ${error.reason}.`;
  return 'Asset load failed.';
}

export function createWorkspaceAssetTools({
  state,
  elements,
  queueRender,
  markDepthDirty,
  updateActionButtons,
  updateControlReadouts,
  setInteractionMode,
  defaultAccordionGroupByPanel,
  createOperationId,
  setStatus,
}) {
  const hasMap = () => state.baseDepth !== null && state.baseDepth !== undefined;
  const slider = {
    scale: () => readNumber(elements.assetScale, 0.3),
    heightMm: () => readNumber(elements.assetHeightMm, 0.5),
    cx: () => readNumber(elements.assetX, 0.5),
    cy: () => readNumber(elements.assetY, 0.5),
  };

  function getActiveAssetOperation() {
    const id = state.activeAssetOperationId;
    if (id === null || id === undefined) return null;
    return state.operations.find((op) => op && op.id === id && op.type === 'depthAsset') ?? null;
  }

  // The range inputs hold a written value to their range and step themselves.
  function syncAssetControlsFromOperation(operation = getActiveAssetOperation()) {
    if (!operation) return;
    elements.assetScale.value = String(operation.scale ?? 0.3);
    elements.assetHeightMm.value = String(operation.heightMm ?? 0.5);
    elements.assetX.value = String(operation.cx ?? 0.5);
    elements.assetY.value = String(operation.cy ?? 0.5);
    updateControlReadouts();
  }

  function createAssetOperation(imageData) {
    if (!hasMap() || !imageData) return null;
    const operation = createDepthAssetOperation({
      id: createOperationId('asset'),
      imageData,
      cx: slider.cx(),
      cy: slider.cy(),
      scale: slider.scale(),
      rotation: 0,
      mode: 'relief',
      intensity: 1,
      feather: 0.04,
      assetSmooth: 0.25,
      autoMatch: true,
    });
    // A new asset starts at 0.5 mm whatever the Asset Height slider shows.
    operation.heightMm = 0.5;
    state.operations.push(operation);
    state.activeTextOperationId = null;
    state.activeAssetOperationId = operation.id;
    state.selectedOperationKey = operation.id;
    defaultAccordionGroupByPanel.assets = 'asset';
    updateActionButtons();
    markDepthDirty();
    queueRender('Asset added.');
    return operation;
  }

  function updateActiveAssetOperationFromControls(statusLabel = 'Asset updated.') {
    const operation = getActiveAssetOperation();
    if (!operation) {
      updateControlReadouts();
      return;
    }
    operation.cx = clamp(slider.cx(), 0, 1);
    operation.cy = clamp(slider.cy(), 0, 1);
    operation.scale = clamp(slider.scale(), 0.03, 1.4);
    operation.heightMm = clamp(slider.heightMm(), 0, 4);
    updateControlReadouts();
    updateActionButtons();
    markDepthDirty();
    queueRender(statusLabel);
  }

  function updateAssetOperationPositionFromPoint(point, statusLabel = 'Asset moved.') {
    const operation = getActiveAssetOperation();
    if (!operation || !point) return;
    operation.cx = clamp(point.u, 0, 1);
    operation.cy = clamp(point.v, 0, 1);
    state.activeAssetOperationId = operation.id;
    state.selectedOperationKey = operation.id;
    syncAssetControlsFromOperation(operation);
    updateActionButtons();
    markDepthDirty();
    queueRender(statusLabel);
  }

  function deleteSelectedAssetOperation() {
    const operation = getActiveAssetOperation();
    if (!operation) return;
    state.operations = state.operations.filter((op) => op !== operation);
    state.activeAssetOperationId = null;
    if (state.selectedOperationKey === operation.id) state.selectedOperationKey = null;
    updateActionButtons();
    markDepthDirty();
    queueRender('Selected asset deleted.');
  }

  /** Decodes a PNG file into a new active asset; resolves to the record, or null when nothing was added. */
  async function loadAssetFromFile(file) {
    if (!file || !hasMap()) return null;
    try {
      const imageData = await loadDepthAssetFromFile(file);
      assertAssetPixelsFit(state.operations, imageData);
      // The map may have gone while the image was decoding: the asset joins whatever is loaded now.
      const operation = createAssetOperation(imageData);
      if (!operation) return null;
      syncAssetControlsFromOperation(operation);
      setInteractionMode('assets');
      if (file.__preserveDepthAsset === true) operation.preserveDepthAsset = true;
      return operation;
    } catch (error) {
      console.error('Asset load failed:', error);
      setStatus(loadFailureStatus(error));
      return null;
    }
  }

  return {
    getActiveAssetOperation,
    syncAssetControlsFromOperation,
    createAssetOperation,
    updateActiveAssetOperationFromControls,
    updateAssetOperationPositionFromPoint,
    deleteSelectedAssetOperation,
    loadAssetFromFile,
  };
}
