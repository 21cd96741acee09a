// The Text panel's controller: creates straight and circular texts from the panel's two blocks, writes
// every later edit of a block into the active text of its kind, places the active straight text from a
// point picked on the preview, and deletes the selected text. It keeps no values of its own: the values
// live in the controls, the choice of the active text in the workspace state.
import { createTextCircularOperation, createTextOperation } from '../operations/textOperation.js';
import { readNumber } from '../workspace/workspaceElements.js';

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

/** Assumed advance of one glyph, in font sizes: turns a circular text's span into a letter spacing. */
const GLYPH_WIDTH = 0.62;

const codePoints = (text) => Array.from(String(text ?? '').trim());
/** A number, where 0 and anything that is no number give the fallback. */
const nonZero = (value, fallback) => Number(value) || fallback;

/** Letter spacing that makes the text span `spanDegrees` of its circle; the radius cancels out. */
export function estimateCircularLetterSpacing(text, fontSize, radius, spanDegrees) {
  const n = codePoints(text).length;
  if (n <= 1) return 0.06;
  const f = clamp(nonZero(fontSize, 0.18), 0.08, 0.75);
  const span = (clamp(nonZero(spanDegrees, 180), 45, 330) * Math.PI) / 180;
  return clamp((span / f - GLYPH_WIDTH * n) / Math.max(1, n - 1), -0.1, 0.3);
}

/** The span in degrees of a circular text with this spacing: the inverse, for the span slider. */
export function estimateCircularSpanDegrees(text, fontSize, letterSpacing) {
  const n = codePoints(text).length;
  if (n === 0) return 180;
  const f = clamp(nonZero(fontSize, 0.18), 0.08, 0.75);
  const spacing = clamp(nonZero(letterSpacing, 0.06), -0.1, 0.3);
  return clamp((f * (GLYPH_WIDTH * n + Math.max(0, n - 1) * spacing) * 180) / Math.PI, 45, 330);
}

/**
 * deps: state, elements, queueRender, markDepthDirty, updateActionButtons, updateControlReadouts,
 * defaultAccordionGroupByPanel, createOperationId.
 */
export function createWorkspaceTextTools(deps) {
  const { state, elements, queueRender, markDepthDirty, updateActionButtons, updateControlReadouts, defaultAccordionGroupByPanel, createOperationId } = deps;

  /** A control's text, or the fallback when it is empty. */
  const textOf = (input, fallback) => {
    const value = String(input?.value ?? '');
    return value === '' ? fallback : value;
  };
  // The page's sliders hold a written value to their range and snap it to their step; lists without a
  // matching option are left without a selection.
  const write = (input, value) => {
    input.value = String(value);
  };
  const sliderMax = (slider) => readNumber({ value: slider.max }, state.zHeightMm ?? 4);
  const heightFrom = (slider) => clamp(readNumber(slider, 0.5), 0, sliderMax(slider));

  const straight = {
    mode: elements.textBasicMode,
    buttons: [[elements.textBasicModeRelief, 'relief'], [elements.textBasicModeEngrave, 'engrave'], [elements.textBasicModeOverlay, 'overlayFlat']],
  };
  const circular = {
    mode: elements.circularTextMode,
    buttons: [[elements.circularTextModeRelief, 'relief'], [elements.circularTextModeEngrave, 'engrave'], [elements.circularTextModeOverlay, 'overlayFlat']],
  };

  function markModeButtons(block, mode) {
    const safe = mode === 'engrave' || mode === 'overlayFlat' ? mode : 'relief';
    block.mode.value = safe;
    for (const [button, value] of block.buttons) {
      const on = value === safe;
      button.classList.toggle('is-active', on);
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  function syncTextModeButtons(mode = elements.textBasicMode.value || 'relief') {
    markModeButtons(straight, mode);
  }

  function syncCircularTextModeButtons(mode = elements.circularTextMode.value || 'relief') {
    markModeButtons(circular, mode);
  }

  function syncTextHeightLimit() {
    const limit = Math.max(0.05, readNumber(elements.zHeightMm, state.zHeightMm ?? 4));
    for (const slider of [elements.textBasicHeightMm, elements.circularTextHeightMm]) {
      slider.max = String(limit);
      const current = readNumber(slider, 0.5);
      const held = clamp(current, 0, limit);
      if (held !== current) write(slider, held);
    }
  }

  function findActive(type) {
    const id = state.activeTextOperationId;
    if (id === null || id === undefined) return null;
    return state.operations.find((op) => op && op.id === id && op.type === type) ?? null;
  }
  const getActiveTextOperation = () => findActive('text');
  const getActiveCircularTextOperation = () => findActive('textCircular');
  const getSelectedTextOperation = () => getActiveTextOperation() ?? getActiveCircularTextOperation();

  function syncTextControlsFromOperation(operation = getActiveTextOperation()) {
    if (!operation) return;
    write(elements.textBasicValue, operation.text || 'TEXT');
    write(elements.textBasicFont, operation.fontFamily || 'Arial');
    syncTextModeButtons(operation.mode ?? 'relief');
    write(elements.textBasicSize, operation.size ?? 0.12);
    write(elements.textBasicIntensity, operation.intensity ?? 0.6);
    write(elements.textBasicFeather, operation.feather ?? 0.04);
    write(elements.textBasicX, operation.x ?? 0.5);
    write(elements.textBasicY, operation.y ?? 0.5);
    syncTextHeightLimit();
    write(elements.textBasicHeightMm, clamp(operation.heightMm ?? 0.5, 0, sliderMax(elements.textBasicHeightMm)));
    updateControlReadouts();
  }

  function syncCircularTextControlsFromOperation(operation = getActiveCircularTextOperation()) {
    if (!operation) return;
    write(elements.circularTextValue, operation.text || 'ARCTEXT');
    write(elements.circularTextFont, operation.fontFamily || 'Arial');
    syncCircularTextModeButtons(operation.mode ?? 'relief');
    write(elements.circularTextSize, operation.fontSize ?? 0.18);
    write(elements.circularTextIntensity, operation.intensity ?? 0.6);
    write(elements.circularTextFeather, operation.feather ?? 0.04);
    syncTextHeightLimit();
    write(elements.circularTextHeightMm, clamp(operation.heightMm ?? 0.5, 0, sliderMax(elements.circularTextHeightMm)));
    write(elements.circularTextX, operation.cx ?? 0.5);
    write(elements.circularTextY, operation.cy ?? 0.5);
    write(elements.circularTextRadius, operation.radius ?? 0.22);
    write(elements.circularTextAngle, operation.startAngle ?? -90);
    write(elements.circularTextDirection, operation.direction === 'ccw' ? 'ccw' : 'cw');
    write(elements.circularTextSpan, estimateCircularSpanDegrees(operation.text, operation.fontSize ?? 0.18, operation.letterSpacing ?? 0.06));
    updateControlReadouts();
  }

  function applyTextControlValues(operation) {
    if (!operation) return;
    operation.text = textOf(elements.textBasicValue, 'TEXT').trim() || 'TEXT';
    operation.fontFamily = textOf(elements.textBasicFont, 'Arial');
    operation.mode = textOf(elements.textBasicMode, 'relief');
    operation.size = clamp(readNumber(elements.textBasicSize, 0.12), 0.04, 0.4);
    operation.intensity = clamp(readNumber(elements.textBasicIntensity, 0.6), 0, 1);
    operation.feather = clamp(readNumber(elements.textBasicFeather, 0.04), 0, 0.15);
    operation.heightMm = heightFrom(elements.textBasicHeightMm);
    operation.x = clamp(readNumber(elements.textBasicX, 0.5), 0, 1);
    operation.y = clamp(readNumber(elements.textBasicY, 0.5), 0, 1);
  }

  // Field by field in this order: the letter spacing is computed from the values just written.
  function applyCircularTextControlValues(operation) {
    if (!operation) return;
    operation.text = textOf(elements.circularTextValue, 'ARCTEXT').trim() || 'ARCTEXT';
    operation.fontFamily = textOf(elements.circularTextFont, 'Arial');
    operation.mode = textOf(elements.circularTextMode, 'relief');
    operation.fontSize = clamp(readNumber(elements.circularTextSize, 0.18), 0.08, 0.4);
    operation.intensity = clamp(readNumber(elements.circularTextIntensity, 0.6), 0, 1);
    operation.feather = clamp(readNumber(elements.circularTextFeather, 0.04), 0, 0.15);
    operation.heightMm = heightFrom(elements.circularTextHeightMm);
    operation.cx = clamp(readNumber(elements.circularTextX, 0.5), 0, 1);
    operation.cy = clamp(readNumber(elements.circularTextY, 0.5), 0, 1);
    operation.radius = clamp(readNumber(elements.circularTextRadius, 0.22), 0.05, 0.48);
    operation.startAngle = clamp(readNumber(elements.circularTextAngle, -90), -360, 360);
    operation.direction = elements.circularTextDirection.value === 'ccw' ? 'ccw' : 'cw';
    operation.baseline = 'outside';
    operation.letterSpacing = estimateCircularLetterSpacing(operation.text, operation.fontSize, operation.radius,
      readNumber(elements.circularTextSpan, 180));
  }

  function addText(operation, statusLabel) {
    state.operations.push(operation);
    state.activeTextOperationId = operation.id;
    state.selectedOperationKey = operation.id;
    state.activeAssetOperationId = null;
    updateActionButtons();
    markDepthDirty();
    queueRender(statusLabel);
    return operation;
  }

  function createBasicText() {
    if (!state.baseDepth) return null;
    const operation = createTextOperation({
      id: createOperationId('text'),
      text: textOf(elements.textBasicValue, 'TEXT').trim() || 'TEXT',
      mode: textOf(elements.textBasicMode, 'relief'),
      fontFamily: textOf(elements.textBasicFont, 'Arial'),
      intensity: readNumber(elements.textBasicIntensity, 0.6),
      x: readNumber(elements.textBasicX, 0.5),
      y: readNumber(elements.textBasicY, 0.5),
      size: readNumber(elements.textBasicSize, 0.12),
      feather: readNumber(elements.textBasicFeather, 0.04),
    });
    operation.heightMm = heightFrom(elements.textBasicHeightMm);
    return addText(operation, 'Text added.');
  }

  function createCircularText() {
    if (!state.baseDepth) return null;
    const operation = createTextCircularOperation({
      id: createOperationId('text'),
      text: textOf(elements.circularTextValue, 'ARCTEXT').trim() || 'ARCTEXT',
      mode: textOf(elements.circularTextMode, 'relief'),
      fontFamily: textOf(elements.circularTextFont, 'Arial'),
      intensity: readNumber(elements.circularTextIntensity, 0.6),
      cx: readNumber(elements.circularTextX, 0.5),
      cy: readNumber(elements.circularTextY, 0.5),
      radius: readNumber(elements.circularTextRadius, 0.22),
      fontSize: readNumber(elements.circularTextSize, 0.18),
      startAngle: readNumber(elements.circularTextAngle, -90),
      feather: readNumber(elements.circularTextFeather, 0.04),
      // The box as typed: an empty box spaces "ARCTEXT" as one character would be.
      letterSpacing: estimateCircularLetterSpacing(elements.circularTextValue.value, readNumber(elements.circularTextSize, 0.18),
        readNumber(elements.circularTextRadius, 0.22), readNumber(elements.circularTextSpan, 180)),
      direction: elements.circularTextDirection.value === 'ccw' ? 'ccw' : 'cw',
      baseline: 'outside',
    });
    operation.heightMm = heightFrom(elements.circularTextHeightMm);
    defaultAccordionGroupByPanel.text = 'circular';
    return addText(operation, 'Circular text added.');
  }

  function updateActive(operation, apply, statusLabel) {
    if (!operation) {
      updateControlReadouts();
      return;
    }
    apply(operation);
    updateControlReadouts();
    updateActionButtons();
    markDepthDirty();
    queueRender(statusLabel);
  }

  function updateActiveTextOperationFromControls(statusLabel = 'Text updated.') {
    updateActive(getActiveTextOperation(), applyTextControlValues, statusLabel);
  }

  function updateActiveCircularTextOperationFromControls(statusLabel = 'Circular text updated.') {
    updateActive(getActiveCircularTextOperation(), applyCircularTextControlValues, statusLabel);
  }

  function updateTextOperationPositionFromPoint(point, statusLabel = 'Text moved.') {
    if (getActiveCircularTextOperation() || !point) return;
    // A new text's "Text added." gives way to this status at once.
    const target = getActiveTextOperation() ?? createBasicText();
    if (!target) return;
    target.x = clamp(point.u, 0, 1);
    target.y = clamp(point.v, 0, 1);
    state.activeTextOperationId = target.id;
    state.selectedOperationKey = target.id;
    syncTextControlsFromOperation(target);
    updateActionButtons();
    markDepthDirty();
    queueRender(statusLabel);
  }

  function deleteSelectedTextOperation() {
    const operation = getSelectedTextOperation();
    if (!operation) return;
    state.operations = state.operations.filter((entry) => entry !== operation);
    state.activeTextOperationId = null;
    if (state.selectedOperationKey === operation.id) state.selectedOperationKey = null;
    updateActionButtons();
    markDepthDirty();
    queueRender('Selected text deleted.');
  }

  return {
    syncTextModeButtons,
    syncTextHeightLimit,
    syncCircularTextModeButtons,
    estimateCircularLetterSpacing,
    estimateCircularSpanDegrees,
    getActiveTextOperation,
    getActiveCircularTextOperation,
    getSelectedTextOperation,
    syncTextControlsFromOperation,
    syncCircularTextControlsFromOperation,
    applyTextControlValues,
    applyCircularTextControlValues,
    createBasicText,
    createCircularText,
    updateActiveTextOperationFromControls,
    updateActiveCircularTextOperationFromControls,
    updateTextOperationPositionFromPoint,
    deleteSelectedTextOperation,
  };
}
