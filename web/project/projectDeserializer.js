// Reads "project.json" back into a normalised ProjectModel: what cannot be interpreted is refused
// with an error naming the field; every other value is clamped or defaulted by the writer's rules.
import {
  ID_NUMBER_LIMIT,
  SCULPT_REPLAY_AREA_BUDGET,
  TRAILING_ID_NUMBER,
  canonicalDate,
  isNonBlankString,
  isRecord,
  isStoredOperationType,
  own,
  sculptReplayArea,
  storeBaseReliefNumbers,
  storeStrokes,
  storeTypeFields,
  storedEnabled,
  storedPreserveDepthAsset,
  textValue,
} from './projectValueRules.js';

const nonEmptyError = (field) => new Error(`Project field "${field}" must be a non-empty string.`);

function parseInput(input) {
  if (typeof input === 'string') {
    try {
      return JSON.parse(input);
    } catch (error) {
      throw new Error(`Project JSON is invalid: ${error.message}`);
    }
  }
  if (input !== null && typeof input === 'object') return input;
  throw new Error('Project input must be a JSON string or a parsed project object.');
}

function requiredText(record, field, label = field) {
  const value = own(record, field);
  if (!isNonBlankString(value)) throw nonEmptyError(label);
  return value.trim();
}

function requiredDate(record, field) {
  requiredText(record, field);
  const date = canonicalDate(own(record, field));
  if (date === null) throw new Error(`Project field "${field}" must be a valid ISO date string.`);
  return date;
}

function readOperation(entry, size) {
  if (!isRecord(entry)) throw new Error('Every project operation must be an object.');
  const type = own(entry, 'type');
  if (!isNonBlankString(type)) throw nonEmptyError('operations[].type');
  const trimmedType = type.trim();
  if (!isStoredOperationType(trimmedType)) return null;
  const id = requiredText(entry, 'id', 'operations[].id');
  const record = { id, type: trimmedType, enabled: storedEnabled(entry) };
  if (trimmedType === 'sculpt') {
    record.strokes = storeStrokes(own(entry, 'strokes'), size.width, size.height);
    return record;
  }
  if (trimmedType === 'depthAsset') {
    record.assetId = textValue(own(entry, 'assetId'), id);
    record.assetFile = textValue(own(entry, 'assetFile'), `assets/${record.assetId}.png`);
    const assetSource = textValue(own(entry, 'assetSource'), null);
    if (assetSource !== null) record.assetSource = assetSource;
    record.preserveDepthAsset = storedPreserveDepthAsset(entry);
  }
  return storeTypeFields(record, trimmedType, entry);
}

const isKeptIdNumber = (n) => Number.isInteger(n) && n >= 1 && n < ID_NUMBER_LIMIT;

// An id whose trailing number the counters could not resume above (0, or past the limit) gets the
// next number after the highest kept one, so an id created after the open never repeats one.
function renumberOperationIds(operations) {
  let highest = 0;
  for (const operation of operations) {
    const match = TRAILING_ID_NUMBER.exec(operation.id);
    if (match && isKeptIdNumber(Number(match[1]))) highest = Math.max(highest, Number(match[1]));
  }
  for (const operation of operations) {
    const match = TRAILING_ID_NUMBER.exec(operation.id);
    if (match && !isKeptIdNumber(Number(match[1]))) {
      highest += 1;
      operation.id = `${operation.id.slice(0, match.index)}-${highest}`;
    }
  }
}

// Stroke ids that are no positive whole numbers below the limit are renumbered above the highest
// kept one; a run of equal ids stays one drag, so replay and undo group the samples as before.
function renumberStrokeIds(operations) {
  const sculpts = operations.filter((operation) => operation.type === 'sculpt');
  let highest = 0;
  for (const { strokes } of sculpts) {
    for (const stroke of strokes) if (isKeptIdNumber(stroke.strokeId)) highest = Math.max(highest, stroke.strokeId);
  }
  for (const { strokes } of sculpts) {
    let previous;
    for (let i = 0; i < strokes.length; i += 1) {
      const original = strokes[i].strokeId;
      if (isKeptIdNumber(original)) {
        previous = undefined;
        continue;
      }
      if (previous === undefined || previous.original !== original) {
        highest += 1;
        previous = { original, renumbered: highest };
      }
      strokes[i].strokeId = previous.renumbered;
    }
  }
}

function readBaseRelief(value) {
  const source = own(value, 'baseRelief');
  if (!isRecord(source)) throw new Error('Project field "baseRelief" must be an object.');
  const sourceFile = own(source, 'sourceFile');
  if (!isNonBlankString(sourceFile)) throw nonEmptyError('baseRelief.sourceFile');
  const record = { sourceFile: sourceFile.trim() };
  record.originalFileName = textValue(own(source, 'originalFileName'), record.sourceFile);
  return storeBaseReliefNumbers(record, (key) => own(source, key));
}

/** A new normalised ProjectModel from the JSON text or an already parsed object. */
export function deserializeProjectModel(input) {
  const value = parseInput(input);
  if (!isRecord(value)) throw nonEmptyError('projectVersion');

  const model = {
    projectVersion: requiredText(value, 'projectVersion'),
    projectId: requiredText(value, 'projectId'),
    projectName: requiredText(value, 'projectName'),
    createdAt: requiredDate(value, 'createdAt'),
    modifiedAt: requiredDate(value, 'modifiedAt'),
  };
  const list = own(value, 'operations');
  if (!Array.isArray(list)) throw new Error('Project field "operations" must be an array.');

  // Strokes are held to the stored workspace; an unusable baseRelief fails below, after the operations.
  const sizes = storeBaseReliefNumbers({}, (key) => own(own(value, 'baseRelief'), key));
  const size = { width: sizes.workspaceWidth, height: sizes.workspaceHeight };
  const operations = [];
  for (const entry of list) {
    const record = readOperation(entry, size);
    if (record) operations.push(record);
  }
  model.baseRelief = readBaseRelief(value);
  model.operations = operations;

  renumberOperationIds(operations);
  renumberStrokeIds(operations);
  if (sculptReplayArea(operations) > SCULPT_REPLAY_AREA_BUDGET) {
    throw new Error('Project sculpt strokes would take too long to replay.');
  }

  const appVersion = textValue(own(value, 'appVersion'), null);
  if (appVersion !== null) model.appVersion = appVersion;
  return model;
}
