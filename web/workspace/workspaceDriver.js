// The workspace driver: the page script's entry (index.html imports it once).
//
// Everything runs around one live context record, `workspace` (exported; `await workspaceReady` first):
//   state, elements, vars (the driver variables), defaultAccordionGroupByPanel, components (factory records);
//   driver callbacks: setStatus, queueRender, requestPreviewRefresh, renderAll, createWorkspaceOperationId,
//     getHostApi, isHostFileSaveAvailable, rebuildBaseDepth(Async), markDepthDirty, getCurrentDepth,
//     composeCurrentDepth, loadDepthMap, createBlankReliefFile, startNewBlankProject, requestNewBlankProject,
//     requestDepthMapLoad, and the steps loads and opens share (beginWorkspaceChange, prepareMapWorkspace, ...);
//   project files (workspaceProject.js): markProjectDirty, clearProjectDirty, confirmDiscardDirtyChanges,
//     saveProjectToDownload({ saveAs }), openProjectFromFile(file) and their helpers;
//   and the functions the component factories and the driver modules put on it. Callers look them up on
//   the context at call time (`workspace.updateActionButtons()`), so a module may wrap one installed earlier.
//
// Every module is a static import, so the whole graph has loaded before start-up step 1 ends; the 3D
// library alone is loaded by the first render. The driver modules install in the order of DRIVER_MODULES
// at step 7, after every factory. Render order: composeCurrentDepth → drawContainedDepthMap → ensureMeshPreview() →
// ensureSculptController → updateInteractionModeUI → attachPointerListeners → updateActionButtons →
// updateReliefUI → updateDiagnostics. When start-up ends, <html> gets data-workspace-ready="true".
import { drawDepthToCanvas } from '../core/depthMap.js';
import { prepareDepthWorkers } from '../core/depthWorkers.js';
import { prepareGraphics } from '../core/meshPreview.js';
import { createDepthComposition } from './workspaceComposition.js';
import { createEarlyComponents, createLateComponents, late } from './workspaceComponents.js';
import { installWorkspaceEditCommands } from './workspaceEditCommands.js';
import { buildWorkspaceElements } from './workspaceElements.js';
import { installWorkspaceHelp } from './workspaceHelp.js';
import { getHostApi, isHostFileSaveAvailable } from './workspaceHost.js';
import { createWorkspaceLoading } from './workspaceLoading.js';
import { createWorkspaceMenus, installWorkspaceMenus } from './workspaceMenus.js';
import { installWorkspaceModes } from './workspaceModes.js';
import { installWorkspaceOperationsStack } from './workspaceOperationsStack.js';
import { createWorkspaceProject, UNSAVED_CHANGES_QUESTION } from './workspaceProject.js';
import { installWorkspaceReadouts } from './workspaceReadouts.js';
import { createReliefCorrections } from './workspaceReliefCorrections.js';
import { createRenderScheduler, renderWorkspace } from './workspaceRender.js';
import { installWorkspaceScaleControls } from './workspaceScaleControls.js';
import { installWorkspaceSculpt } from './workspaceSculpt.js';
import { installWorkspaceTextPanel } from './workspaceTextPanel.js';
import {
  createDefaultAccordionGroupByPanel,
  createDriverVariables,
  createWorkspaceOperationIdFrom,
  createWorkspaceState,
} from './workspaceState.js';

// The sculpt wiring wraps updateControlReadouts and updateInteractionModeUI, so it comes after their owners.
const DRIVER_MODULES = [
  installWorkspaceReadouts, installWorkspaceScaleControls, installWorkspaceModes, installWorkspaceSculpt, installWorkspaceHelp,
  installWorkspaceTextPanel, installWorkspaceOperationsStack, installWorkspaceEditCommands, installWorkspaceMenus,
];

function createWorkspace() {
  const elements = buildWorkspaceElements(document);
  const state = createWorkspaceState();
  const defaultAccordionGroupByPanel = createDefaultAccordionGroupByPanel();
  const workspace = { state, elements, defaultAccordionGroupByPanel, vars: createDriverVariables(), components: {} };

  workspace.setStatus = (message) => {
    elements.statusText.textContent = String(message ?? '');
  };
  workspace.createWorkspaceOperationId = (prefix) => createWorkspaceOperationIdFrom(workspace.vars, prefix);
  workspace.getHostApi = () => getHostApi(window);
  workspace.isHostFileSaveAvailable = () => isHostFileSaveAvailable(window);
  // Until the 2D view's fitted drawing is registered, the canvas shows the map at its own size.
  workspace.drawContainedDepthMap = (depth, width, height) => {
    if (depth && width && height) drawDepthToCanvas(elements.liveDepthCanvas, depth, width, height);
  };
  workspace.redrawContainedDepthMap = () => {};
  workspace.renderAll = (options) => renderWorkspace(workspace, options);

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

function wireComposition(workspace) {
  const { state } = workspace;
  const composition = createDepthComposition({ state, markProjectDirty: late(workspace, 'markProjectDirty'), correctionsFor: createReliefCorrections });
  Object.assign(workspace, composition);
}

function wireLoading(workspace) {
  const loading = createWorkspaceLoading(workspace);
  Object.assign(workspace, {
    beginWorkspaceChange: loading.beginWorkspaceChange,
    endWorkspaceChange: loading.endWorkspaceChange,
    createProgress: loading.createProgress,
    prepareMapWorkspace: loading.prepareMapWorkspace,
    readMapAhead: loading.readMapAhead,
    installMapWorkspace: loading.installMapWorkspace,
    loadDepthMap: loading.loadDepthMap,
    createBlankReliefFile: loading.createBlankReliefFile,
    startNewBlankProject: loading.startNewBlankProject,
    requestNewBlankProject: loading.requestNewBlankProject,
    requestDepthMapLoad: loading.requestDepthMapLoad,
    handleDepthInputChange: loading.handleDepthInputChange,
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
  onEvent(elements.loadAssetPng, 'click', 'Load PNG Asset', () => elements.assetFileInput.click());
  onEvent(elements.assetFileInput, 'change', 'Asset chooser', async () => {
    // Cleared once the load is over, so that choosing the same file again loads it again.
    try { await workspace.loadAssetFromFile(elements.assetFileInput.files?.[0]); } finally { elements.assetFileInput.value = ''; }
  });
  onEvent(elements.assetScale, 'input', 'Asset scale', call('updateActiveAssetOperationFromControls', 'Asset scaled.'));
  onEvent(elements.assetHeightMm, 'input', 'Asset height', call('updateActiveAssetOperationFromControls', 'Asset height updated.'));
  onEvent(elements.assetX, 'input', 'Asset X', call('updateActiveAssetOperationFromControls', 'Asset moved.'));
  onEvent(elements.assetY, 'input', 'Asset Y', call('updateActiveAssetOperationFromControls', 'Asset moved.'));
  onEvent(elements.deleteSelectedAsset, 'click', 'Delete Selected Asset', call('deleteSelectedAssetOperation'));
  onEvent(elements.undoStroke, 'click', 'Undo Stroke', call('undoLastStroke'));
  onEvent(elements.clearSculpt, 'click', 'Clear Sculpt', call('clearSculptOperations'));
  // A file dropped on the page would otherwise replace the page, and the work in it, with the file.
  for (const type of ['dragover', 'drop']) window.addEventListener(type, (event) => event.preventDefault());
  // Closing or leaving the page with unsaved changes asks first; the shell asks its own question
  // for the same event. Both engines want preventDefault and a returnValue that is not empty.
  window.addEventListener('beforeunload', (event) => {
    if (workspace.state.isDirty !== true) return;
    event.preventDefault();
    event.returnValue = UNSAVED_CHANGES_QUESTION;
  });
  window.addEventListener('resize', () => {
    if (vars.lastRenderedDepth) workspace.redrawContainedDepthMap();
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

/** Controls that take a file or start a map: disabled in the page's markup until start-up has ended. */
const STARTUP_LOCKED = ['loadButton', 'newBlankRelief', 'depthInput', 'projectOpenInput', 'assetFileInput', 'fileMenuTrigger'];

/** Opens the locked controls; a map chosen while they were locked is taken now, whole. */
function openForInput(workspace) {
  for (const key of STARTUP_LOCKED) workspace.elements[key].disabled = false;
  if (workspace.elements.depthInput.files?.length) {
    Promise.resolve(workspace.handleDepthInputChange()).catch((error) => console.error('Depth map chooser failed:', error));
  }
}

async function startWorkspace() {
  // 1. Every module has loaded: they are static imports of this one.

  // 2. Elements first, then the state.
  const workspace = createWorkspace();
  wireComposition(workspace);
  const loading = wireLoading(workspace);
  Object.assign(workspace, createWorkspaceProject(workspace));

  // 3. Diagnostics, panel tabs, background cleanup bridge.
  createEarlyComponents(workspace);

  // 4. Driver variables start at their initial values (createDriverVariables); 5. menus closed, whatever the markup says.
  Object.assign(workspace, createWorkspaceMenus(workspace));
  workspace.closeMenus();

  // 6. Asset tools, online library, text tools, export commands and the relief corrections.
  createLateComponents(workspace);

  // 7. Event handlers: the driver's own, then each driver module's.
  registerDriverHandlers(workspace, loading);
  for (const install of DRIVER_MODULES) install(workspace);

  // 8. One refresh pass; the status line keeps the page's "Load a depth map to begin.".
  refreshPass(workspace);
  return workspace;
}

/** The live context, set once start-up has built it. */
export let workspace = null;

/** Resolves with the live context when start-up has finished; the page reports a rejection. */
export const workspaceReady = startWorkspace().then((built) => {
  workspace = built;
  openForInput(built);
  document.documentElement.dataset.workspaceReady = 'true';
  // The 3D preview's renderer and the workers that read a map are made while the user picks one, not
  // when it arrives.
  setTimeout(() => {
    prepareGraphics(built.elements.meshPreviewHost);
    prepareDepthWorkers(2);
  }, 0);
  return built;
});
