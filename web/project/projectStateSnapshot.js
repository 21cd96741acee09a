// The saved form of a workspace: createProjectModelFromState reads the state (and changes nothing)
// into a ProjectModel whose every value is held to the rules the reader applies.
import {
  BASE_DEPTH_ENTRY,
  DEFAULT_PROJECT_VERSION,
  ID_FALLBACKS,
  canonicalDate,
  isRecord,
  isStoredOperationType,
  own,
  safeAssetEntryName,
  storeBaseReliefNumbers,
  storeStrokes,
  storeTypeFields,
  storedEnabled,
  storedPreserveDepthAsset,
  textValue,
} from './projectValueRules.js';

export { DEFAULT_PROJECT_VERSION };

/** "zqr_", the time in base 36, "_", up to eight base-36 random digits. */
export function createProjectId(now = Date.now(), random = Math.random()) {
  return `zqr_${now.toString(36)}_${random.toString(36).slice(2, 10)}`;
}

/** The file name without its last extension (a dot and one or more characters other than / and .). */
export function stripLastExtension(name) {
  return name.replace(/\.[^/.]+$/, '');
}

function operationIdText(operation, type, position) {
  const id = own(operation, 'id');
  if (typeof id === 'number' && Number.isFinite(id)) return String(id);
  return textValue(id, null) ?? ID_FALLBACKS[type](position);
}

// Entry names are derived, never copied from the record, and two assets whose ids reduce to the same
// safe name get distinct ones: records of one id share the image, so they may share the entry.
function createAssetEntryNamer() {
  const idByName = new Map();
  return (assetId, id) => {
    const base = safeAssetEntryName(assetId);
    let name = base;
    for (let n = 2; idByName.has(name) && idByName.get(name) !== id; n += 1) name = base.replace(/\.png$/, `-${n}.png`);
    idByName.set(name, id);
    return name;
  };
}

function storeOperation(operation, type, position, context) {
  const id = operationIdText(operation, type, position);
  const record = { id, type, enabled: storedEnabled(operation) };
  if (type === 'sculpt') {
    record.strokes = storeStrokes(own(operation, 'strokes'));
    return record;
  }
  if (type === 'depthAsset') {
    record.assetId = textValue(own(operation, 'assetId'), id);
    record.assetFile = context.nameAssetEntry(record.assetId, id);
    record.preserveDepthAsset = storedPreserveDepthAsset(operation);
  }
  return storeTypeFields(record, type, operation);
}

function resolveDate(option, fallback) {
  return canonicalDate(option) ?? fallback;
}

/** A new ProjectModel of `state`; `options` may fix the identity and the dates (Save keeps them). */
export function createProjectModelFromState(state, options = {}) {
  if (!isRecord(state)) throw new Error('State snapshot requires a workspace state object.');
  const opts = isRecord(options) ? options : {};
  const now = new Date().toISOString();

  const originalFileName = textValue(state.originalFileName, BASE_DEPTH_ENTRY);
  const baseRelief = storeBaseReliefNumbers({ sourceFile: BASE_DEPTH_ENTRY, originalFileName }, (key) => {
    const stateKey = { originalWidth: 'originalBaseWidth', originalHeight: 'originalBaseHeight', workspaceWidth: 'width', workspaceHeight: 'height' }[key];
    return state[stateKey ?? key];
  });

  const context = { nameAssetEntry: createAssetEntryNamer() };
  const operations = [];
  const list = Array.isArray(state.operations) ? state.operations : [];
  list.forEach((operation, index) => {
    if (!isRecord(operation)) return;
    const type = operation.type;
    if (typeof type !== 'string' || !isStoredOperationType(type)) return;
    operations.push(storeOperation(operation, type, index + 1, context));
  });

  const mapName = typeof state.originalFileName === 'string' ? stripLastExtension(state.originalFileName.trim()).trim() : '';
  const model = {
    projectVersion: textValue(opts.projectVersion, DEFAULT_PROJECT_VERSION),
    projectId: textValue(opts.projectId, null) ?? createProjectId(),
    projectName: textValue(opts.projectName, null) ?? (mapName || 'Untitled Project'),
  };
  const appVersion = textValue(opts.appVersion, null);
  if (appVersion !== null) model.appVersion = appVersion;
  model.createdAt = resolveDate(opts.createdAt, now);
  model.modifiedAt = resolveDate(opts.modifiedAt, now);
  model.baseRelief = baseRelief;
  model.operations = operations;
  return model;
}
