// The driver's side of the 3D preview and sculpting: creating the preview and the sculpt
// controller, routing pointer input on the preview's canvas by interaction mode, the brush
// ring, turning brush points into sculpt strokes, and stroke undo.
import { createMeshPreview } from '../core/meshPreview.js';
import { planeSize } from '../core/meshPreviewGeometry.js';
import { appendSculptStroke } from '../operations/sculptOperation.js';
import { createSculptController } from '../ui/sculptController.js';
import { normalizeInteractionMode } from './workspaceModes.js';
import { readNumber } from './workspaceElements.js';

const MIN_RING_DIAMETER = 12;
const RING_MARGIN = 1.06;

function readChoice(input, fallback) {
  const value = input?.value;
  return typeof value === 'string' && value !== '' ? value : fallback;
}

/** Drops the trailing run of strokes that share the last stroke's id (one drag); a stroke without id goes alone. */
export function removeLastStrokeGroup(strokes) {
  if (!Array.isArray(strokes) || strokes.length === 0) return strokes;
  const id = strokes[strokes.length - 1].strokeId;
  if (id === undefined || id === null) {
    strokes.pop();
    return strokes;
  }
  while (strokes.length > 0 && strokes[strokes.length - 1].strokeId === id) strokes.pop();
  return strokes;
}

/** Ctrl/Cmd+Z belongs to the field being typed in, not to the sculpt history. */
export function shouldIgnoreUndoShortcut(target) {
  if (!target || typeof target !== 'object' || target.nodeType !== 1) return false;
  const tag = String(target.tagName || '').toUpperCase();
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return Boolean(target.isContentEditable);
}

/** The first sculpt record of the stack, appended when there is none. */
export function getSculptOperation(state) {
  let operation = state.operations.find((op) => op && op.type === 'sculpt');
  if (!operation) {
    operation = { id: 1, type: 'sculpt', enabled: true, strokes: [] };
    state.operations.push(operation);
  }
  return operation;
}

/**
 * ctx: the driver context (workspaceDriver.js). Reads state, elements and vars, and calls
 * markDepthDirty, queueRender, updateActionButtons and the text/asset placement callbacks
 * through it at call time.
 */
export function createWorkspaceSculpt(ctx) {
  const { state, elements, vars } = ctx;

  function mode() {
    return normalizeInteractionMode(state.interactionMode);
  }

  function previewContext() {
    return state.meshPreview ? state.meshPreview.getRaycastContext() : null;
  }

  async function ensureMeshPreview() {
    if (!state.meshPreview) {
      state.meshPreview = createMeshPreview(elements.meshPreviewHost);
      state.meshPreview.setMaterialPreset(state.meshMaterialPreset);
      state.meshPreview.setShape(state.previewShape);
    }
    return state.meshPreview;
  }

  function onStrokeStart() {
    vars.activeSculptStrokeId = vars.nextStrokeId;
    vars.nextStrokeId += 1;
  }

  function onStrokePoint(point, event) {
    if (!state.baseDepth) return;
    const strength = readNumber(elements.sculptStrength, 0.05);
    const tool = readChoice(elements.sculptTool, 'push');
    let delta = tool === 'pull' ? -strength : strength;
    if (event?.shiftKey) delta = -delta;
    let strokeId = vars.activeSculptStrokeId;
    if (strokeId === null || strokeId === undefined) {
      strokeId = vars.nextStrokeId;
      vars.nextStrokeId += 1;
    }
    const radius = readNumber(elements.sculptRadius, 70);
    appendSculptStroke(getSculptOperation(state), {
      strokeId,
      x: point.x,
      y: point.y,
      delta,
      radius,
      mode: tool,
      hardness: readChoice(elements.sculptHardness, 'medium'),
      surfaceAware: true,
      surfaceDepthThreshold: 0.3,
      surfaceDepthScale: Math.max(2, radius * 0.75),
    });
    ctx.markDepthDirty();
    ctx.updateActionButtons();
    ctx.queueRender('Sculpting live depth...');
  }

  function onStrokeEnd() {
    vars.activeSculptStrokeId = null;
    ctx.queueRender('Live depth map updated.');
  }

  function ensureSculptController() {
    if (!vars.sculptController) {
      const controller = createSculptController({
        getRaycastContext: previewContext,
        getDepthSize: () => ({ width: state.width, height: state.height }),
      });
      controller.setEnabled(mode() === 'sculpt');
      controller.setOnStart(onStrokeStart);
      controller.setOnPoint(onStrokePoint);
      controller.setOnEnd(onStrokeEnd);
      vars.sculptController = controller;
    }
    return vars.sculptController;
  }

  // Brush ring

  function hideBrushCursor() {
    vars.lastBrushPoint = null;
    elements.sculptBrushCursor.classList.add('is-hidden');
  }

  function computeProjectedBrushDiameter(point) {
    const context = previewContext();
    if (!point?.worldPoint || !context?.mesh || !context.camera || !context.THREE) return null;
    const canvas = vars.pointerDomElement || context.domElement;
    const { width, height } = state;
    if (!canvas || !width || !height) return null;
    const { THREE, mesh, camera } = context;
    const { W, H } = planeSize(width, height);
    const r = readNumber(elements.sculptRadius, 0);
    const rx = (r / Math.max(1, width - 1)) * W;
    const ry = (r / Math.max(1, height - 1)) * H;
    const rect = canvas.getBoundingClientRect();
    const local = mesh.worldToLocal(point.worldPoint.clone());
    const toPixels = (offsetX, offsetY) => {
      const projected = mesh.localToWorld(new THREE.Vector3(local.x + offsetX, local.y + offsetY, local.z)).project(camera);
      return [((projected.x + 1) / 2) * rect.width, ((1 - projected.y) / 2) * rect.height];
    };
    const [cx, cy] = toPixels(0, 0);
    const [ax, ay] = toPixels(rx, 0);
    const [bx, by] = toPixels(0, ry);
    const screenRadius = Math.max(Math.hypot(ax - cx, ay - cy), Math.hypot(bx - cx, by - cy));
    return Math.max(MIN_RING_DIAMETER, screenRadius * 2 * RING_MARGIN);
  }

  function syncBrushCursorSize() {
    let diameter = computeProjectedBrushDiameter(vars.lastBrushPoint);
    if (diameter === null) {
      const { width, height } = state;
      if (!width || !height) return;
      const rect = (vars.pointerDomElement || elements.meshPreviewHost).getBoundingClientRect();
      const fit = Math.min(rect.width / Math.max(1, width), rect.height / Math.max(1, height));
      diameter = Math.max(MIN_RING_DIAMETER, readNumber(elements.sculptRadius, 0) * 2 * fit);
    }
    const ring = elements.sculptBrushCursor;
    ring.style.width = `${diameter}px`;
    ring.style.height = `${diameter}px`;
  }

  function updateBrushCursorPosition(event) {
    const canvas = vars.pointerDomElement;
    if (mode() !== 'sculpt' || !state.baseDepth || !canvas) {
      hideBrushCursor();
      return;
    }
    const point = ensureSculptController().pickDepthPoint(event);
    if (!point) {
      hideBrushCursor();
      return;
    }
    const rect = canvas.getBoundingClientRect();
    const x = event.clientX - rect.left;
    const y = event.clientY - rect.top;
    if (x < 0 || y < 0 || x > rect.width || y > rect.height) {
      hideBrushCursor();
      return;
    }
    vars.lastBrushPoint = point;
    syncBrushCursorSize();
    const ring = elements.sculptBrushCursor;
    ring.style.left = `${x}px`;
    ring.style.top = `${y}px`;
    ring.style.transform = 'translate(-50%, -50%)';
    ring.classList.remove('is-hidden');
  }

  // Pointer routing: one set of listeners on the preview's canvas, dispatching by mode.

  function capture(event) {
    try { event.currentTarget?.setPointerCapture?.(event.pointerId); } catch { /* pointer already gone */ }
  }

  function release(event) {
    try {
      const target = event.currentTarget;
      if (target?.hasPointerCapture?.(event.pointerId)) target.releasePointerCapture(event.pointerId);
    } catch { /* capture already released */ }
  }

  function placeFromEvent(event, statusText) {
    const point = ensureSculptController().pickDepthPoint(event);
    if (!point) return false;
    if (mode() === 'assets') ctx.updateAssetOperationPositionFromPoint(point, statusText.asset);
    else ctx.updateTextOperationPositionFromPoint?.(point, statusText.text);
    return true;
  }

  function createPointerHandlers() {
    const placing = () => mode() === 'assets' || mode() === 'text';
    const down = (event) => {
      if (event.button !== 0 || event.altKey) return;
      if (placing()) {
        if (!placeFromEvent(event, { asset: 'Asset placed.', text: 'Text placed.' })) return;
        vars.textDragging = true;
        capture(event);
        return;
      }
      updateBrushCursorPosition(event);
      vars.sculptController.handlePointerDown(event);
    };
    const move = (event) => {
      if (placing()) {
        if (vars.textDragging) placeFromEvent(event, { asset: 'Asset moved.', text: 'Text moved.' });
        return;
      }
      updateBrushCursorPosition(event);
      vars.sculptController.handlePointerMove(event);
    };
    const up = (event) => {
      if (placing()) {
        vars.textDragging = false;
        release(event);
        return;
      }
      vars.sculptController.handlePointerUp(event);
    };
    const leave = () => {
      if (!placing()) hideBrushCursor();
    };
    return { pointerdown: down, pointermove: move, pointerup: up, pointercancel: up, pointerleave: leave };
  }

  function detachPointerListeners() {
    if (vars.pointerDomElement && vars.sculptPointerHandlers) {
      for (const [type, handler] of Object.entries(vars.sculptPointerHandlers)) {
        vars.pointerDomElement.removeEventListener(type, handler);
      }
    }
    vars.pointerListenersAttached = false;
    vars.pointerDomElement = null;
  }

  function attachPointerListeners() {
    const canvas = previewContext()?.domElement;
    if (!canvas || !vars.sculptController) return;
    if (vars.pointerListenersAttached && vars.pointerDomElement === canvas) return;
    detachPointerListeners();
    vars.sculptPointerHandlers = createPointerHandlers();
    for (const [type, handler] of Object.entries(vars.sculptPointerHandlers)) canvas.addEventListener(type, handler);
    vars.pointerDomElement = canvas;
    vars.pointerListenersAttached = true;
  }

  /** What the interaction mode means for the preview: orbit, brush or placement. */
  function applyInteractionModeToPreview() {
    const current = mode();
    vars.sculptController?.setEnabled(current === 'sculpt');
    state.meshPreview?.setOrbitEnabled(current === 'navigate');
    if (current !== 'sculpt') hideBrushCursor();
  }

  // Undo and clear

  function undoLastStroke() {
    const index = state.operations.findIndex((op) => op && op.type === 'sculpt');
    const operation = state.operations[index];
    if (!operation || !Array.isArray(operation.strokes) || operation.strokes.length === 0) return;
    removeLastStrokeGroup(operation.strokes);
    if (operation.strokes.length === 0) state.operations.splice(index, 1);
    ctx.markDepthDirty();
    ctx.updateActionButtons();
    ctx.queueRender('Last sculpt stroke undone.');
  }

  function clearSculptOperations() {
    const kept = state.operations.filter((op) => !(op && op.type === 'sculpt'));
    state.operations.splice(0, state.operations.length, ...kept);
    ctx.markDepthDirty();
    ctx.updateActionButtons();
    ctx.queueRender('Sculpt strokes cleared.');
  }

  return {
    ensureMeshPreview,
    ensureSculptController,
    attachPointerListeners,
    detachPointerListeners,
    updateBrushCursorPosition,
    syncBrushCursorSize,
    computeProjectedBrushDiameter,
    hideBrushCursor,
    applyInteractionModeToPreview,
    undoLastStroke,
    clearSculptOperations,
    getSculptOperation: () => getSculptOperation(state),
  };
}

export function installWorkspaceSculpt(workspace) {
  const sculpt = createWorkspaceSculpt(workspace);
  Object.assign(workspace, {
    ensureMeshPreview: sculpt.ensureMeshPreview,
    ensureSculptController: sculpt.ensureSculptController,
    attachPointerListeners: sculpt.attachPointerListeners,
    detachPointerListeners: sculpt.detachPointerListeners,
    updateBrushCursorPosition: sculpt.updateBrushCursorPosition,
    syncBrushCursorSize: sculpt.syncBrushCursorSize,
    computeProjectedBrushDiameter: sculpt.computeProjectedBrushDiameter,
    hideBrushCursor: sculpt.hideBrushCursor,
    undoLastStroke: sculpt.undoLastStroke,
    clearSculptOperations: sculpt.clearSculptOperations,
    getSculptOperation: sculpt.getSculptOperation,
    shouldIgnoreUndoShortcut,
    removeLastStrokeGroup,
  });
  // The mode and readout slots belong to other modules; ours runs after whatever they hold.
  const modeUI = workspace.updateInteractionModeUI;
  workspace.updateInteractionModeUI = (...args) => {
    modeUI(...args);
    sculpt.applyInteractionModeToPreview();
  };
  const readouts = workspace.updateControlReadouts;
  workspace.updateControlReadouts = (...args) => {
    readouts(...args);
    sculpt.syncBrushCursorSize();
  };
}
