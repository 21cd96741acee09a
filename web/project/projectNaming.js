// Project names, project file names and the identity the workspace keeps of its project file.
// Pure: the factory takes the workspace state and touches nothing else.
import { stripLastExtension } from './projectStateSnapshot.js';
import { isNonBlankString } from './projectValueRules.js';

const UNTITLED = 'Untitled Project';
const IDENTITY_FIELDS = ['projectVersion', 'projectId', 'projectName', 'appVersion', 'createdAt', 'modifiedAt'];

/**
 * A name that every file system takes: reserved characters and control codes become "-", the
 * bidirectional controls among them, which would make a name read otherwise than it is spelled
 * ("x\u202Egnp.zqr" shows as "xrqz.png").
 */
export function sanitizeProjectFileBaseName(name) {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  if (!trimmed) return UNTITLED;
  const cleaned = trimmed
    .replace(/[<>:/\\|?*"\u0000-\u001f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]+/g, '-')
    .replace(/\s+/g, ' ')
    .trim();
  return cleaned || UNTITLED;
}

export function createProjectNaming(state) {
  function deriveCurrentProjectName() {
    const saved = state.projectMetadata?.projectName;
    if (isNonBlankString(saved)) return saved.trim();
    const mapName = typeof state.originalFileName === 'string' ? stripLastExtension(state.originalFileName).trim() : '';
    return mapName || UNTITLED;
  }

  function deriveProjectFileName(projectName = deriveCurrentProjectName()) {
    return `${sanitizeProjectFileBaseName(projectName)}.zqr`;
  }

  /** Remembers the model's identity and the file it now lives in. */
  function applyProjectMetadataFromModel(projectModel, fileName) {
    const metadata = {};
    for (const field of IDENTITY_FIELDS) {
      if (projectModel[field] !== undefined) metadata[field] = projectModel[field];
    }
    state.projectMetadata = metadata;
    state.projectFileName = isNonBlankString(fileName) ? fileName.trim() : deriveProjectFileName(projectModel.projectName);
  }

  return { sanitizeProjectFileBaseName, deriveCurrentProjectName, deriveProjectFileName, applyProjectMetadataFromModel };
}
