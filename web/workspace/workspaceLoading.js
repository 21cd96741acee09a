// Loading depth maps and the empty project. Every load goes through loadDepthMap.
import { depthMapReadError, depthMapSizeProblem, isUnitField, loadDepthMapFromFile, markUnitField, paddedDepthMapSize } from '../core/depthMap.js';
import { readNumber } from './workspaceElements.js';

export const BLANK_RELIEF_SIZE = 1024;
export const BLANK_RELIEF_FILE_NAME = 'blank-relief.png';
const BLANK_RELIEF_FILL = 'rgb(128,128,128)';
const FALLBACK_SUFFIX = ' Background Cleanup fallback used.';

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

/**
 * ctx: the driver context (workspaceDriver.js). Reads state, elements and vars, and calls setStatus,
 * rebuildBaseDepth, renderAll, runBackgroundCleanupForDepth, syncBlackSpaceInputs, syncTextHeightLimit,
 * clearProjectDirty and confirmDiscardDirtyChanges through it at call time.
 */
export function createWorkspaceLoading(ctx) {
  // Each load takes a ticket; a decode that finishes after a newer load began is dropped.
  let latestLoadTicket = 0;

  /**
   * Resolves true when this load became the workspace's map, false when a newer load superseded it.
   * Throws (with `depthMapUnreadable`) when the file cannot be read or is too large; the workspace is then untouched.
   */
  async function loadDepthMap(file, options = {}) {
    if (!file) return false;
    const { state, elements, vars } = ctx;
    const ticket = ++latestLoadTicket;
    ctx.setStatus('Loading depth map...');

    let map;
    try {
      map = await loadDepthMapFromFile(file);
    } catch (error) {
      if (ticket !== latestLoadTicket) {
        console.warn('Superseded depth map load failed:', error);
        return false;
      }
      throw unreadable(error);
    }
    if (ticket !== latestLoadTicket) return false;

    const { depth, width, height } = map;
    const baseHeight = readNumber(elements.baseHeightMm, 0);
    const baseSurfaceRange = readNumber(elements.baseSurfaceRange, 1);
    const zHeightMm = readNumber(elements.zHeightMm, state.zHeightMm);
    const baseMarginPercent = Math.min(50, Math.max(0, readNumber(elements.blackSpacePercent, 0)));
    // A map under the limit can pass it once the margin is added: refuse it before anything is replaced
    // (and before the cleanup is paid for).
    const padded = paddedDepthMapSize(width, height, baseMarginPercent);
    const problem = depthMapSizeProblem(padded.width, padded.height);
    if (problem !== null) throw unreadable(depthMapReadError(`with the ${baseMarginPercent} % margin, ${problem}`));

    let cleanedDepth = depth;
    let cleanupMetadata = null;
    let suffix = '';
    if (file.__blankRelief !== true) {
      // The map being replaced gives its cleaned field to the new one, unless that field is also its raw
      // map (a fallback, a blank map, a map the cleanup left as it was), which a project save may still
      // be reading. A map the cleanup leaves as it was is kept as one field for both.
      const previous = state.cleanedOriginalBaseDepth;
      const into = previous && previous !== state.rawOriginalBaseDepth && previous.length === depth.length ? previous : null;
      const result = ctx.runBackgroundCleanupForDepth({ depth, width, height, into, shareUnchanged: true });
      cleanedDepth = result.cleanedDepth;
      cleanupMetadata = result.metadata;
      if (result.usedFallback === true) suffix = FALLBACK_SUFFIX;
      // The cleanup keeps or zeroes each value, so a map of values from +0 to 1 stays one.
      if (isUnitField(depth)) markUnitField(cleanedDepth);
    }

    state.originalFileName = file.name ?? '';
    state.originalBaseWidth = width;
    state.originalBaseHeight = height;
    state.projectMetadata = null;
    state.projectFileName = '';
    state.rawOriginalBaseDepth = depth;
    state.cleanedOriginalBaseDepth = cleanedDepth;
    state.backgroundCleanupMetadata = cleanupMetadata;
    state.baseHeight = baseHeight;
    state.baseSurfaceRange = baseSurfaceRange;
    state.zHeightMm = zHeightMm;
    state.baseMarginPercent = baseMarginPercent;

    ctx.syncBlackSpaceInputs(baseMarginPercent);
    ctx.rebuildBaseDepth();

    state.operations = [];
    state.cachedDepth = null;
    state.depthDirty = true;
    state.depthRevision += 1;
    state.activeTextOperationId = null;
    state.activeAssetOperationId = null;
    state.selectedOperationKey = null;
    vars.activeSculptStrokeId = null;
    // A drag on the old map ends here; its release must not report on the new one.
    vars.sculptController?.cancelStroke();
    vars.textDragging = false;
    state.interactionMode = 'navigate';

    ctx.syncTextHeightLimit();

    if (options?.skipRender === true) return true;
    try {
      await ctx.renderAll();
    } catch (error) {
      // The map is in, drawn in the 2D view and its controls enabled; only the 3D preview failed, and it
      // shows its own message. So the load is still a load.
      console.error('Depth map render failed:', error);
    }
    if (ticket === latestLoadTicket) ctx.setStatus(`Loaded ${file.name} (${width} × ${height}).${suffix}`);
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
    loadDepthMap,
    createBlankReliefFile,
    startNewBlankProject,
    requestNewBlankProject,
    requestDepthMapLoad,
    handleDepthInputChange,
  };
}
