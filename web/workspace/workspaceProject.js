// Project files on the driver's side: the unsaved-changes flag and its question, Save and Save As,
// Open with its restore, and the counters that resume after an open. The model, the JSON form, the
// container and the image codec are the pure modules of ../project/.
import { encodePng8Grayscale, saveBlobWithHostOrDownload } from '../core/exportPng8.js';
import { encodeDepthAssetResource, restoreDepthAssetOperations } from '../project/projectAssetCodec.js';
import { createProjectNaming } from '../project/projectNaming.js';
import { computeWorkspaceCounters, restoreWorkspaceStateFromProjectModel } from '../project/projectRestore.js';
import { createProjectModelFromState } from '../project/projectStateSnapshot.js';
import { isNonBlankString } from '../project/projectValueRules.js';
import { createProjectZipBlob } from '../project/projectZipWriter.js';
import { readProjectZip } from '../project/projectZipReader.js';
import { BLANK_RELIEF_FILE_NAME } from './workspaceLoading.js';

export const UNSAVED_CHANGES_QUESTION = 'You have unsaved changes. Continue?';
const PROJECT_SAVE_FILTERS = Object.freeze([{ name: 'Quillmere Project', extensions: ['zqr'] }]);
const SCALE_CONTROLS = ['zHeightMm', 'baseHeightMm', 'baseSurfaceRange', 'blackSpacePercent', 'blackSpaceNumber'];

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
    const base = await encodeBaseDepthProjectResource({ onProgress });
    const assets = await createProjectAssetResources(projectModel);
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

  function writeScaleControls(restored) {
    elements.zHeightMm.value = String(restored.zHeightMm);
    elements.baseHeightMm.value = String(restored.baseHeight);
    elements.baseSurfaceRange.value = String(restored.baseSurfaceRange);
    ctx.syncBlackSpaceInputs(restored.baseMarginPercent);
    ctx.syncTextHeightLimit();
    ctx.updateControlReadouts();
  }

  function restoreScaleControls(values) {
    SCALE_CONTROLS.forEach((key, i) => { elements[key].value = values[i]; });
    ctx.syncTextHeightLimit();
    ctx.updateControlReadouts();
  }

  /**
   * Opens a chosen project file. Everything that can fail (the container, the model, every asset
   * image, the base map) is read before the workspace changes; a failure is thrown and leaves the
   * workspace, its controls and its unsaved-changes flag as they were.
   */
  async function openProjectFromFile(file) {
    if (!file) return;
    const fileName = typeof file.name === 'string' ? file.name : '';
    ctx.setStatus(`Opening ${fileName}...`);
    const { projectModel, baseDepthResource, assetResourcesByFile } = await readProjectZip(file);
    const restored = restoreWorkspaceStateFromProjectModel(projectModel);
    const operations = restored.operations.some((operation) => operation.type === 'depthAsset')
      ? await restoreDepthAssetOperations(restored.operations, assetResourcesByFile, deps)
      : restored.operations;

    const previousControls = SCALE_CONTROLS.map((key) => elements[key].value);
    writeScaleControls(restored);
    const baseFile = new File([baseDepthResource], restored.originalFileName, { type: 'image/png' });
    let taken;
    try {
      taken = await ctx.loadDepthMap(baseFile, { skipRender: true });
    } catch (error) {
      restoreScaleControls(previousControls);
      throw error;
    }
    // A load begun after this one owns the workspace now, and read the controls as they stand.
    if (!taken) return;

    // The empty project's blank map was never cleaned, and the cleanup would take all of it as background
    // and open it at 0; a uniform map of the user's own was cleaned when it was saved, so only the blank
    // one (known by the name it travels under) skips the cleanup.
    const blank = state.originalFileName === BLANK_RELIEF_FILE_NAME && isUniform(state.rawOriginalBaseDepth);
    if (blank && state.cleanedOriginalBaseDepth !== state.rawOriginalBaseDepth) {
      state.cleanedOriginalBaseDepth = state.rawOriginalBaseDepth;
      state.backgroundCleanupMetadata = null;
      ctx.rebuildBaseDepth();
    }

    state.operations = operations;
    naming.applyProjectMetadataFromModel(projectModel, fileName);
    state.selectedOperationKey = null;
    state.activeTextOperationId = null;
    state.activeAssetOperationId = null;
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
    try {
      await ctx.renderAll();
    } catch (error) {
      // The project is open and drawn in the 2D view; only the 3D preview failed, as the render has shown.
      console.error('Project render failed:', error);
    }
    if (dirtyGeneration === generation) clearProjectDirty();
    ctx.setStatus(`Opened ${fileName}.`);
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
