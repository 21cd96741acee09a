// The panel controllers and component factories of the start-up, each created from one record of what
// it needs, in the order the start-up gives. Every factory is a static import: a missing module is a
// start-up error, never a feature silently skipped.
import { calculateLocalReliefActivity } from '../core/reliefActivityMetrics.js';
import { createWorkspaceAccordionTabs } from '../ui/workspaceAccordionTabs.module.js';
import { createWorkspaceAssetTools } from '../ui/workspaceAssetTools.module.js';
import { createWorkspaceBackgroundCleanupBridge } from '../ui/workspaceBackgroundCleanupBridge.module.js';
import { createWorkspaceDiagnostics } from '../ui/workspaceDiagnostics.module.js';
import { createWorkspaceExport } from '../ui/workspaceExport.module.js';
import { SAMPLE_LIBRARY_CATALOG_ENDPOINT, createWorkspaceOnlineLibrary } from '../ui/workspaceOnlineLibrary.module.js';
import { createWorkspaceTextTools } from '../ui/workspaceTextTools.module.js';
import { createWorkspaceReliefCorrections } from './workspaceReliefCorrections.js';

/** The remote catalogue of the online library, on the project's own site. */
export const LIBRARY_REMOTE_CATALOG_ENDPOINT = 'https://library.quillmere.app/zqr-library/library-index.json';

/** Catalogues of the online library, in the order they are read: the first to name an id wins it. */
export const LIBRARY_CATALOG_ENDPOINTS = Object.freeze([SAMPLE_LIBRARY_CATALOG_ENDPOINT, LIBRARY_REMOTE_CATALOG_ENDPOINT]);

/** A function that calls the context's current function of that name, for factories that keep their callbacks. */
export function late(workspace, name) {
  return (...args) => workspace[name](...args);
}

/** Copies the functions of a factory's record onto the context, where the render and the panels look for them. */
function adopt(workspace, record, names = Object.keys(record ?? {})) {
  for (const name of names) {
    if (typeof record?.[name] === 'function') workspace[name] = record[name];
  }
  return record;
}

/** Start-up step 3: diagnostics, panel tabs, background cleanup bridge. */
export function createEarlyComponents(workspace) {
  const { state, elements, defaultAccordionGroupByPanel, components } = workspace;
  // First: the panel tabs take its scheduling.
  components.diagnostics = adopt(workspace, createWorkspaceDiagnostics({
    state,
    elements,
    defaultAccordionGroupByPanel,
    getCurrentDepth: late(workspace, 'getCurrentDepth'),
    calculateLocalReliefActivity,
    isComposing: late(workspace, 'isComposing'),
  }));
  components.accordionTabs = adopt(workspace, createWorkspaceAccordionTabs({
    state,
    elements,
    defaultAccordionGroupByPanel,
    scheduleReliefDiagnostics: components.diagnostics.scheduleReliefDiagnostics,
  }));
  components.backgroundCleanup = adopt(workspace, createWorkspaceBackgroundCleanupBridge(), ['runBackgroundCleanupForDepth', 'runBackgroundCleanupForDepthAsync']);
}

/** Start-up step 6: asset tools, online library, text tools, export commands (and the relief corrections). */
export function createLateComponents(workspace) {
  const { state, elements, defaultAccordionGroupByPanel, components } = workspace;
  components.assetTools = adopt(workspace, createWorkspaceAssetTools({
    state,
    elements,
    queueRender: late(workspace, 'queueRender'),
    markDepthDirty: late(workspace, 'markDepthDirty'),
    updateActionButtons: late(workspace, 'updateActionButtons'),
    updateControlReadouts: late(workspace, 'updateControlReadouts'),
    setInteractionMode: late(workspace, 'setInteractionMode'),
    defaultAccordionGroupByPanel,
    createOperationId: late(workspace, 'createWorkspaceOperationId'),
    setStatus: late(workspace, 'setStatus'),
  }), ['getActiveAssetOperation', 'syncAssetControlsFromOperation', 'updateActiveAssetOperationFromControls',
    'updateAssetOperationPositionFromPoint', 'deleteSelectedAssetOperation', 'loadAssetFromFile']);
  // Right after the asset tools, whose loader it inserts through; it keeps nothing of what it returns.
  createWorkspaceOnlineLibrary({
    state,
    loadAssetFromFile: late(workspace, 'loadAssetFromFile'),
    setStatus: late(workspace, 'setStatus'),
    mountAfterElement: elements.loadAssetPng,
    catalogEndpoints: LIBRARY_CATALOG_ENDPOINTS,
  });
  components.textTools = adopt(workspace, createWorkspaceTextTools({
    state,
    elements,
    queueRender: late(workspace, 'queueRender'),
    markDepthDirty: late(workspace, 'markDepthDirty'),
    updateActionButtons: late(workspace, 'updateActionButtons'),
    updateControlReadouts: late(workspace, 'updateControlReadouts'),
    defaultAccordionGroupByPanel,
    createOperationId: late(workspace, 'createWorkspaceOperationId'),
  }));
  components.exportCommands = adopt(workspace, createWorkspaceExport({
    state,
    setStatus: late(workspace, 'setStatus'),
    getCurrentDepth: late(workspace, 'getCurrentDepth'),
  }), ['exportFinalPng', 'exportFinalPng8']);
  components.reliefCorrections = adopt(workspace, createWorkspaceReliefCorrections({
    state,
    markDepthDirty: late(workspace, 'markDepthDirty'),
    queueRender: late(workspace, 'queueRender'),
  }));
}
