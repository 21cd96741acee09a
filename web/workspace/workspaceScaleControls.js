// Physical scale (relief height, base elevation, surface detail), the canvas margin ("black space"),
// the out-of-range toggle, the preview's Shape and Material selects, and the 2D view.
import { assertDepthMapSize, paddedDepthMapSize } from '../core/depthMap.js';
import { createDepthPictureUpdater } from '../core/depthPicture.js';
import { canceledRunError, createTurnPacer, runSteps } from '../core/slicedRun.js';
import { readNumber } from './workspaceElements.js';

const VIEW_BACKGROUND = '#040812';
const MATERIAL_PRESETS = ['brass', 'aluminum', 'steel', 'titanium'];
// A canvas readied ahead is written blank this many pixels at a time.
const READY_BAND_PIXELS = 1 << 18;

/** The margin as the controls hold it: a whole percent, halves up, 0..50; no number reads as 0. */
export function normalizeMarginPercent(percent) {
  const value = Number(percent);
  if (!Number.isFinite(value)) return Number.isNaN(value) ? 0 : value > 0 ? 50 : 0;
  return Math.min(50, Math.max(0, Math.round(value)));
}

/** Where a width × height picture sits when fitted, aspect kept, into a W × H canvas. */
export function containRect(width, height, W, H) {
  const a = width / Math.max(1, height);
  const A = W / Math.max(1, H);
  const drawWidth = a > A ? W : H * a;
  const drawHeight = a > A ? W / a : H;
  return { x: (W - drawWidth) / 2, y: (H - drawHeight) / 2, width: drawWidth, height: drawHeight };
}

/** Sizes a canvas's pixel buffer to its size on screen; untouched when it already matches (a resize clears it). */
export function fitCanvasToDisplay(canvas) {
  const rect = canvas.getBoundingClientRect();
  const ratio = (typeof window !== 'undefined' && window.devicePixelRatio) || 1;
  const width = Math.max(1, Math.round(rect.width * ratio));
  const height = Math.max(1, Math.round(rect.height * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
}

/**
 * ctx: the driver context (workspaceDriver.js). Calls updateControlReadouts, updateDiagnostics,
 * rebuildBaseDepth, markDepthDirty, queueRender, requestPreviewRefresh, setStatus, syncTextHeightLimit
 * and the text panel's getSelectedTextOperation / apply*ControlValues through it at call time.
 */
export function createWorkspaceScaleControls(ctx) {
  const { state, elements } = ctx;
  // The display picture at the field's own size, kept between draws and repainted where the depth changed.
  let pictureCanvas = null;
  let pictureContext = null;
  const picture = createDepthPictureUpdater();
  // The composite's version the picture shows (see getDepthChanges), or null when it shows another field.
  let pictureSerial = null;
  let pictureDepth = null;
  // A canvas of another size readied for the field of a map being read ({ canvas, context }): a fresh
  // canvas's first writes make its memory, a few hundred ms at 4096², which the read's idle turns pay.
  let spare = null;

  function syncBlackSpaceInputs(percent) {
    const p = normalizeMarginPercent(percent);
    elements.blackSpacePercent.value = String(p);
    elements.blackSpaceNumber.value = String(p);
    ctx.updateControlReadouts();
  }

  function firstSculptHasStrokes() {
    const sculpt = state.operations.find((op) => op && op.type === 'sculpt');
    return Array.isArray(sculpt?.strokes) && sculpt.strokes.length > 0;
  }

  function refuseMargin(message) {
    syncBlackSpaceInputs(state.baseMarginPercent);
    ctx.setStatus(message);
  }

  // Strokes are stored in pixels of the padded field, so a new margin would move them.
  const STROKES_REFUSAL = 'Clear Sculpt operation before changing black space.';

  /**
   * The base is rebuilt in short turns and installed with its settings in one step; a later change
   * supersedes one under way. Resolves once this change has been applied, refused or superseded.
   */
  async function applyBlackSpacePercent(percent) {
    const p = normalizeMarginPercent(percent);
    if (!state.cleanedOriginalBaseDepth) {
      state.baseMarginPercent = p;
      syncBlackSpaceInputs(p);
      return;
    }
    if (firstSculptHasStrokes()) {
      refuseMargin(STROKES_REFUSAL);
      return;
    }
    const settings = { ...ctx.getBaseSettings(), baseMarginPercent: p };
    let strokesCame = false;
    let installed;
    try {
      const padded = paddedDepthMapSize(state.originalBaseWidth, state.originalBaseHeight, p);
      assertDepthMapSize(padded.width, padded.height);
      syncBlackSpaceInputs(p);
      // Strokes made while the base was being rebuilt lie on the old field.
      const accept = () => !(strokesCame = p !== state.baseMarginPercent && firstSculptHasStrokes());
      installed = await ctx.rebuildBaseDepthAsync(settings, { accept });
    } catch (error) {
      // The base is rebuilt into fresh storage and installed last, so the old one still stands.
      refuseMargin(`Black space not changed: ${error?.message ?? error}`);
      return;
    }
    if (strokesCame) refuseMargin(STROKES_REFUSAL);
    if (!installed) return;
    syncBlackSpaceInputs(p);
    ctx.markDepthDirty();
    ctx.queueRender('Black space updated.');
  }

  function applyReliefHeight() {
    state.zHeightMm = readNumber(elements.zHeightMm, state.zHeightMm);
    ctx.syncTextHeightLimit();
    // The selected text's own height is limited to the new maximum by writing the panel back into it.
    const text = typeof ctx.getSelectedTextOperation === 'function' ? ctx.getSelectedTextOperation() : null;
    if (text?.type === 'textCircular') ctx.applyCircularTextControlValues?.(text);
    else if (text?.type === 'text') ctx.applyTextControlValues?.(text);
    ctx.updateControlReadouts();
    if (state.baseDepth) {
      ctx.markDepthDirty();
      ctx.queueRender('Scale updated.');
    }
  }

  async function applyBaseSetting(field, input, fallback) {
    const value = readNumber(input, fallback);
    ctx.updateControlReadouts();
    if (!state.cleanedOriginalBaseDepth) {
      state[field] = value;
      return;
    }
    if (await ctx.rebuildBaseDepthAsync({ ...ctx.getBaseSettings(), [field]: value })) {
      ctx.markDepthDirty();
      ctx.queueRender('Scale updated.');
    }
  }

  function updateReliefUI() {
    const on = state.clippingOverlayEnabled === true;
    const toggle = elements.toggleClipping;
    toggle.textContent = `Out of Range Warning: ${on ? 'ON' : 'OFF'}`;
    toggle.classList.toggle('is-active', on);
    toggle.setAttribute('aria-pressed', on ? 'true' : 'false');
    ctx.updateDiagnostics();
  }

  function toggleClippingOverlay() {
    state.clippingOverlayEnabled = !state.clippingOverlayEnabled;
    updateReliefUI();
    if (state.baseDepth) ctx.queueRender('Clipping overlay updated.');
  }

  function syncPreviewControlUI() {
    elements.previewShape.value = state.previewShape;
    elements.meshMaterialSelect.value = state.meshMaterialPreset;
  }

  function applyPreviewShape(shape) {
    state.previewShape = shape === 'circle' ? 'circle' : 'rect';
    syncPreviewControlUI();
    state.meshPreview?.setShape(state.previewShape);
    ctx.requestPreviewRefresh();
  }

  function applyPreviewMaterial(material) {
    state.meshMaterialPreset = MATERIAL_PRESETS.includes(material) ? material : 'brass';
    syncPreviewControlUI();
    state.meshPreview?.setMaterialPreset(state.meshMaterialPreset);
    ctx.requestPreviewRefresh();
  }

  function paintPicture(x, y, w, h, words) {
    const bytes = new Uint8ClampedArray(words.buffer, words.byteOffset, w * h * 4);
    pictureContext.putImageData(new ImageData(bytes, w, h), x, y);
  }

  function releaseSpare() {
    if (!spare) return;
    spare.canvas.width = 0;
    spare.canvas.height = 0;
    spare = null;
  }

  /**
   * Readies a canvas for the picture of a `width` × `height` field to come, written blank a band per
   * short turn while `isCurrent()` holds; the kept picture stays as it is until that field is drawn.
   */
  async function preparePictureAhead(width, height, { isCurrent = () => true } = {}) {
    if (pictureCanvas && pictureCanvas.width === width && pictureCanvas.height === height) {
      releaseSpare();
      return;
    }
    if (spare?.canvas.width === width && spare.canvas.height === height) return;
    releaseSpare();
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const own = { canvas, context: canvas.getContext('2d') };
    spare = own;
    const rows = Math.max(1, Math.floor(READY_BAND_PIXELS / width));
    const blank = new ImageData(width, Math.min(rows, height));
    const pause = createTurnPacer({ isCurrent: () => spare === own && isCurrent() });
    try {
      for (let y = 0; y < height; y += rows) {
        await pause();
        // Taken for the picture meanwhile (pause resolves at once within a turn): its pixels are no
        // longer this loop's.
        if (spare !== own) return;
        own.context.putImageData(blank, 0, y);
      }
    } catch {
      // Taken for the picture, let go, or the load it was for superseded: the writing stops there.
    }
  }

  /** The kept picture's canvas at the field's size; a new size clears it and the picture is painted anew. */
  function preparePicture(width, height) {
    if (!pictureCanvas) {
      pictureCanvas = document.createElement('canvas');
      pictureCanvas.width = 0;
      pictureCanvas.height = 0;
    }
    if (pictureCanvas.width !== width || pictureCanvas.height !== height) {
      if (spare?.canvas.width === width && spare.canvas.height === height) {
        pictureCanvas.width = 0;
        pictureCanvas.height = 0;
        ({ canvas: pictureCanvas, context: pictureContext } = spare);
        spare = null;
      } else {
        pictureCanvas.width = width;
        pictureCanvas.height = height;
        pictureContext = pictureCanvas.getContext('2d');
      }
      picture.invalidate();
    }
    releaseSpare();
    pictureContext ??= pictureCanvas.getContext('2d');
  }

  /** The kept picture fitted into the 2D view. */
  function showPicture(width, height) {
    const canvas = elements.liveDepthCanvas;
    fitCanvasToDisplay(canvas);
    const W = canvas.width;
    const H = canvas.height;
    const rect = containRect(width, height, W, H);
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, W, H);
    context.fillStyle = VIEW_BACKGROUND;
    context.fillRect(0, 0, W, H);
    context.imageSmoothingEnabled = true;
    context.drawImage(pictureCanvas, rect.x, rect.y, rect.width, rect.height);
  }

  // A picture being painted in turns: the field it shows, the latest change log, and its end.
  let painting = null;

  /**
   * Draws `depth` into the 2D view; `changes` (the composition's change log) limits the repaint to what
   * changed. A small change is painted and shown at once. A whole picture (a new field, a moved range)
   * or a large change is painted in short turns into the kept picture and shown when it is done, so
   * the view keeps the last picture until then; the call returns a promise of that, which rejects with
   * canceledRunError() once `isCurrent()` is false. A call for the same field while it is being painted
   * is taken in once that paint ends; a call for another field takes its place. `onProgress` hears how
   * far a paint in turns has got (0 to 1).
   */
  function drawContainedDepthMap(depth, width, height, changes = null, { isCurrent = () => true, onProgress = null } = {}) {
    if (!depth || !width || !height) return undefined;
    if (painting) {
      if (painting.depth === depth && painting.width === width && painting.height === height) {
        painting.changes = changes;
        painting.isCurrent = isCurrent;
        painting.onProgress = onProgress;
        return painting.done;
      }
      painting.drop();
    }
    preparePicture(width, height);
    const same = changes && depth === pictureDepth && pictureSerial !== null;
    const serial = changes ? changes.serial : null;
    const steps = picture.updateSteps(depth, width, height, same ? changes.since(pictureSerial) : null, paintPicture);
    if (steps.next().done) {
      pictureDepth = depth;
      pictureSerial = serial;
      showPicture(width, height);
      return undefined;
    }
    // Until the paint ends the picture shows no field.
    pictureDepth = null;
    pictureSerial = null;
    const run = { depth, width, height, changes, isCurrent, onProgress, dropped: false };
    run.drop = () => {
      run.dropped = true;
    };
    painting = run;
    run.done = (async () => {
      try {
        await runSteps(steps, { isCurrent: () => !run.dropped && run.isCurrent(), onProgress: (fraction) => run.onProgress?.(fraction) });
      } catch (error) {
        // Taken over by another field: that paint shows its own picture; nothing failed.
        if (run.dropped) return;
        painting = null;
        picture.invalidate();
        throw error;
      }
      if (run.dropped) return;
      painting = null;
      // The field may have changed while it was painted: its change log says where, unless a later call
      // brought another log, which knows nothing of this paint.
      const sameLog = run.changes === changes;
      pictureDepth = sameLog ? depth : null;
      pictureSerial = sameLog ? serial : null;
      if (!sameLog || (changes && changes.serial !== serial)) {
        await drawContainedDepthMap(depth, width, height, run.changes, { isCurrent: run.isCurrent, onProgress: run.onProgress });
        return;
      }
      if (!run.isCurrent()) throw canceledRunError();
      showPicture(width, height);
    })();
    return run.done;
  }

  /** Draws the picture last drawn whole into the view as it is sized now; reads no depth. */
  function redrawContainedDepthMap() {
    // A whole picture under way is shown when it is done; the kept canvas holds part of it until then.
    if (painting || !pictureCanvas || !pictureCanvas.width || !pictureCanvas.height) return;
    showPicture(pictureCanvas.width, pictureCanvas.height);
  }

  function registerHandlers() {
    const readouts = () => ctx.updateControlReadouts();
    elements.sculptTool.addEventListener('change', readouts);
    elements.sculptHardness.addEventListener('change', readouts);
    elements.sculptRadius.addEventListener('input', readouts);
    elements.sculptStrength.addEventListener('input', readouts);
    elements.zHeightMm.addEventListener('input', applyReliefHeight);
    const report = (name) => (error) => console.error(`${name} failed:`, error);
    elements.baseHeightMm.addEventListener('input', () => applyBaseSetting('baseHeight', elements.baseHeightMm, 0).catch(report('Base Elevation')));
    elements.baseSurfaceRange.addEventListener('input', () => applyBaseSetting('baseSurfaceRange', elements.baseSurfaceRange, 1).catch(report('Surface Detail')));
    elements.blackSpacePercent.addEventListener('input', () => applyBlackSpacePercent(elements.blackSpacePercent.value).catch(report('Expand Canvas Area')));
    elements.blackSpaceNumber.addEventListener('input', () => syncBlackSpaceInputs(elements.blackSpaceNumber.value));
    elements.blackSpaceNumber.addEventListener('change', () => applyBlackSpacePercent(elements.blackSpaceNumber.value).catch(report('Expand Canvas Area')));
    elements.previewShape.addEventListener('change', () => applyPreviewShape(elements.previewShape.value));
    elements.meshMaterialSelect.addEventListener('change', () => applyPreviewMaterial(elements.meshMaterialSelect.value));
    elements.toggleClipping.addEventListener('click', toggleClippingOverlay);
  }

  return {
    syncBlackSpaceInputs,
    applyBlackSpacePercent,
    applyReliefHeight,
    updateReliefUI,
    syncPreviewControlUI,
    applyPreviewShape,
    applyPreviewMaterial,
    drawContainedDepthMap,
    redrawContainedDepthMap,
    preparePictureAhead,
    dropPictureAhead: releaseSpare,
    fitCanvasToDisplay,
    registerHandlers,
  };
}

export function installWorkspaceScaleControls(workspace) {
  const controls = createWorkspaceScaleControls(workspace);
  Object.assign(workspace, {
    syncBlackSpaceInputs: controls.syncBlackSpaceInputs,
    applyBlackSpacePercent: controls.applyBlackSpacePercent,
    updateReliefUI: controls.updateReliefUI,
    syncPreviewControlUI: controls.syncPreviewControlUI,
    applyPreviewShape: controls.applyPreviewShape,
    applyPreviewMaterial: controls.applyPreviewMaterial,
    drawContainedDepthMap: controls.drawContainedDepthMap,
    redrawContainedDepthMap: controls.redrawContainedDepthMap,
    preparePictureAhead: controls.preparePictureAhead,
    dropPictureAhead: controls.dropPictureAhead,
    fitCanvasToDisplay: controls.fitCanvasToDisplay,
  });
  controls.registerHandlers();
}
