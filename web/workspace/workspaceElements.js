// The element map: role names to the page's elements, built once before the state.

const ELEMENT_ID_GROUPS = [
  // File menu
  ['file-menu-trigger', 'file-menu-dropdown', 'file-menu-new-blank', 'file-menu-open-project', 'file-menu-save-project',
    'file-menu-save-project-as', 'file-menu-load-depth', 'file-menu-import-asset', 'file-menu-export', 'file-menu-exit'],
  // Edit menu
  ['edit-menu-trigger', 'edit-menu-dropdown', 'edit-menu-undo', 'edit-menu-redo', 'edit-menu-duplicate', 'edit-menu-delete'],
  // Window menu
  ['window-menu-trigger', 'window-menu-dropdown', 'window-menu-operations', 'window-menu-relief', 'window-menu-scale',
    'window-menu-diagnostics', 'window-menu-export', 'window-menu-assets', 'window-menu-text'],
  // top bar
  ['export-final-png-8', 'export-final-png', 'help-button', 'about-button'],
  // views
  ['live-depth-canvas', 'depth-placeholder', 'map-note', 'mesh-preview-host', 'mesh-placeholder', 'preview-note',
    'preview-shape', 'mesh-material-select', 'sculpt-brush-cursor'],
  // load card
  ['load-depth-map', 'new-blank-relief', 'depth-input', 'project-open-input', 'black-space-percent', 'black-space-value',
    'black-space-number'],
  // status
  ['status-text'],
  // mode bar
  ['mode-navigate', 'mode-sculpt', 'mode-text', 'mode-assets', 'mode-help'],
  // tabs and panels
  ['tab-sculpt', 'tab-relief', 'tab-scale', 'tab-diagnostics', 'tab-export', 'tab-text', 'tab-assets',
    'panel-sculpt', 'panel-relief', 'panel-scale', 'panel-diagnostics', 'panel-export', 'panel-text', 'panel-assets'],
  // Sculpt panel
  ['sculpt-tool', 'sculpt-radius', 'sculpt-strength', 'sculpt-hardness', 'tool-value', 'radius-value', 'strength-value',
    'hardness-value', 'undo-stroke', 'clear-sculpt'],
  // Relief panel
  ['toggle-clipping', 'improve-relief', 'relief-cleanup-light', 'relief-cleanup-normal', 'relief-cleanup-strong',
    'relief-cleanup-reset', 'recover-headroom', 'fit-relief-base'],
  // Scale panel
  ['z-height-mm', 'z-height-value', 'base-height-mm', 'base-height-value', 'base-surface-range', 'base-surface-range-value'],
  // Diagnostics panel
  ['diag-resolution', 'diag-strokes', 'diag-mode', 'diag-clipping', 'diag-relief-quality', 'diag-relief-cleanup-level',
    'diag-relief-cleanup-active', 'diag-relief-cleanup-floor', 'diag-relief-cleanup-shift', 'diag-relief-cleanup-changed',
    'diag-relief-cleanup-delta', 'diag-background-cleanup-removed', 'diag-relief-min', 'diag-relief-max', 'diag-relief-used',
    'diag-relief-headroom', 'diag-relief-clip-high', 'diag-relief-effective-floor', 'diag-relief-suggested-floor',
    'diag-relief-recoverable', 'diag-relief-active', 'diag-relief-base-dominance', 'diag-relief-relief-floor',
    'diag-relief-relief-recoverable'],
  // straight text
  ['text-basic-value', 'text-basic-value-readout', 'text-basic-font', 'text-basic-mode', 'text-basic-mode-relief',
    'text-basic-mode-engrave', 'text-basic-mode-overlay', 'text-basic-size', 'text-basic-size-readout', 'text-basic-intensity',
    'text-basic-intensity-readout', 'text-basic-feather', 'text-basic-feather-readout', 'text-basic-height-mm',
    'text-basic-height-mm-readout', 'text-basic-x', 'text-basic-x-readout', 'text-basic-y', 'text-basic-y-readout',
    'add-basic-text', 'delete-selected-text'],
  // circular text
  ['circular-text-value', 'circular-text-value-readout', 'circular-text-font', 'circular-text-mode', 'circular-text-mode-relief',
    'circular-text-mode-engrave', 'circular-text-mode-overlay', 'circular-text-size', 'circular-text-size-readout',
    'circular-text-intensity', 'circular-text-intensity-readout', 'circular-text-feather', 'circular-text-feather-readout',
    'circular-text-height-mm', 'circular-text-height-mm-readout', 'circular-text-x', 'circular-text-x-readout',
    'circular-text-y', 'circular-text-y-readout', 'circular-text-radius', 'circular-text-radius-readout', 'circular-text-angle',
    'circular-text-angle-readout', 'circular-text-span', 'circular-text-span-readout', 'circular-text-direction',
    'add-circular-text'],
  // Asset panel
  ['load-asset-png', 'asset-file-input', 'asset-scale', 'asset-scale-readout', 'asset-height-mm', 'asset-height-mm-readout',
    'asset-x', 'asset-x-readout', 'asset-y', 'asset-y-readout', 'delete-selected-asset'],
  // operations stack
  ['operations-stack-list', 'operations-stack-empty'],
];

export const ELEMENT_IDS = Object.freeze(ELEMENT_ID_GROUPS.flat());

// The one key that does not follow the id.
const KEY_OVERRIDES = Object.freeze({ 'load-depth-map': 'loadButton' });

/** `file-menu-trigger` → `fileMenuTrigger`, `export-final-png-8` → `exportFinalPng8`. */
export function toElementKey(id) {
  if (Object.hasOwn(KEY_OVERRIDES, id)) return KEY_OVERRIDES[id];
  return id.replace(/-(.)/g, (_, letter) => letter.toUpperCase());
}

/** A control's number, or `fallback` when it is empty or no number. */
export function readNumber(input, fallback) {
  const text = String(input?.value ?? '').trim();
  if (text === '') return fallback;
  const value = Number(text);
  return Number.isFinite(value) ? value : fallback;
}

/** Builds the map from `doc`; a missing element is an error in the page, so it is reported, not skipped. */
export function buildWorkspaceElements(doc) {
  const elements = {};
  const missing = [];
  for (const id of ELEMENT_IDS) {
    const element = doc.getElementById(id);
    if (!element) missing.push(id);
    elements[toElementKey(id)] = element;
  }
  elements.toolStrip = doc.querySelector('.tool-strip');
  if (!elements.toolStrip) missing.push('.tool-strip');
  if (missing.length) throw new Error(`The page lacks elements: ${missing.join(', ')}`);
  return elements;
}
