// The panel controllers and component factories of the start-up, each created from one record of what
// it needs. A factory whose module is not in the tree yet is skipped; its functions stay the slot defaults.

/** Component modules by role. A module joins this list when its file lands (a missing file is skipped). */
export const COMPONENT_MODULES = {
  backgroundCleanupBridge: './ui/workspaceBackgroundCleanupBridge.module.js',
  exportCommands: './ui/workspaceExport.module.js',
  reliefCorrections: './workspaceReliefCorrections.js',
  reliefActivityMetrics: './core/reliefActivityMetrics.js',
  accordionTabs: './ui/workspaceAccordionTabs.module.js',
  diagnostics: './ui/workspaceDiagnostics.module.js',
  // Later:
  // assetTools './ui/workspaceAssetTools.module.js', onlineLibrary './ui/workspaceOnlineLibrary.module.js',
  // textTools './ui/workspaceTextTools.module.js'.
};

/** Catalogues of the online library, in the order they are read. */
export const LIBRARY_CATALOG_ENDPOINTS = Object.freeze(['./data/library-catalog.sample.json']);

async function importOptional(path) {
  try {
    return await import(path);
  } catch (error) {
    console.error(`Workspace module ${path} could not be loaded:`, error?.message ?? error);
    return null;
  }
}

/** role → module namespace, or null for a module that could not be loaded. */
export async function loadComponentModules(paths = COMPONENT_MODULES) {
  const modules = {};
  await Promise.all(Object.entries(paths).map(async ([role, path]) => {
    modules[role] = await importOptional(path);
  }));
  return modules;
}

export { importOptional };

/** A function that calls the context's current slot, for factories that keep their callbacks. */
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
export function createEarlyComponents(workspace, modules) {
  const { state, elements, defaultAccordionGroupByPanel, components } = workspace;
  const createDiagnostics = modules.diagnostics?.createWorkspaceDiagnostics;
  if (createDiagnostics) {
    components.diagnostics = adopt(workspace, createDiagnostics({
      state,
      elements,
      defaultAccordionGroupByPanel,
      getCurrentDepth: late(workspace, 'getCurrentDepth'),
      calculateLocalReliefActivity: modules.reliefActivityMetrics?.calculateLocalReliefActivity,
    }));
  }
  const createTabs = modules.accordionTabs?.createWorkspaceAccordionTabs;
  if (createTabs) {
    components.accordionTabs = adopt(workspace, createTabs({
      state,
      elements,
      defaultAccordionGroupByPanel,
      scheduleReliefDiagnostics: late(workspace, 'scheduleReliefDiagnostics'),
    }));
  }
  const createBridge = modules.backgroundCleanupBridge?.createWorkspaceBackgroundCleanupBridge;
  if (createBridge) {
    components.backgroundCleanup = adopt(workspace, createBridge(), ['runBackgroundCleanupForDepth']);
  }
}

/** Start-up step 6: asset tools, online library, text tools, export commands (and the relief corrections). */
export function createLateComponents(workspace, modules) {
  const { state, elements, defaultAccordionGroupByPanel, components } = workspace;
  const shared = {
    state,
    queueRender: late(workspace, 'queueRender'),
    markDepthDirty: late(workspace, 'markDepthDirty'),
    updateActionButtons: late(workspace, 'updateActionButtons'),
    updateControlReadouts: late(workspace, 'updateControlReadouts'),
    setStatus: late(workspace, 'setStatus'),
  };

  const createAssets = modules.assetTools?.createWorkspaceAssetTools;
  if (createAssets) {
    components.assetTools = adopt(workspace, createAssets({
      state,
      elements,
      queueRender: shared.queueRender,
      markDepthDirty: shared.markDepthDirty,
      updateActionButtons: shared.updateActionButtons,
      updateControlReadouts: shared.updateControlReadouts,
      setInteractionMode: late(workspace, 'setInteractionMode'),
      defaultAccordionGroupByPanel,
      createOperationId: late(workspace, 'createWorkspaceOperationId'),
      setStatus: shared.setStatus,
    }));
  }
  const createLibrary = modules.onlineLibrary?.createWorkspaceOnlineLibrary;
  if (createLibrary && components.assetTools) {
    components.onlineLibrary = createLibrary({
      state,
      loadAssetFromFile: late(workspace, 'loadAssetFromFile'),
      setStatus: shared.setStatus,
      mountAfterElement: elements.loadAssetPng,
      catalogEndpoints: [...LIBRARY_CATALOG_ENDPOINTS],
    });
  }
  const createText = modules.textTools?.createWorkspaceTextTools;
  if (createText) {
    components.textTools = adopt(workspace, createText({
      state,
      elements,
      queueRender: shared.queueRender,
      markDepthDirty: shared.markDepthDirty,
      updateActionButtons: shared.updateActionButtons,
      updateControlReadouts: shared.updateControlReadouts,
      defaultAccordionGroupByPanel,
      createOperationId: late(workspace, 'createWorkspaceOperationId'),
    }));
  }
  const createExport = modules.exportCommands?.createWorkspaceExport;
  if (createExport) {
    components.exportCommands = adopt(workspace, createExport({
      state,
      setStatus: shared.setStatus,
      getCurrentDepth: late(workspace, 'getCurrentDepth'),
    }), ['exportFinalPng', 'exportFinalPng8']);
  }
  const createCorrections = modules.reliefCorrections?.createWorkspaceReliefCorrections;
  if (createCorrections) {
    components.reliefCorrections = adopt(workspace, createCorrections({
      state,
      markDepthDirty: shared.markDepthDirty,
      queueRender: shared.queueRender,
    }), ['improveRelief', 'setReliefCleanupLevel', 'resetReliefCleanup', 'recoverHeadroom', 'fitReliefToBase']);
  }
}
