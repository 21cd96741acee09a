// The workspace driver: the page script's entry (index.html imports it once).
//
// Everything runs around one live context record, `workspace` (exported; `await workspaceReady` first):
//   state, elements, vars (the driver variables), defaultAccordionGroupByPanel, components (factory records);
//   driver callbacks: setStatus, queueRender, requestPreviewRefresh, renderAll, createWorkspaceOperationId,
//     getHostApi, isHostFileSaveAvailable, rebuildBaseDepth, markDepthDirty, getCurrentDepth,
//     markProjectDirty, clearProjectDirty, confirmDiscardDirtyChanges, loadDepthMap, createBlankReliefFile,
//     startNewBlankProject, requestNewBlankProject, requestDepthMapLoad;
//   slots (see SLOT_DEFAULTS) that other driver modules fill: the render, the refresh pass and the wired
//     controls call `workspace.<slot>(...)` at call time, so a slot filled later is still the one used.
//
// A driver module plugs in by exporting `installWorkspaceExtension(workspace)` and adding its path to
// DRIVER_EXTENSIONS below. Installs run in list order at start-up step 7, after every factory; there
// the module assigns its slots (`workspace.updateActionButtons = ...`) and registers its own handlers.
// The refresh pass (step 8) and every render then call them.
//   Render order: drawContainedDepthMap → ensureMeshPreview() (a MeshPreview or null; updateDepth is
//   called here) → ensureSculptController → updateInteractionModeUI → attachPointerListeners →
//   updateActionButtons → updateReliefUI → updateDiagnostics.
// Component modules (the factories of ui/ and the corrections) are listed in workspaceComponents.js
// (COMPONENT_MODULES); their records' functions are copied onto the context under their own names.
import { drawDepthToCanvas } from './core/depthMap.js';
import { createDepthComposition } from './workspaceComposition.js';
import { createEarlyComponents, createLateComponents, importOptional, late, loadComponentModules } from './workspaceComponents.js';
import { buildWorkspaceElements } from './workspaceElements.js';
import { getHostApi, isHostFileSaveAvailable } from './workspaceHost.js';
import { createWorkspaceLoading } from './workspaceLoading.js';
import { createRenderScheduler, renderWorkspace } from './workspaceRender.js';
import {
  createDefaultAccordionGroupByPanel,
  createDriverVariables,
  createWorkspaceOperationIdFrom,
  createWorkspaceState,
} from './workspaceState.js';

/** Driver modules with `installWorkspaceExtension(workspace)`, installed in this order. */
// The readouts, scale controls and modes come before the sculpt wiring, which wraps updateControlReadouts
// and updateInteractionModeUI.
const DRIVER_EXTENSIONS = ['./workspaceReadouts.js', './workspaceScaleControls.js', './workspaceModes.js', './workspaceSculpt.js'];

const noop = () => {};

/** What a slot does until its module fills it. */
const SLOT_DEFAULTS = {
  // readouts, enabled states, load card and scale panel
  updateControlReadouts: noop,
  updateActionButtons: noop,
  syncPreviewControlUI: noop,
  syncBlackSpaceInputs: noop,
  updateReliefUI: noop,
  // 3D preview and sculpting
  ensureMeshPreview: async () => null,
  ensureSculptController: noop,
  attachPointerListeners: noop,
  undoLastStroke: noop,
  clearSculptOperations: noop,
  // relief corrections
  improveRelief: noop,
  setReliefCleanupLevel: noop,
  resetReliefCleanup: noop,
  recoverHeadroom: noop,
  fitReliefToBase: noop,
  // navigation, panels, text and diagnostics
  closeMenus: noop,
  updatePanelUI: noop,
  updateInteractionModeUI: noop,
  setInteractionMode: noop,
  syncTextModeButtons: noop,
  syncCircularTextModeButtons: noop,
  syncTextHeightLimit: noop,
  updateDiagnostics: noop,
  scheduleReliefDiagnostics: noop,
  // export commands
  exportFinalPng: async () => {},
  exportFinalPng8: async () => {},
};

function createWorkspace() {
  const elements = buildWorkspaceElements(document);
  const state = createWorkspaceState();
  const defaultAccordionGroupByPanel = createDefaultAccordionGroupByPanel();
  const workspace = { state, elements, defaultAccordionGroupByPanel, vars: createDriverVariables(), components: {}, ...SLOT_DEFAULTS };

  workspace.setStatus = (message) => {
    elements.statusText.textContent = String(message ?? '');
  };
  workspace.markProjectDirty = () => {
    state.isDirty = true;
  };
  workspace.clearProjectDirty = () => {
    state.isDirty = false;
  };
  workspace.confirmDiscardDirtyChanges = async () => {
    if (!state.isDirty) return true;
    return window.confirm('You have unsaved changes. Continue?');
  };
  workspace.createWorkspaceOperationId = (prefix) => createWorkspaceOperationIdFrom(workspace.vars, prefix);
  workspace.getHostApi = () => getHostApi(window);
  workspace.isHostFileSaveAvailable = () => isHostFileSaveAvailable(window);
  // Until the 2D view's fitted drawing is registered, the canvas shows the map at its own size.
  workspace.drawContainedDepthMap = (depth, width, height) => {
    if (depth && width && height) drawDepthToCanvas(elements.liveDepthCanvas, depth, width, height);
  };
  workspace.renderAll = () => renderWorkspace(workspace);

  const scheduler = createRenderScheduler({
    vars: workspace.vars,
    render: () => workspace.renderAll(),
    hasMap: () => state.baseDepth !== null,
    setStatus: (message) => workspace.setStatus(message),
    requestFrame: (callback) => window.requestAnimationFrame(callback),
    onError: (error) => console.error('Render failed:', error),
  });
  workspace.queueRender = scheduler.queueRender;
  workspace.requestPreviewRefresh = scheduler.requestPreviewRefresh;
  return workspace;
}

function wireComposition(workspace, correctionsModule) {
  const { state } = workspace;
  const corrections = correctionsModule?.createReliefCorrections?.(state) ?? {};
  const composition = createDepthComposition({ state, markProjectDirty: late(workspace, 'markProjectDirty'), corrections });
  Object.assign(workspace, composition);
}

function wireLoading(workspace) {
  const loading = createWorkspaceLoading(workspace);
  Object.assign(workspace, {
    loadDepthMap: loading.loadDepthMap,
    createBlankReliefFile: loading.createBlankReliefFile,
    startNewBlankProject: loading.startNewBlankProject,
    requestNewBlankProject: loading.requestNewBlankProject,
    requestDepthMapLoad: loading.requestDepthMapLoad,
  });
  return loading;
}

/** Runs a control's command, leaving any failure in the console rather than as an unhandled rejection. */
function onEvent(target, type, name, action) {
  target.addEventListener(type, (event) => {
    Promise.resolve()
      .then(() => action(event))
      .catch((error) => console.error(`${name} failed:`, error));
  });
}

function registerDriverHandlers(workspace, loading) {
  const { elements, vars } = workspace;
  const call = (slot, ...args) => () => workspace[slot](...args);
  onEvent(elements.loadButton, 'click', 'Load Depth Map', () => workspace.requestDepthMapLoad());
  onEvent(elements.newBlankRelief, 'click', 'Create Empty Project', () => workspace.requestNewBlankProject());
  onEvent(elements.depthInput, 'change', 'Depth map chooser', () => loading.handleDepthInputChange());
  onEvent(elements.exportFinalPng8, 'click', 'Export 8-bit PNG', call('exportFinalPng8'));
  onEvent(elements.exportFinalPng, 'click', 'Export 16-bit PNG', call('exportFinalPng'));
  onEvent(elements.improveRelief, 'click', 'Improve Relief', call('improveRelief'));
  onEvent(elements.reliefCleanupLight, 'click', 'Relief Cleanup', call('setReliefCleanupLevel', 'light'));
  onEvent(elements.reliefCleanupNormal, 'click', 'Relief Cleanup', call('setReliefCleanupLevel', 'normal'));
  onEvent(elements.reliefCleanupStrong, 'click', 'Relief Cleanup', call('setReliefCleanupLevel', 'strong'));
  onEvent(elements.reliefCleanupReset, 'click', 'Relief Cleanup Reset', call('resetReliefCleanup'));
  onEvent(elements.recoverHeadroom, 'click', 'Recover Engraving Space', call('recoverHeadroom'));
  onEvent(elements.fitReliefBase, 'click', 'Fit Relief to Base', call('fitReliefToBase'));
  onEvent(elements.undoStroke, 'click', 'Undo Stroke', call('undoLastStroke'));
  onEvent(elements.clearSculpt, 'click', 'Clear Sculpt', call('clearSculptOperations'));
  window.addEventListener('resize', () => {
    const last = vars.lastRenderedDepth;
    if (last) workspace.drawContainedDepthMap(last.depth, last.width, last.height);
  });
}

function refreshPass(workspace) {
  workspace.updateControlReadouts();
  workspace.syncPreviewControlUI();
  workspace.syncTextModeButtons();
  workspace.syncCircularTextModeButtons();
  workspace.syncTextHeightLimit();
  workspace.updateActionButtons();
  workspace.updatePanelUI();
  workspace.updateInteractionModeUI();
  workspace.updateReliefUI();
  workspace.updateDiagnostics();
}

async function startWorkspace() {
  // 1. Modules that may not be in the tree yet.
  const modules = await loadComponentModules();

  // 2. Elements first, then the state.
  const workspace = createWorkspace();
  wireComposition(workspace, modules.reliefCorrections);
  const loading = wireLoading(workspace);

  // 3. Diagnostics, panel tabs, background cleanup bridge.
  createEarlyComponents(workspace, modules);

  // 4. Driver variables start at their initial values (createDriverVariables); 5. menus closed.
  workspace.closeMenus();

  // 6. Asset tools, online library, text tools, export commands and the relief corrections.
  createLateComponents(workspace, modules);

  // 7. Event handlers: the driver's own, then each driver module's.
  registerDriverHandlers(workspace, loading);
  for (const path of DRIVER_EXTENSIONS) {
    const module = await importOptional(path);
    try {
      if (typeof module?.installWorkspaceExtension === 'function') await module.installWorkspaceExtension(workspace);
    } catch (error) {
      // One broken module must not take the page down with it.
      console.error(`Workspace module ${path} failed to install:`, error);
    }
  }

  // 8. One refresh pass; the status line keeps the page's "Load a depth map to begin.".
  refreshPass(workspace);
  return workspace;
}

/** The live context, set once start-up has built it. */
export let workspace = null;

/** Resolves with the live context when start-up has finished. */
export const workspaceReady = startWorkspace().then((built) => {
  workspace = built;
  return built;
});
workspaceReady.catch((error) => console.error('Workspace start-up failed:', error));
