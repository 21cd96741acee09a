// 8-bit grayscale PNG export, and the one save path for every file the program writes:
// the shell's save dialog and file write when the bridge is present, else a browser download.
// Nothing runs at import and nothing here imports the DOM, so the module loads in Node.
import { encodeGrayscalePng } from './grayscalePngEncoder.js';

/** Promise of an 8-bit grayscale PNG Blob of the row-major 0..1 field; `options` as encodeGrayscalePng takes them. */
export function encodePng8Grayscale(depth, width, height, options) {
  return encodeGrayscalePng(depth, width, height, 8, options);
}

/** The shell's bridge call, bound to its owner, or null as a plain web page. */
export function getHostSaveInvoke() {
  const core = globalThis.__HOST__?.core;
  if (core && typeof core.invoke === 'function') return core.invoke.bind(core);
  const internals = globalThis.__HOST_INTERNALS__;
  if (internals && typeof internals.invoke === 'function') return internals.invoke.bind(internals);
  return null;
}

export function triggerBrowserDownload(blob, filename) {
  const url = URL.createObjectURL(blob);
  try {
    const anchor = document.createElement('a');
    anchor.href = url;
    anchor.download = filename;
    anchor.click();
  } finally {
    URL.revokeObjectURL(url);
  }
}

// JSON.stringify(undefined) travels as the text "undefined": not valid write options, so the
// shell writes the whole file with its defaults (create, or replace the contents).
const NO_WRITE_OPTIONS = String(JSON.stringify(undefined));

/**
 * Saves the Blob under the proposed name; resolves to { canceled, path, method }.
 * Reports nothing itself: a rejected dialog or write reaches the caller.
 */
export async function saveBlobWithHostOrDownload(blob, filename, options = {}) {
  const invoke = getHostSaveInvoke();
  if (!invoke) {
    triggerBrowserDownload(blob, filename);
    return { canceled: false, path: null, method: 'browser' };
  }
  const request = { defaultPath: filename };
  if (options?.filters) request.filters = options.filters;
  const path = await invoke('plugin:dialog|save', { options: request });
  if (!path) return { canceled: true, path: null, method: 'host' };
  const bytes = new Uint8Array(await blob.arrayBuffer());
  await invoke('plugin:fs|write_file', bytes, {
    headers: { path: encodeURIComponent(path), options: NO_WRITE_OPTIONS },
  });
  return { canceled: false, path, method: 'host' };
}

export function pngSaveFilters() {
  return [{ name: 'PNG Image', extensions: ['png'] }];
}

export async function downloadPng8Grayscale(depth, width, height, filename) {
  const blob = await encodePng8Grayscale(depth, width, height);
  return saveBlobWithHostOrDownload(blob, filename, { filters: pngSaveFilters() });
}
