// The workspace state record and the driver's own variables, with their start values.
// Pure data: imports nothing, so Node tests build it as the page does.

/** The record every panel controller shares and changes in place. */
export function createWorkspaceState() {
  return {
    originalFileName: '',
    rawOriginalBaseDepth: null,
    cleanedOriginalBaseDepth: null,
    originalBaseWidth: 0,
    originalBaseHeight: 0,
    backgroundCleanupMetadata: null,
    baseDepth: null,
    width: 0,
    height: 0,
    zHeightMm: 4,
    baseHeight: 0,
    baseSurfaceRange: 1,
    baseMarginPercent: 0,
    previewShape: 'rect',
    meshMaterialPreset: 'brass',
    operations: [],
    cachedDepth: null,
    depthDirty: true,
    depthRevision: 0,
    meshPreview: null,
    reliefCleanupMetadata: null,
    interactionMode: 'navigate',
    activePanel: 'sculpt',
    clippingOverlayEnabled: true,
    selectedOperationKey: null,
    activeTextOperationId: null,
    activeAssetOperationId: null,
    isDirty: false,
    projectMetadata: null,
    projectFileName: '',
  };
}

/** Driver-private variables; the preview/sculpt wiring reads and writes them through the context. */
export function createDriverVariables() {
  return {
    sculptController: null,
    activeSculptStrokeId: null,
    nextStrokeId: 1,
    nextTextOperationId: 1,
    renderQueued: false,
    previewRefreshQueued: false,
    pointerListenersAttached: false,
    pointerDomElement: null,
    lastRenderedDepth: null,
    sculptPointerHandlers: null,
    lastBrushPoint: null,
    textDragging: false,
  };
}

/** Panel name → its remembered accordion group; the first group of each panel. */
export function createDefaultAccordionGroupByPanel() {
  return {
    sculpt: 'brush',
    relief: 'clipping',
    scale: 'physical-scale',
    diagnostics: 'status',
    export: 'export',
    text: 'straight',
    assets: 'asset',
  };
}

/** "text-1", "asset-2", …: one counter shared by text and asset ids, held in `vars`. */
export function createWorkspaceOperationIdFrom(vars, prefix) {
  const id = `${prefix}-${vars.nextTextOperationId}`;
  vars.nextTextOperationId += 1;
  return id;
}
