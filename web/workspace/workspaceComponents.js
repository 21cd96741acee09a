// The panel controllers and component factories of the start-up, each created from one record of what
// it needs, in the order the start-up gives. Every factory is a static import: a missing module is a
// start-up error, never a feature silently skipped.
import { createWorkspaceAccordionTabs } from '../ui/workspaceAccordionTabs.module.js';
import { createWorkspaceBackgroundCleanupBridge } from '../ui/workspaceBackgroundCleanupBridge.module.js';
import { createWorkspaceExport } from '../ui/workspaceExport.module.js';
import { createWorkspaceReliefCorrections } from './workspaceReliefCorrections.js';

/** Catalogues of the online library, in the order they are read. */
export const LIBRARY_CATALOG_ENDPOINTS = Object.freeze(['./data/library-catalog.sample.json']);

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
  components.accordionTabs = adopt(workspace, createWorkspaceAccordionTabs({
    state,
    elements,
    defaultAccordionGroupByPanel,
    scheduleReliefDiagnostics: late(workspace, 'scheduleReliefDiagnostics'),
  }));
  components.backgroundCleanup = adopt(workspace, createWorkspaceBackgroundCleanupBridge(), ['runBackgroundCleanupForDepth']);
}

/** Start-up step 6: asset tools, online library, text tools, export commands (and the relief corrections). */
export function createLateComponents(workspace) {
  const { state, components } = workspace;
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
