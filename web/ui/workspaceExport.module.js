// The two export commands: compose the current depth, encode it as a grayscale PNG named after
// the loaded map, save it, and say how it went on the status line.
import { downloadPng8Grayscale } from '../core/exportPng8.js';
import { downloadPng16Grayscale } from '../core/exportPng16.js';

const FILE_NAME_PREFIX = 'live-sculpt-export-';
const FALLBACK_STEM = 'depth-map';

/** The loaded map's name without its last extension, made safe as a file name. */
export function exportFileStem(originalFileName) {
  const stem = String(originalFileName || FALLBACK_STEM)
    .replace(/\.[^/.]+$/, '')
    .replace(/[<>:"/\\|?*\u0000-\u001f]+/g, '-')
    .trim();
  return stem || FALLBACK_STEM;
}

const EXPORTS = {
  png8: {
    download: downloadPng8Grayscale,
    ending: '-8bit.png',
    success: 'Exported final depth PNG (8-bit).',
    failureLabel: 'Live sculpt 8-bit export failed:',
  },
  png16: {
    download: downloadPng16Grayscale,
    ending: '.png',
    success: 'Exported final depth PNG.',
    failureLabel: 'Live sculpt export failed:',
  },
};

export function createWorkspaceExport({ state, setStatus, getCurrentDepth }) {
  async function runExport({ download, ending, success, failureLabel }) {
    if (!state.baseDepth || state.baseDepth.length === 0) return;
    const filename = FILE_NAME_PREFIX + exportFileStem(state.originalFileName) + ending;
    try {
      const depth = getCurrentDepth();
      if (!depth) return;
      const result = await download(depth, state.width, state.height, filename);
      setStatus(result.canceled ? 'Export canceled.' : success);
    } catch (error) {
      console.error(failureLabel, error);
      setStatus('Export failed.');
    }
  }

  return {
    exportFinalPng: () => runExport(EXPORTS.png16),
    exportFinalPng8: () => runExport(EXPORTS.png8),
  };
}
