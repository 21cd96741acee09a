// The JSON text of a ProjectModel: two-space indentation, keys in the model's order, numbers in
// their shortest round-trip form, characters outside ASCII as themselves, no trailing newline.
import { isNonBlankString, isRecord } from './projectValueRules.js';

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

/** The checked model as a plain JSON value. */
export function toProjectJsonValue(projectModel) {
  if (!isRecord(projectModel)) throw new Error('Project model field "projectModel" must be an object.');
  for (const field of IDENTITY_FIELDS) {
    if (!isNonBlankString(projectModel[field])) throw new Error(`Project model field "${field}" must be a non-empty string.`);
  }
  if (!isRecord(projectModel.baseRelief)) throw new Error('Project model field "baseRelief" must be an object.');
  if (!Array.isArray(projectModel.operations)) throw new Error('Project model field "operations" must be an array.');
  return copyWithoutAbsent(projectModel);
}

export function serializeProjectModel(projectModel) {
  return JSON.stringify(toProjectJsonValue(projectModel), null, 2);
}
