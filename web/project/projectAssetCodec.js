// A depth asset's image as a project stores it (an 8-bit RGBA PNG: gray from the depth, alpha from
// the content mask, or from the image's alpha on the preserve path) and the way back. Both directions
// work on exact bytes, never through a canvas, whose premultiplied pixels would shift faint grays; only
// an image in another form goes to the asset loader's platform decoding.
import { assertDepthMapSize, rgbaLuma } from '../core/depthMap.js';
import { encodeRgbaPng } from '../core/grayscalePngEncoder.js';
import { canceledRunError, drainSteps, runSteps } from '../core/slicedRun.js';
import {
  assertAssetPixelsFit, createDepthAssetImage, loadDepthAssetFromFile as loadWithPlatformDecoder,
} from '../operations/depthAssetOperation.js';
import { isRecord } from './projectValueRules.js';
import { inflateLimited } from './projectZipReader.js';

const clamp01 = (v) => Math.min(1, Math.max(0, v));
const toByte = (v) => Math.round(clamp01(v) * 255);

// Pixels converted between two pauses of the RGBA conversion.
const RGBA_STEP_PIXELS = 1 << 16;

function writeRgba(depth, alpha, source, rgba, from, to) {
  for (let i = from, p = from * 4; i < to; i += 1, p += 4) {
    const d = depth?.[i];
    const gray = Number.isFinite(d) ? toByte(d) : 0;
    const s = source?.[i];
    const a = alpha?.[i];
    rgba[p] = gray;
    rgba[p + 1] = gray;
    rgba[p + 2] = gray;
    rgba[p + 3] = toByte(Number.isFinite(s) ? s : Number.isFinite(a) ? a : 1);
  }
}

/** depthAssetImageToRgba as a generator (see slicedRun.js), yielding between pieces of pixels. */
export function* depthAssetImageToRgbaSteps(imageData, preserveDepthAsset) {
  const { width, height, depth, alpha, contentMask } = imageData;
  const source = preserveDepthAsset === true ? alpha : contentMask ?? alpha;
  const count = width * height;
  const rgba = new Uint8Array(count * 4);
  for (let from = 0; from < count; from += RGBA_STEP_PIXELS) {
    writeRgba(depth, alpha, source, rgba, from, Math.min(count, from + RGBA_STEP_PIXELS));
    yield Math.min(1, (from + RGBA_STEP_PIXELS) / count);
  }
  return rgba;
}

/** The stored RGBA bytes of a DepthAssetImage: R = G = B = depth, A = the alpha source, else alpha, else 1. */
export function depthAssetImageToRgba(imageData, preserveDepthAsset) {
  return drainSteps(depthAssetImageToRgbaSteps(imageData, preserveDepthAsset));
}

/**
 * The asset's image entry: a promise of its RGBA PNG. The bytes are made in short turns and compressed
 * in a worker where there is one, so a large image keeps the page answering.
 */
export async function encodeDepthAssetResource(operation) {
  const id = operation?.id ?? 'unknown';
  const image = operation?.type === 'depthAsset' ? operation.imageData : null;
  if (!isRecord(image)) throw new Error(`Depth asset operation "${id}" is missing imageData.`);
  const { width, height } = image;
  if (!Number.isInteger(width) || width <= 0 || !Number.isInteger(height) || height <= 0) {
    throw new Error(`Depth asset operation "${id}" has invalid imageData dimensions.`);
  }
  const rgba = await runSteps(depthAssetImageToRgbaSteps(image, operation.preserveDepthAsset));
  // The bytes are this call's own: nothing else writes them.
  return encodeRgbaPng(rgba, width, height, { stable: true });
}

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const CHANNELS = { 0: 1, 2: 3, 4: 2, 6: 4 };

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A large image is turned into pixels a band of rows at a time, between turns of the event loop.
const BAND_BYTES = 1 << 18;
const bandRows = (rowBytes) => Math.max(1, Math.floor(BAND_BYTES / rowBytes));

// Reverses the PNG row filter of row y into `out`, reading the row above from `out`.
function unfilterRow(raw, out, y, rowBytes, channels) {
  const filter = raw[y * (rowBytes + 1)];
  const src = y * (rowBytes + 1) + 1;
  const row = y * rowBytes;
  const up = row - rowBytes;
  for (let i = 0; i < rowBytes; i += 1) {
    const left = i >= channels ? out[row + i - channels] : 0;
    const above = y > 0 ? out[up + i] : 0;
    const corner = y > 0 && i >= channels ? out[up + i - channels] : 0;
    let predictor;
    if (filter === 0) predictor = 0;
    else if (filter === 1) predictor = left;
    else if (filter === 2) predictor = above;
    else if (filter === 3) predictor = (left + above) >> 1;
    else if (filter === 4) predictor = paeth(left, above, corner);
    else throw new Error(`PNG row ${y} uses the unknown filter ${filter}.`);
    out[row + i] = (raw[src + i] + predictor) & 255;
  }
}

function* unfilterSteps(raw, width, height, channels) {
  const rowBytes = width * channels;
  const out = new Uint8Array(rowBytes * height);
  const band = bandRows(rowBytes);
  for (let y = 0; y < height; y += 1) {
    unfilterRow(raw, out, y, rowBytes, channels);
    if ((y + 1) % band === 0) yield (y + 1) / height;
  }
  return out;
}

function rgbaRows(pixels, rgba, from, to, colourType) {
  const channels = CHANNELS[colourType];
  const gray = colourType === 0 || colourType === 4;
  for (let i = from, s = from * channels, p = from * 4; i < to; i += 1, s += channels, p += 4) {
    rgba[p] = pixels[s];
    rgba[p + 1] = gray ? pixels[s] : pixels[s + 1];
    rgba[p + 2] = gray ? pixels[s] : pixels[s + 2];
    rgba[p + 3] = colourType === 4 ? pixels[s + 1] : colourType === 6 ? pixels[s + 3] : 255;
  }
}

function* toRgbaSteps(pixels, width, height, colourType) {
  if (colourType === 6) return pixels;
  const rgba = new Uint8Array(width * height * 4);
  const band = bandRows(width * 4) * width;
  for (let i = 0; i < width * height; i += band) {
    rgbaRows(pixels, rgba, i, Math.min(width * height, i + band), colourType);
    yield i / (width * height);
  }
  return rgba;
}

/**
 * The pixels of an 8-bit, non-interlaced gray, gray-alpha, RGB or RGBA PNG as RGBA bytes, or null
 * for any other file (the caller hands those to the platform's decoder). Refuses an image past the
 * map size limit before inflating anything, and stops inflating at the size the header gives.
 */
export async function decodeProjectPng(bytes, { isCurrent } = {}) {
  if (bytes.length < 8 || PNG_SIGNATURE.some((b, i) => bytes[i] !== b)) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let header = null;
  const data = [];
  for (let offset = 8; offset + 12 <= bytes.length; ) {
    const length = view.getUint32(offset);
    const type = String.fromCharCode(...bytes.subarray(offset + 4, offset + 8));
    const start = offset + 8;
    if (start + length + 4 > bytes.length) return null;
    if (type === 'IHDR' && length >= 13) {
      header = {
        width: view.getUint32(start), height: view.getUint32(start + 4), bitDepth: bytes[start + 8],
        colourType: bytes[start + 9], rest: bytes[start + 10] | bytes[start + 11] | bytes[start + 12],
      };
    } else if (type === 'IDAT') data.push(bytes.subarray(start, start + length));
    else if (type === 'IEND') break;
    offset = start + length + 4;
  }
  if (!header || header.bitDepth !== 8 || !Object.hasOwn(CHANNELS, header.colourType) || header.rest !== 0) return null;
  const { width, height, colourType } = header;
  if (width === 0 || height === 0) return null;
  assertDepthMapSize(width, height);
  const channels = CHANNELS[colourType];
  const expected = height * (1 + width * channels);
  const raw = await inflateLimited(data, 'deflate', expected, () => new Error('PNG image data is longer than its header says.'), { fill: true });
  if (raw.length < expected) throw new Error('PNG image data is cut short.');
  const pixels = await runSteps(unfilterSteps(raw, width, height, channels), { isCurrent });
  return { width, height, rgba: await runSteps(toRgbaSteps(pixels, width, height, colourType), { isCurrent }) };
}

function savedMaskRows(rgba, depth, alpha, contentMask, from, to) {
  for (let i = from, p = from * 4; i < to; i += 1, p += 4) {
    alpha[i] = rgba[p + 3] / 255;
    contentMask[i] = alpha[i];
    if (rgba[p + 3] !== 0) depth[i] = rgbaLuma(rgba, p);
  }
}

function* savedRgbaImageSteps(rgba, width, height, preserveDepthAsset) {
  if (preserveDepthAsset === true) return createDepthAssetImage(rgba, width, height, { preserve: true });
  const n = width * height;
  const depth = new Float32Array(n);
  const alpha = new Float32Array(n);
  const contentMask = new Float32Array(n);
  const band = bandRows(width * 4) * width;
  for (let i = 0; i < n; i += band) {
    savedMaskRows(rgba, depth, alpha, contentMask, i, Math.min(n, i + band));
    yield i / n;
  }
  return { width, height, depth, alpha, contentMask };
}

/**
 * A DepthAssetImage from stored RGBA bytes. On the preserve path as the asset loader reads any file:
 * gray as depth, mask 1 where alpha is above 0. Otherwise as it was saved: the alpha byte is the content
 * mask it came from, so the stamp reopens as it was placed (cutting it out again against its corners
 * would find them transparent, take the background for white and lose a light stamp).
 */
export function depthAssetImageFromSavedRgba(rgba, width, height, preserveDepthAsset) {
  return drainSteps(savedRgbaImageSteps(rgba, width, height, preserveDepthAsset));
}

function assetFileName(operation) {
  const segment = typeof operation.assetFile === 'string' ? operation.assetFile.split('/').pop() : '';
  return segment || `${operation.assetId || operation.id || 'asset'}.png`;
}

/**
 * `operation` with the image read from its resource. PNGs of the forms the program writes are read
 * exactly; any other image goes to `loadDepthAssetFromFile` as a File, marked for the preserve path
 * when the operation says so.
 */
export async function restoreDepthAssetOperation(operation, assetResource, { loadDepthAssetFromFile = loadWithPlatformDecoder, isCurrent } = {}) {
  const decoded = await decodeProjectPng(new Uint8Array(await assetResource.arrayBuffer()), { isCurrent });
  let imageData;
  if (decoded) {
    imageData = await runSteps(savedRgbaImageSteps(decoded.rgba, decoded.width, decoded.height, operation.preserveDepthAsset), { isCurrent });
  } else {
    const named = typeof File === 'function' && assetResource instanceof File && assetResource.name;
    const file = named ? assetResource : new File([assetResource], assetFileName(operation), { type: assetResource.type || 'image/png' });
    if (operation.preserveDepthAsset === true) file.__preserveDepthAsset = true;
    imageData = await loadDepthAssetFromFile(file);
  }
  return { ...operation, imageData };
}

/**
 * A new list in which every depth asset carries its image, decoded one at a time in list order. Records
 * naming one entry (and reading it the same way) share one decoded image. `deps.isCurrent`, when it turns
 * false, stops the work before the next image with canceledRunError().
 */
export async function restoreDepthAssetOperations(operations, assetResourcesByFile, deps = {}) {
  const resources = isRecord(assetResourcesByFile) ? assetResourcesByFile : {};
  const isCurrent = deps.isCurrent ?? (() => true);
  const decoded = new Map();
  const restored = [];
  // The pixels of every record so far, counted as the asset panel counts them, in one stand-in record:
  // assertAssetPixelsFit sums the list it is given, and summing all earlier records each time is quadratic.
  const held = { type: 'depthAsset', imageData: { width: 0, height: 1 } };
  for (const operation of operations) {
    if (operation?.type !== 'depthAsset') {
      restored.push(operation);
      continue;
    }
    const name = operation.assetFile;
    if (typeof name !== 'string' || !Object.hasOwn(resources, name)) {
      throw new Error(`Missing asset resource for ${operation.assetFile || operation.assetId || operation.id}.`);
    }
    const key = `${operation.preserveDepthAsset === true}:${name}`;
    let imageData = decoded.get(key);
    if (!imageData) {
      if (!isCurrent()) throw canceledRunError();
      imageData = (await restoreDepthAssetOperation(operation, resources[name], deps)).imageData;
      decoded.set(key, imageData);
    }
    // Checked as each record arrives, so a hostile file never holds more than the total and one image.
    assertAssetPixelsFit([held], imageData);
    held.imageData.width += imageData.width * imageData.height;
    restored.push({ ...operation, imageData });
  }
  return restored;
}
