// Project files on the driver's side: the unsaved-changes flag and its question, Save and Save As,
// Open with its restore, and the counters that resume after an open. The model, the JSON form, the
// container and the image codec are the pure modules of ../project/.
import { depthMapSizeProblem, paddedDepthMapSize } from '../core/depthMap.js';
import { encodePng8Grayscale, saveBlobWithHostOrDownload } from '../core/exportPng8.js';
import { isCanceledRun, nextTurn } from '../core/slicedRun.js';
import { drawTextsAhead } from '../operations/textDrawingAhead.js';
import { encodeDepthAssetResource, restoreDepthAssetOperations } from '../project/projectAssetCodec.js';
import { createProjectNaming } from '../project/projectNaming.js';
import { computeWorkspaceCounters, restoreWorkspaceStateFromProjectModel } from '../project/projectRestore.js';
import { createProjectModelFromState } from '../project/projectStateSnapshot.js';
import { isNonBlankString } from '../project/projectValueRules.js';
import { createProjectZipBlob } from '../project/projectZipWriter.js';
import { readProjectZip } from '../project/projectZipReader.js';
import { BLANK_RELIEF_FILE_NAME } from './workspaceLoading.js';
import { normalizeMarginPercent } from './workspaceScaleControls.js';

export const UNSAVED_CHANGES_QUESTION = 'You have unsaved changes. Continue?';
const PROJECT_SAVE_FILTERS = Object.freeze([{ name: 'Quillmere Project', extensions: ['zqr'] }]);

/** The file name at the end of a chosen path (after the last "\" or "/"). */
export function lastPathSegment(path) {
  return path.split(/[\\/]/).pop();
}

function isUniform(field) {
  const first = field[0];
  for (let i = 1; i < field.length; i += 1) if (field[i] !== first) return false;
  return true;
}

/**
 * ctx: the driver context (workspaceDriver.js); its functions are looked up at call time.
 * deps.loadDepthAssetFromFile reads asset images that are not in the forms the program writes.
 */
export function createWorkspaceProject(ctx, deps = {}) {
  const { state, elements, vars } = ctx;
  const naming = createProjectNaming(state);
  // Counts every change that marks the project dirty, so a save or an open that finishes after an edit
  // made while it was suspended does not clear the flag of that edit.
  let dirtyGeneration = 0;

  function markProjectDirty() {
    state.isDirty = true;
    dirtyGeneration += 1;
  }

  function clearProjectDirty() {
    state.isDirty = false;
  }

  /** true when the caller may go on. Inside the shell window.confirm is its native dialog, and a promise. */
  async function confirmDiscardDirtyChanges() {
    if (state.isDirty !== true) return true;
    try {
      return (await window.confirm(UNSAVED_CHANGES_QUESTION)) === true;
    } catch (error) {
      // No answer is no permission: the changes stay.
      console.error('Unsaved-changes question failed:', error);
      return false;
    }
  }

  function buildProjectSnapshotOptions({ saveAs = false, projectNameOverride } = {}) {
    const metadata = saveAs ? null : state.projectMetadata;
    const options = {
      projectName: isNonBlankString(projectNameOverride)
        ? projectNameOverride.trim()
        : metadata?.projectName ?? naming.deriveCurrentProjectName(),
      modifiedAt: new Date().toISOString(),
    };
    if (metadata) {
      for (const field of ['projectVersion', 'projectId', 'createdAt', 'appVersion']) {
        if (metadata[field] !== undefined) options[field] = metadata[field];
      }
    }
    return options;
  }

  /** `onProgress` hears how far the encode has got (0 to 1). */
  function encodeBaseDepthProjectResource({ onProgress = null } = {}) {
    const { rawOriginalBaseDepth: depth, originalBaseWidth: width, originalBaseHeight: height } = state;
    if (!(depth instanceof Float32Array) || !(width > 0) || !(height > 0)) {
      return Promise.reject(new Error('Project save requires a loaded base depth map.'));
    }
    // A loaded map's raw field is never written in place, so the encoder may read it in turns.
    return encodePng8Grayscale(depth, width, height, { stable: true, onProgress });
  }

  /** Entry name → RGBA PNG for every depth asset of the model, from the live operation of its id. */
  async function createProjectAssetResources(projectModel) {
    const live = new Map();
    for (const operation of state.operations) {
      if (operation?.type === 'depthAsset') live.set(String(operation.id), operation);
    }
    const resources = {};
    for (const record of projectModel.operations) {
      if (record.type !== 'depthAsset') continue;
      const operation = live.get(record.id);
      if (!operation?.imageData) throw new Error(`Project save requires imageData for asset operation "${record.id}".`);
      resources[record.assetFile] = await encodeDepthAssetResource(operation);
    }
    return resources;
  }

  async function createProjectZqrBlob({ saveAs = false, projectNameOverride, onProgress = null } = {}) {
    const projectModel = createProjectModelFromState(state, buildProjectSnapshotOptions({ saveAs, projectNameOverride }));
    // The assets and the JSON text are made on the page while the worker compresses the base map.
    const base = encodeBaseDepthProjectResource({ onProgress });
    const assets = nextTurn().then(() => createProjectAssetResources(projectModel));
    return { projectModel, zipBlob: await createProjectZipBlob(projectModel, base, assets) };
  }

  /** Save (saveAs false) and Save As; failures are thrown to the caller, which reports them. */
  async function saveProjectToDownload({ saveAs = false } = {}) {
    if (!state.baseDepth) {
      ctx.setStatus('Load a depth map before saving a project.');
      return;
    }
    const canceledText = saveAs ? 'Save As canceled.' : 'Save canceled.';
    let projectNameOverride;
    if (saveAs && !ctx.isHostFileSaveAvailable()) {
      const answer = window.prompt('Save project as', naming.deriveCurrentProjectName());
      if (answer === null) {
        ctx.setStatus(canceledText);
        return;
      }
      projectNameOverride = answer;
    }
    const preparing = saveAs ? 'Preparing Save As...' : 'Preparing project save...';
    ctx.setStatus(preparing);
    const generation = dirtyGeneration;
    // The base map's encode is most of the wait.
    const onProgress = (fraction) => ctx.setStatus(`${preparing} ${Math.round(fraction * 100)} %`);
    const { projectModel, zipBlob } = await createProjectZqrBlob({ saveAs, projectNameOverride, onProgress });
    const fileName = !saveAs && state.projectFileName ? state.projectFileName : naming.deriveProjectFileName(projectModel.projectName);
    const result = await saveBlobWithHostOrDownload(zipBlob, fileName, { filters: PROJECT_SAVE_FILTERS });
    if (result.canceled) {
      ctx.setStatus(canceledText);
      return;
    }
    const savedName = (isNonBlankString(result.path) && lastPathSegment(result.path).trim()) || fileName;
    naming.applyProjectMetadataFromModel(projectModel, savedName);
    if (dirtyGeneration === generation) clearProjectDirty();
    ctx.setStatus(`Project saved as ${savedName}.`);
  }

  function reseedWorkspaceCounters(operations) {
    const counters = computeWorkspaceCounters(operations);
    vars.nextTextOperationId = counters.nextTextOperationId;
    vars.nextStrokeId = counters.nextStrokeId;
    vars.activeSculptStrokeId = null;
  }

  /** A value as a control would hold it (its range and step), without touching the control. */
  function throughControl(input, value) {
    const probe = typeof input?.cloneNode === 'function' ? input.cloneNode(false) : null;
    if (!probe) return String(value);
    probe.value = String(value);
    return probe.value;
  }

  /** The restored physical settings, held to their controls' ranges and steps as a load reads them. */
  function restoredScaleSettings(restored) {
    const held = (key, value, fallback) => {
      const text = throughControl(elements[key], value).trim();
      const number = Number(text);
      return text !== '' && Number.isFinite(number) ? number : fallback;
    };
    return {
      zHeightMm: held('zHeightMm', restored.zHeightMm, state.zHeightMm),
      baseHeight: held('baseHeightMm', restored.baseHeight, 0),
      baseSurfaceRange: held('baseSurfaceRange', restored.baseSurfaceRange, 1),
      baseMarginPercent: normalizeMarginPercent(restored.baseMarginPercent),
    };
  }

  // The empty project's blank map was never cleaned, and the cleanup would take all of it as background
  // and open it at 0; a uniform map of the user's own was cleaned when it was saved, so only the blank
  // one (known by the name it travels under) skips the cleanup.
  const isBlankMap = (name) => (map) => name === BLANK_RELIEF_FILE_NAME && isUniform(map.depth);

  /**
   * Opens a chosen project file. The new workspace is prepared beside the live one (the container, the
   * model, every asset image, the base map, its cleanup and base, the composite of the restored list)
   * and replaces it in one step at the end; until then the workspace, its controls and its
   * unsaved-changes flag stay as they were. A failure is thrown and changes nothing; a newer load or
   * open makes this one stop quietly.
   */
  async function openProjectFromFile(file) {
    if (!file) return;
    const isCurrent = ctx.beginWorkspaceChange();
    // The base map's pixels are read while the rest of the project is; an open that ends before it
    // takes that read, failed or stopped, gives the read up.
    let ended = false;
    try {
      await openProject(file, isCurrent, () => !ended && isCurrent());
    } catch (error) {
      // Stopped by a newer load or open, which owns the status line now.
      if (isCanceledRun(error) && !isCurrent()) return;
      throw error;
    } finally {
      ended = true;
      ctx.endWorkspaceChange?.(isCurrent);
    }
  }

  async function openProject(file, isCurrent, readingIsCurrent) {
    const fileName = typeof file.name === 'string' ? file.name : '';
    const opening = `Opening ${fileName}...`;
    ctx.setStatus(opening);
    const progress = ctx.createProgress(isCurrent);
    let reading = null;
    const onBaseDepth = (resource) => {
      reading = ctx.readMapAhead(resource, { isCurrent: readingIsCurrent });
    };
    const { projectModel, baseDepthResource, assetResourcesByFile, baseMapSize } = await readProjectZip(file, { isCurrent, onBaseDepth });
    if (!isCurrent()) return;
    progress.stage(opening, 0, 0.05)(1);
    await nextTurn();
    if (!isCurrent()) return;
    const restored = restoreWorkspaceStateFromProjectModel(projectModel);
    const settings = restoredScaleSettings(restored);
    if (baseMapSize) {
      // The texts are drawn off the page's thread while the assets and the map are read.
      const padded = paddedDepthMapSize(baseMapSize.width, baseMapSize.height, settings.baseMarginPercent);
      if (depthMapSizeProblem(padded.width, padded.height) === null) drawTextsAhead(restored.operations, padded.width, padded.height, { isCurrent });
    }
    const operations = restored.operations.some((operation) => operation.type === 'depthAsset')
      ? await restoreDepthAssetOperations(restored.operations, assetResourcesByFile, { ...deps, isCurrent })
      : restored.operations;
    if (!isCurrent()) return;

    const baseFile = new File([baseDepthResource], restored.originalFileName, { type: 'image/png' });
    const loaded = await ctx.prepareMapWorkspace(baseFile, {
      isCurrent,
      operations,
      settings,
      skipCleanup: isBlankMap(restored.originalFileName),
      reading,
      progress: { read: progress.stage('Loading depth map...', 0.05, 0.3), prepare: progress.stage(opening, 0.3, 0.85) },
    });
    if (!loaded) return;

    ctx.installMapWorkspace(loaded);
    naming.applyProjectMetadataFromModel(projectModel, fileName);
    state.interactionMode = restored.interactionMode;
    state.activePanel = restored.activePanel;
    state.clippingOverlayEnabled = restored.clippingOverlayEnabled;
    reseedWorkspaceCounters(operations);

    ctx.updateActionButtons();
    ctx.updatePanelUI();
    ctx.updateInteractionModeUI();
    ctx.updateReliefUI();
    ctx.updateDiagnostics();
    ctx.markDepthDirty({ projectDirty: false });
    const generation = dirtyGeneration;
    // As for a load, the render starts a turn after the install.
    await nextTurn();
    try {
      await ctx.renderAll({ onProgress: progress.stage(opening, 0.85, 1) });
    } catch (error) {
      // The project is open and drawn in the 2D view; only the 3D preview failed, as the render has shown.
      console.error('Project render failed:', error);
    }
    if (dirtyGeneration === generation) clearProjectDirty();
    if (isCurrent()) ctx.setStatus(`Opened ${fileName}.`);
  }

  return {
    markProjectDirty,
    clearProjectDirty,
    confirmDiscardDirtyChanges,
    sanitizeProjectFileBaseName: naming.sanitizeProjectFileBaseName,
    deriveCurrentProjectName: naming.deriveCurrentProjectName,
    deriveProjectFileName: naming.deriveProjectFileName,
    applyProjectMetadataFromModel: naming.applyProjectMetadataFromModel,
    buildProjectSnapshotOptions,
    encodeBaseDepthProjectResource,
    encodeDepthAssetResource,
    createProjectAssetResources,
    createProjectZqrBlob,
    saveProjectToDownload,
    openProjectFromFile,
    reseedWorkspaceCounters,
  };
}
