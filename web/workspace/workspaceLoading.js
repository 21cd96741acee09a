// Loading depth maps and the empty project. Every load goes through loadDepthMap.
import { depthMapReadError, depthMapSizeProblem, isUnitField, loadDepthMapFromFile, markUnitField, paddedDepthMapSize } from '../core/depthMap.js';
import { readyFieldsAhead } from '../core/incrementalStack.js';
import { isCanceledRun, nextTurn, runSteps } from '../core/slicedRun.js';
import { placeDepthAssetsAheadSteps } from '../operations/depthAssetOperation.js';
import { drawTextsAhead, takeTextsDrawnAhead } from '../operations/textDrawingAhead.js';
import { readNumber } from './workspaceElements.js';

export const BLANK_RELIEF_SIZE = 1024;
export const BLANK_RELIEF_FILE_NAME = 'blank-relief.png';
const BLANK_RELIEF_FILL = 'rgb(128,128,128)';
const FALLBACK_SUFFIX = ' Background Cleanup fallback used.';
// A new workspace is prepared in turns of a frame's length: nothing waits on it to draw, and each turn's
// return to the event loop costs the preparation time.
const PREPARE_SLICE_MS = 16;

/** Marks a failure to read or accept the image itself, as opposed to one after the map was taken. */
function unreadable(error) {
  const wrapped = new Error(`Depth map could not be read: ${error?.message ?? error}`, { cause: error });
  wrapped.depthMapUnreadable = true;
  wrapped.reason = typeof error?.reason === 'string' ? error.reason : '';
  return wrapped;
}

export function isUnreadableDepthMapError(error) {
  return Boolean(error?.depthMapUnreadable);
}

/** The status sentence for a refused map: the fixed text, with the reason when one is known. */
export function unreadableDepthMapStatus(error) {
  const reason = isUnreadableDepthMapError(error) ? error.reason : '';
  return reason ? `Could not read that depth map: ${reason}.` : 'Could not read that depth map.';
}

/** "Loading depth map... 40 %": a status text that ends in "..." with how far its work has got. */
export function progressStatus(label, fraction) {
  return `${label} ${Math.floor(Math.min(1, Math.max(0, fraction)) * 100)} %`;
}

/**
 * ctx: the driver context (workspaceDriver.js). Reads state, elements and vars, and calls setStatus,
 * preparationFieldCount, prepareWorkspaceSteps, installWorkspace, renderAll, runBackgroundCleanupForDepthAsync,
 * syncBlackSpaceInputs, syncTextHeightLimit, updateControlReadouts, clearProjectDirty and
 * confirmDiscardDirtyChanges through it at call time.
 */
export function createWorkspaceLoading(ctx) {
  // Every load and project open takes a ticket; only the latest may install its workspace, and the
  // others stop at their next step.
  let latestTicket = 0;
  let installedTicket = 0;

  /**
   * Starts a change of the whole workspace; gives isCurrent(), true until a newer one starts. The live
   * map's diagnostics stop meanwhile: a new map's install throws them away, and they take the page's
   * idle turns and the memory the reading workers use.
   */
  function beginWorkspaceChange() {
    const ticket = ++latestTicket;
    ctx.cancelScheduledReliefDiagnostics?.();
    return () => ticket === latestTicket;
  }

  /**
   * Ends a change (isCurrent as beginWorkspaceChange gave it): where the latest change left the
   * workspace as it was, its diagnostics go on.
   */
  function endWorkspaceChange(isCurrent) {
    if (isCurrent() && installedTicket !== latestTicket) ctx.scheduleReliefDiagnostics?.();
  }

  /**
   * Status progress over stages of one piece of work: stage(label, from, to) gives an onProgress for a
   * stage covering [from, to] of the whole, which writes the label with the percentage while the work
   * is current. The percentage never goes back, and the line is written only when its text changes:
   * each write costs the page a layout, and a long replay reports at every turn.
   */
  function createProgress(isCurrent) {
    let reached = 0;
    let written = '';
    return {
      stage: (label, from, to) => (fraction) => {
        if (!isCurrent()) return;
        reached = Math.max(reached, from + (to - from) * Math.min(1, Math.max(0, fraction)));
        const text = progressStatus(label, reached);
        if (text === written) return;
        written = text;
        ctx.setStatus(text);
      },
    };
  }

  /** The physical settings as their controls hold them. */
  function readScaleSettings() {
    const { state, elements } = ctx;
    return {
      zHeightMm: readNumber(elements.zHeightMm, state.zHeightMm),
      baseHeight: readNumber(elements.baseHeightMm, 0),
      baseSurfaceRange: readNumber(elements.baseSurfaceRange, 1),
      baseMarginPercent: Math.min(50, Math.max(0, readNumber(elements.blackSpacePercent, 0))),
    };
  }

  /** Shows the settings of the installed workspace in their controls. */
  function writeScaleSettings(settings) {
    const { elements } = ctx;
    elements.zHeightMm.value = String(settings.zHeightMm);
    elements.baseHeightMm.value = String(settings.baseHeight);
    elements.baseSurfaceRange.value = String(settings.baseSurfaceRange);
    ctx.syncBlackSpaceInputs(settings.baseMarginPercent);
    ctx.syncTextHeightLimit();
    ctx.updateControlReadouts?.();
  }

  /**
   * Starts reading `file` before what it is for is known, as an open does with its base map while the
   * rest of the project is read; prepareMapWorkspace takes the read as its `reading` option.
   */
  function readMapAhead(file, { isCurrent }) {
    let declared = null;
    let taker = null;
    // The output of the cleaning the worker does as it reads the map, made meanwhile: its size is the
    // map's, whatever margin the taker gives it.
    let cleanupField = null;
    let fieldsMade = Promise.resolve();
    const map = loadDepthMapFromFile(file, {
      isCurrent,
      onProgress: (p) => taker?.onProgress(p),
      onDeclaredSize: (width, height) => {
        declared = { width, height };
        const fields = readyFieldsAhead(width * height, 1, { isCurrent });
        cleanupField = fields.next();
        // That one, or none where no worker makes it: nothing more is made.
        cleanupField.then(() => fields.take());
        fieldsMade = fields.done;
        taker?.onDeclaredSize(width, height);
      },
      cleanupField: () => cleanupField,
    });
    // Its failure is reported by whoever takes it; one nobody takes was given up.
    map.catch(() => {});
    return {
      take(onProgress, onDeclaredSize) {
        taker = { onProgress, onDeclaredSize };
        if (declared) onDeclaredSize(declared.width, declared.height);
        return map;
      },
      /** Resolves once the cleaning's field is made: until then, a request for more fields would end it. */
      fieldsMade: () => fieldsMade,
    };
  }

  async function cleanBackground(input) {
    if (typeof ctx.runBackgroundCleanupForDepthAsync === 'function') return ctx.runBackgroundCleanupForDepthAsync(input);
    return ctx.runBackgroundCleanupForDepth(input);
  }

  /**
   * Reads `file` and prepares its workspace beside the live one: the map, its background cleanup, the
   * base with its margin and the composite of `operations`, nothing of the live workspace being
   * touched. Gives what installMapWorkspace installs, or null once `isCurrent()` is false. Throws (with
   * `depthMapUnreadable`) when the file cannot be read or is too large.
   *
   * options: isCurrent, operations (the list to compose, empty for a load), settings (the physical
   * settings; the controls' when absent), skipCleanup(map) (true leaves the map as it was read),
   * progress: { read, prepare } onProgress callbacks for reading and cleaning, and for the rest;
   * reading: the read of `file` begun by readMapAhead, taken in place of a new one.
   */
  async function prepareMapWorkspace(file, options) {
    // What the map's size lets the page make while the pixels are read, each first write of fresh
    // memory being costly: the fields the composition takes, and the picture's canvas; and the
    // placements of the depth assets, which do not depend on the map.
    let fieldsAhead = null;
    let placing = null;
    // And where the field is the map's size, the output of the background cleanup, which a worker does
    // as it reads the map.
    let cleanupField = null;
    let fieldsTaken = false;
    const onDeclaredSize = (width, height) => {
      const scale = options.settings ?? readScaleSettings();
      const size = paddedDepthMapSize(width, height, scale.baseMarginPercent);
      if (depthMapSizeProblem(size.width, size.height) !== null) return;
      const operations = options.operations ?? [];
      const cleanupAhead = !options.reading && file.__blankRelief !== true && size.width === width && size.height === height;
      const count = ctx.preparationFieldCount(width, height, scale, operations) + (cleanupAhead ? 1 : 0);
      const readyFields = () => {
        if (fieldsTaken) return;
        fieldsAhead = readyFieldsAhead(size.width * size.height, count, { isCurrent: options.isCurrent });
        if (cleanupAhead) cleanupField = fieldsAhead.next();
      };
      if (options.reading) options.reading.fieldsMade().then(readyFields);
      else readyFields();
      ctx.preparePictureAhead?.(size.width, size.height, { isCurrent: options.isCurrent });
      if (operations.some((operation) => operation?.type === 'depthAsset')) {
        // In turns of their own, not this one's, which readies the picture's canvas. One not made ahead
        // is made by the composition.
        const steps = placeDepthAssetsAheadSteps(operations, size.width, size.height);
        placing = nextTurn().then(() => runSteps(steps, { isCurrent: options.isCurrent })).catch(() => {});
      }
    };
    let prepared = null;
    try {
      prepared = await prepareMap(file, {
        ...options,
        onDeclaredSize,
        cleanupField: () => cleanupField,
        takeFieldsAhead: () => {
          fieldsTaken = true;
          return fieldsAhead?.take() ?? [];
        },
        placementsAhead: () => placing,
      });
      return prepared;
    } finally {
      fieldsTaken = true;
      fieldsAhead?.take();
      // A canvas readied for a map that did not come in goes; a newer load keeps its own.
      if (prepared === null && options.isCurrent()) ctx.dropPictureAhead?.();
    }
  }

  async function prepareMap(file, {
    isCurrent, operations = [], settings = null, skipCleanup = () => false, progress = {}, onDeclaredSize, cleanupField, takeFieldsAhead, placementsAhead,
    reading = null,
  }) {
    progress.read?.(0);
    const onProgress = (p) => progress.read?.(p * 0.6);
    let map;
    try {
      map = await (reading ? reading.take(onProgress, onDeclaredSize) : loadDepthMapFromFile(file, { onProgress, isCurrent, onDeclaredSize, cleanupField }));
    } catch (error) {
      if (!isCurrent()) {
        if (!isCanceledRun(error)) console.warn('Superseded depth map load failed:', error);
        return null;
      }
      throw unreadable(error);
    }
    if (!isCurrent()) return null;

    const { depth, width, height } = map;
    const scale = settings ?? readScaleSettings();
    // A map under the limit can pass it once the margin is added: refuse it before anything is replaced
    // (and before the cleanup is paid for).
    const padded = paddedDepthMapSize(width, height, scale.baseMarginPercent);
    const problem = depthMapSizeProblem(padded.width, padded.height);
    if (problem !== null) throw unreadable(depthMapReadError(`with the ${scale.baseMarginPercent} % margin, ${problem}`));
    // The texts are drawn off the page's thread while the map is cleaned.
    const textsDrawn = drawTextsAhead(operations, padded.width, padded.height, { isCurrent });

    let cleanedDepth = depth;
    let cleanupMetadata = null;
    let suffix = '';
    if (file.__blankRelief !== true && !skipCleanup(map)) {
      let result;
      try {
        result = await cleanBackground({
          depth, width, height, shareUnchanged: true, onProgress: (p) => progress.read?.(0.6 + p * 0.4), isCurrent,
        });
      } catch (error) {
        if (isCanceledRun(error)) return null;
        throw error;
      }
      if (!isCurrent()) return null;
      cleanedDepth = result.cleanedDepth;
      cleanupMetadata = result.metadata;
      if (result.usedFallback === true) suffix = FALLBACK_SUFFIX;
      // The cleanup keeps or zeroes each value, so a map of values from +0 to 1 stays one.
      if (isUnitField(depth)) markUnitField(cleanedDepth);
    }
    // A cleanup done where the map was read reports no progress of its own here.
    progress.read?.(1);

    const side = {
      originalFileName: file.name ?? '',
      originalBaseWidth: width,
      originalBaseHeight: height,
      rawOriginalBaseDepth: depth,
      cleanedOriginalBaseDepth: cleanedDepth,
      backgroundCleanupMetadata: cleanupMetadata,
      ...scale,
      operations,
      reliefCleanupMetadata: null,
    };
    await textsDrawn;
    await placementsAhead();
    // The preparation's first turn is a turn of its own, not the end of the one that took the map.
    await nextTurn();
    if (!isCurrent()) return null;
    takeTextsDrawnAhead(operations, padded.width, padded.height);
    let prepared;
    try {
      prepared = await runSteps(ctx.prepareWorkspaceSteps(side, { fields: takeFieldsAhead() }), { isCurrent, onProgress: progress.prepare, sliceMs: PREPARE_SLICE_MS });
    } catch (error) {
      if (isCanceledRun(error)) return null;
      throw error;
    }
    // The install is a turn of its own, not the end of the preparation's last one.
    await nextTurn();
    return isCurrent() ? { prepared, side, suffix } : null;
  }

  /** Replaces the live workspace with a prepared one, in one step. */
  function installMapWorkspace({ prepared, side }) {
    const { state, vars } = ctx;
    installedTicket = latestTicket;
    state.originalFileName = side.originalFileName;
    state.originalBaseWidth = side.originalBaseWidth;
    state.originalBaseHeight = side.originalBaseHeight;
    state.projectMetadata = null;
    state.projectFileName = '';
    state.rawOriginalBaseDepth = side.rawOriginalBaseDepth;
    state.cleanedOriginalBaseDepth = side.cleanedOriginalBaseDepth;
    state.backgroundCleanupMetadata = side.backgroundCleanupMetadata;
    state.zHeightMm = side.zHeightMm;
    ctx.installWorkspace(prepared);
    state.operations = side.operations;
    state.depthRevision += 1;
    state.activeTextOperationId = null;
    state.activeAssetOperationId = null;
    state.selectedOperationKey = null;
    vars.activeSculptStrokeId = null;
    // A drag on the old map ends here; its release must not report on the new one.
    vars.sculptController?.cancelStroke();
    vars.textDragging = false;
    state.interactionMode = 'navigate';
    writeScaleSettings(side);
  }

  /**
   * Resolves true when this load became the workspace's map, false when a newer load or open
   * superseded it. Throws (with `depthMapUnreadable`) when the file cannot be read or is too large;
   * the workspace is then untouched. Until it installs the new map, the workspace stays as it was.
   */
  async function loadDepthMap(file, options = {}) {
    if (!file) return false;
    const isCurrent = beginWorkspaceChange();
    try {
      return await changeToMap(file, isCurrent, options);
    } finally {
      endWorkspaceChange(isCurrent);
    }
  }

  async function changeToMap(file, isCurrent, options) {
    const label = 'Loading depth map...';
    ctx.setStatus(label);
    const progress = createProgress(isCurrent);
    const loaded = await prepareMapWorkspace(file, {
      isCurrent,
      progress: { read: progress.stage(label, 0, 0.6), prepare: progress.stage(label, 0.6, 0.75) },
    });
    if (!loaded) return false;
    installMapWorkspace(loaded);

    if (options?.skipRender === true) return true;
    // The render starts a turn after the install, whose own work is a task's worth on a fresh page.
    await nextTurn();
    try {
      await ctx.renderAll({ onProgress: progress.stage(label, 0.75, 1) });
    } catch (error) {
      // The map is in, drawn in the 2D view and its controls enabled; only the 3D preview failed, and it
      // shows its own message. So the load is still a load.
      console.error('Depth map render failed:', error);
    }
    const { originalBaseWidth: width, originalBaseHeight: height } = ctx.state;
    if (isCurrent()) ctx.setStatus(`Loaded ${file.name} (${width} × ${height}).${loaded.suffix}`);
    return true;
  }

  async function createBlankReliefFile() {
    const canvas = document.createElement('canvas');
    canvas.width = BLANK_RELIEF_SIZE;
    canvas.height = BLANK_RELIEF_SIZE;
    const context = canvas.getContext('2d');
    if (!context) throw new Error('Blank relief PNG generation failed.');
    context.fillStyle = BLANK_RELIEF_FILL;
    context.fillRect(0, 0, BLANK_RELIEF_SIZE, BLANK_RELIEF_SIZE);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    if (!blob) throw new Error('Blank relief PNG generation failed.');
    const file = new File([blob], BLANK_RELIEF_FILE_NAME, { type: 'image/png' });
    file.__blankRelief = true;
    return file;
  }

  async function startNewBlankProject() {
    const file = await createBlankReliefFile();
    if (await loadDepthMap(file)) ctx.clearProjectDirty();
  }

  async function requestNewBlankProject() {
    if (!(await ctx.confirmDiscardDirtyChanges())) {
      ctx.setStatus('New Project canceled.');
      return;
    }
    try {
      await startNewBlankProject();
    } catch (error) {
      console.error('Blank relief creation failed:', error);
      ctx.setStatus('Blank relief creation failed.');
    }
  }

  // A web view opens a file chooser only while the click that asked for it is fresh, and an answer from the
  // shell's dialog arrives too late for that: so the chooser opens first and the question follows the pick.
  async function requestDepthMapLoad() {
    ctx.elements.depthInput.click();
  }

  /**
   * The chooser's change event: the unsaved-changes question, then the first file is loaded; the chooser
   * is cleared either way, so the same file can be picked again.
   */
  async function handleDepthInputChange() {
    const input = ctx.elements.depthInput;
    const file = input.files?.[0];
    if (!file) return;
    // Cleared at once: the File object stays valid, and picking the same file again fires a change.
    input.value = '';
    if (!(await ctx.confirmDiscardDirtyChanges())) {
      ctx.setStatus('Open canceled.');
      return;
    }
    try {
      if (await loadDepthMap(file)) ctx.clearProjectDirty();
    } catch (error) {
      console.error('Depth map load failed:', error.cause ?? error);
      ctx.setStatus(unreadableDepthMapStatus(error));
    }
  }

  return {
    beginWorkspaceChange,
    endWorkspaceChange,
    createProgress,
    prepareMapWorkspace,
    readMapAhead,
    installMapWorkspace,
    loadDepthMap,
    createBlankReliefFile,
    startNewBlankProject,
    requestNewBlankProject,
    requestDepthMapLoad,
    handleDepthInputChange,
  };
}
