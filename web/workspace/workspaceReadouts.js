// The value text beside every slider and select, and the enabled state of every map-dependent control.
// Both read only the controls and the workspace state, so they are cheap to call after any edit.
import { getActiveReliefCleanupLevel } from '../core/reliefCleanup.js';

const TOOL_LABELS = { push: 'Raise', pull: 'Carve', smooth: 'Smooth', grab: 'Grab' };
const HARDNESS_LABELS = { soft: 'Soft', medium: 'Medium', hard: 'Hard' };

/** A control's value as a number; empty (or no number) counts as 0. */
function numberOf(input) {
  const value = Number(String(input?.value ?? '').trim() || 0);
  return Number.isFinite(value) ? value : 0;
}

const decimals = (n) => (input) => numberOf(input).toFixed(n);
const whole = (input) => String(Math.round(numberOf(input)));
const label = (table, fallback) => (input) => (Object.hasOwn(table, input?.value) ? table[input.value] : fallback);
const trimmedText = (fallback) => (input) => String(input?.value ?? '').trim() || fallback;
const withUnit = (format, unit) => (input) => format(input) + unit;

/** readout key → [control key, format]. */
export const READOUTS = Object.freeze([
  ['toolValue', 'sculptTool', label(TOOL_LABELS, 'Raise')],
  ['radiusValue', 'sculptRadius', withUnit((input) => String(numberOf(input)), ' px')],
  ['strengthValue', 'sculptStrength', decimals(3)],
  ['hardnessValue', 'sculptHardness', label(HARDNESS_LABELS, 'Medium')],
  ['zHeightValue', 'zHeightMm', withUnit(decimals(1), ' mm')],
  ['baseHeightValue', 'baseHeightMm', decimals(2)],
  ['baseSurfaceRangeValue', 'baseSurfaceRange', decimals(2)],
  ['blackSpaceValue', 'blackSpacePercent', withUnit(whole, '%')],
  ['textBasicValueReadout', 'textBasicValue', trimmedText('TEXT')],
  ['textBasicSizeReadout', 'textBasicSize', decimals(2)],
  ['textBasicIntensityReadout', 'textBasicIntensity', decimals(2)],
  ['textBasicFeatherReadout', 'textBasicFeather', decimals(3)],
  ['textBasicHeightMmReadout', 'textBasicHeightMm', withUnit(decimals(2), ' mm')],
  ['textBasicXReadout', 'textBasicX', decimals(2)],
  ['textBasicYReadout', 'textBasicY', decimals(2)],
  ['circularTextValueReadout', 'circularTextValue', trimmedText('ARCTEXT')],
  ['circularTextSizeReadout', 'circularTextSize', decimals(2)],
  ['circularTextIntensityReadout', 'circularTextIntensity', decimals(2)],
  ['circularTextFeatherReadout', 'circularTextFeather', decimals(3)],
  ['circularTextHeightMmReadout', 'circularTextHeightMm', withUnit(decimals(2), ' mm')],
  ['circularTextXReadout', 'circularTextX', decimals(2)],
  ['circularTextYReadout', 'circularTextY', decimals(2)],
  ['circularTextRadiusReadout', 'circularTextRadius', decimals(2)],
  ['circularTextAngleReadout', 'circularTextAngle', withUnit(whole, ' deg')],
  ['circularTextSpanReadout', 'circularTextSpan', withUnit(whole, ' deg')],
  ['assetScaleReadout', 'assetScale', decimals(2)],
  ['assetHeightMmReadout', 'assetHeightMm', withUnit(decimals(2), ' mm')],
  ['assetXReadout', 'assetX', decimals(2)],
  ['assetYReadout', 'assetY', decimals(2)],
]);

const READY = ['blackSpacePercent', 'blackSpaceNumber', 'improveRelief', 'reliefCleanupLight', 'reliefCleanupNormal',
  'reliefCleanupStrong', 'recoverHeadroom', 'fitReliefBase', 'exportFinalPng', 'zHeightMm', 'baseHeightMm',
  'baseSurfaceRange', 'addBasicText', 'addCircularText', 'loadAssetPng'];
const READY_AND_STROKES = ['undoStroke', 'clearSculpt'];
const READY_AND_ASSET = ['assetScale', 'assetHeightMm', 'assetX', 'assetY', 'deleteSelectedAsset'];
const CLEANUP_BUTTONS = { light: 'reliefCleanupLight', normal: 'reliefCleanupNormal', strong: 'reliefCleanupStrong' };

const firstOfType = (operations, type) => operations.find((op) => op && op.type === type);

/**
 * ctx: the driver context (workspaceDriver.js). Uses the asset panel's getActiveAssetOperation, and the text
 * panel's getSelectedTextOperation, updateEditMenuAvailability and updateOperationsStack when present.
 */
export function createWorkspaceReadouts(ctx) {
  const { state, elements } = ctx;

  function updateControlReadouts() {
    // A text written again, even the same one, makes the next layout redo its line.
    for (const [readout, control, format] of READOUTS) {
      const text = format(elements[control]);
      if (elements[readout].textContent !== text) elements[readout].textContent = text;
    }
    // Typing in the box is never overwritten from the slider.
    const box = elements.blackSpaceNumber;
    if (box.ownerDocument.activeElement !== box) box.value = whole(elements.blackSpacePercent);
  }

  function selectedText() {
    if (typeof ctx.getSelectedTextOperation === 'function') return ctx.getSelectedTextOperation();
    const id = state.activeTextOperationId;
    if (id === null || id === undefined) return null;
    return state.operations.find((op) => op && op.id === id && (op.type === 'text' || op.type === 'textCircular')) ?? null;
  }

  function updateActionButtons() {
    const { operations } = state;
    const ready = state.baseDepth !== null && state.baseDepth !== undefined;
    const sculpt = firstOfType(operations, 'sculpt');
    const strokes = Array.isArray(sculpt?.strokes) && sculpt.strokes.length > 0;
    const level = getActiveReliefCleanupLevel(operations);
    const enable = (keys, on) => { for (const key of keys) elements[key].disabled = !on; };

    enable(READY, ready);
    enable(READY_AND_STROKES, ready && strokes);
    enable(['reliefCleanupReset'], ready && level !== null);
    enable(READY_AND_ASSET, ready && Boolean(ctx.getActiveAssetOperation()));
    enable(['deleteSelectedText'], ready && Boolean(selectedText()));
    for (const [name, key] of Object.entries(CLEANUP_BUTTONS)) elements[key].classList.toggle('is-active', level === name);

    ctx.updateEditMenuAvailability();
    ctx.updateOperationsStack();
  }

  return { updateControlReadouts, updateActionButtons };
}

export function installWorkspaceReadouts(workspace) {
  const readouts = createWorkspaceReadouts(workspace);
  workspace.updateControlReadouts = readouts.updateControlReadouts;
  workspace.updateActionButtons = readouts.updateActionButtons;
}
