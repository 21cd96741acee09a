// The JSON text of a ProjectModel: two-space indentation, keys in the model's order, numbers in
// their shortest round-trip form, characters outside ASCII as themselves, no trailing newline.
import { isNonBlankString, isRecord } from './projectValueRules.js';

const INDENT = '  ';
// List elements written between two pauses of the stepped form: a few hundred stroke samples.
const STEP_ELEMENTS = 256;

const IDENTITY_FIELDS = ['projectVersion', 'projectId', 'projectName', 'createdAt', 'modifiedAt'];

// Absent (undefined) members are left out at every level; list elements keep their places.
function copyWithoutAbsent(value) {
  if (Array.isArray(value)) return value.map(copyWithoutAbsent);
  if (!isRecord(value)) return value;
  const copy = {};
  for (const [key, member] of Object.entries(value)) {
    if (member === undefined) continue;
    // A plain assignment to "__proto__" would set the copy's prototype instead of a member.
    Object.defineProperty(copy, key, { value: copyWithoutAbsent(member), enumerable: true, writable: true, configurable: true });
  }
  return copy;
}

function checkProjectModel(projectModel) {
  if (!isRecord(projectModel)) throw new Error('Project model field "projectModel" must be an object.');
  for (const field of IDENTITY_FIELDS) {
    if (!isNonBlankString(projectModel[field])) throw new Error(`Project model field "${field}" must be a non-empty string.`);
  }
  if (!isRecord(projectModel.baseRelief)) throw new Error('Project model field "baseRelief" must be an object.');
  if (!Array.isArray(projectModel.operations)) throw new Error('Project model field "operations" must be an array.');
}

/** The checked model as a plain JSON value. */
export function toProjectJsonValue(projectModel) {
  checkProjectModel(projectModel);
  return copyWithoutAbsent(projectModel);
}

export function serializeProjectModel(projectModel) {
  return JSON.stringify(toProjectJsonValue(projectModel), null, 2);
}

// JSON.stringify's text of a value below `depth` levels of nesting: its lines after the first indented
// to that depth. Strings escape their line breaks, so every break in the text is one between lines.
function nestedText(value, depth) {
  const text = JSON.stringify(copyWithoutAbsent(value), null, 2);
  return text === undefined || depth === 0 ? text : text.replaceAll('\n', `\n${INDENT.repeat(depth)}`);
}

// Lists and records are written member by member; anything else (and a record with its own toJSON,
// which JSON.stringify would call) as JSON.stringify writes it.
const isWalked = (value) => Array.isArray(value) || (isRecord(value) && !Object.hasOwn(value, 'toJSON'));

function* writeSteps(value, depth, parts, count) {
  if (!isWalked(value)) {
    parts.push(nestedText(value, depth));
    return;
  }
  const inner = `\n${INDENT.repeat(depth + 1)}`;
  if (Array.isArray(value)) {
    if (value.length === 0) {
      parts.push('[]');
      return;
    }
    for (let i = 0; i < value.length; i += 1) {
      parts.push(i === 0 ? `[${inner}` : `,${inner}`);
      const element = value[i];
      // A member that JSON has no text for stands as null in a list.
      if (isWalked(element)) yield* writeSteps(element, depth + 1, parts, count);
      else parts.push(nestedText(element, depth + 1) ?? 'null');
      count.elements += 1;
      if (count.elements % STEP_ELEMENTS === 0) yield;
    }
    parts.push(`\n${INDENT.repeat(depth)}]`);
    return;
  }
  let written = 0;
  for (const [key, member] of Object.entries(value)) {
    if (member === undefined) continue;
    // ...and is left out of a record.
    const text = isWalked(member) ? null : nestedText(member, depth + 1);
    if (text === undefined) continue;
    parts.push(`${written === 0 ? '{' : ','}${inner}${JSON.stringify(key)}: `);
    written += 1;
    if (text === null) yield* writeSteps(member, depth + 1, parts, count);
    else parts.push(text);
  }
  parts.push(written === 0 ? '{}' : `\n${INDENT.repeat(depth)}}`);
}

/**
 * serializeProjectModel as a generator (see core/slicedRun.js) that pauses between runs of list
 * elements, so a long stroke history is written in short turns; the same text.
 */
export function* serializeProjectModelSteps(projectModel) {
  checkProjectModel(projectModel);
  const parts = [];
  yield* writeSteps(projectModel, 0, parts, { elements: 0 });
  return parts.join('');
}
