// 16-bit grayscale PNG export; saving goes through the shared path of exportPng8.
import { encodeGrayscalePng } from './grayscalePngEncoder.js';
import { pngSaveFilters, saveBlobWithHostOrDownload } from './exportPng8.js';

/** Promise of a 16-bit grayscale PNG Blob (big-endian samples) of the row-major 0..1 field; `options` as encodeGrayscalePng takes them. */
export function encodePng16Grayscale(depth, width, height, options) {
  return encodeGrayscalePng(depth, width, height, 16, options);
}

export async function downloadPng16Grayscale(depth, width, height, filename) {
  const blob = await encodePng16Grayscale(depth, width, height);
  return saveBlobWithHostOrDownload(blob, filename, { filters: pngSaveFilters() });
}
