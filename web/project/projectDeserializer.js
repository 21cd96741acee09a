// Reads "project.json" back into a normalised ProjectModel: what cannot be interpreted is refused
// with an error naming the field; every other value is clamped or defaulted by the writer's rules.
import {
  ID_NUMBER_LIMIT,
  TRAILING_ID_NUMBER,
  canonicalDate,
  isNonBlankString,
  isRecord,
  isStoredOperationType,
  own,
  storeBaseReliefNumbers,
  storeStrokes,
  storeTypeFields,
  storedEnabled,
  storedPreserveDepthAsset,
  textValue,
} from './projectValueRules.js';

/** How deep "project.json" may nest; the program's own nests five deep. */
export const MAX_PROJECT_JSON_DEPTH = 64;

const nonEmptyError = (field) => new Error(`Project field "${field}" must be a non-empty string.`);

// Brackets inside strings do not count; an unbalanced text is left for the parser to name.
function nestsDeeperThan(text, limit) {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i += 1;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      depth += 1;
      if (depth > limit) return true;
    } else if (c === 0x5d || c === 0x7d) depth -= 1;
  }
  return false;
}

function parseInput(input) {
  if (typeof input === 'string') {
    // Parsing deep nesting costs memory and time out of all proportion to the text, so it is refused first.
    if (nestsDeeperThan(input, MAX_PROJECT_JSON_DEPTH)) {
      throw new Error(`Project JSON is invalid: it nests deeper than ${MAX_PROJECT_JSON_DEPTH} levels.`);
    }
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

function readOperation(entry) {
  if (!isRecord(entry)) throw new Error('Every project operation must be an object.');
  const type = own(entry, 'type');
  if (!isNonBlankString(type)) throw nonEmptyError('operations[].type');
  const trimmedType = type.trim();
  if (!isStoredOperationType(trimmedType)) return null;
  const id = requiredText(entry, 'id', 'operations[].id');
  const record = { id, type: trimmedType, enabled: storedEnabled(entry) };
  if (trimmedType === 'sculpt') {
    record.strokes = storeStrokes(own(entry, 'strokes'));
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

const isKeptIdNumber = (n) => n <= ID_NUMBER_LIMIT;

// Ids stay as the file gives them except where the program would break: an id that repeats an earlier
// one (the stack, the selection and the save tell operations apart by id), and one ending in a number
// past ID_NUMBER_LIMIT (the counter resuming above it would hand out ids that repeat). Those end in the
// next number above every kept one instead.
function renumberOperationIds(operations) {
  let highest = 0;
  for (const operation of operations) {
    const match = TRAILING_ID_NUMBER.exec(operation.id);
    if (match && isKeptIdNumber(Number(match[1]))) highest = Math.max(highest, Number(match[1]));
  }
  const seen = new Set();
  for (const operation of operations) {
    const match = TRAILING_ID_NUMBER.exec(operation.id);
    if (seen.has(operation.id) || (match && !isKeptIdNumber(Number(match[1])))) {
      highest += 1;
      operation.id = `${match ? operation.id.slice(0, match.index) : operation.id}-${highest}`;
    }
    seen.add(operation.id);
  }
}

// A stroke id past ID_NUMBER_LIMIT would make the next drag's id equal it: that drag would continue the
// file's last one and undo would take both. Such ids are renumbered above the highest kept one, a run of
// equal ids staying one drag. Other repeats break nothing: replay and undo look only at adjacent samples.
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

function readBaseRelief(value, baseMapSize) {
  const source = own(value, 'baseRelief');
  if (!isRecord(source)) throw new Error('Project field "baseRelief" must be an object.');
  const sourceFile = own(source, 'sourceFile');
  if (!isNonBlankString(sourceFile)) throw nonEmptyError('baseRelief.sourceFile');
  const record = { sourceFile: sourceFile.trim() };
  record.originalFileName = textValue(own(source, 'originalFileName'), record.sourceFile);
  return storeBaseReliefNumbers(record, (key) => own(source, key), baseMapSize);
}

/**
 * A new normalised ProjectModel from the JSON text or an already parsed object. `baseMapSize`
 * ({ width, height } of the container's base map) stands in for a missing workspace size.
 */
export function deserializeProjectModel(input, { baseMapSize = null } = {}) {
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

  const operations = [];
  for (const entry of list) {
    const record = readOperation(entry);
    if (record) operations.push(record);
  }
  model.baseRelief = readBaseRelief(value, baseMapSize);
  model.operations = operations;

  renumberOperationIds(operations);
  renumberStrokeIds(operations);

  const appVersion = textValue(own(value, 'appVersion'), null);
  if (appVersion !== null) model.appVersion = appVersion;
  return model;
}
