// The DepthMap record: width, height and a row-major Float32Array of 0..1 values, row 0 at the top.
// Imports nothing from the page, so the pure functions run in Node; the canvas and worker ones use the
// page's globals when called. Maps are read in a worker (depthWorker.js) where there is one, else on the
// page in short turns.
import { keepCleanupResult } from './backgroundCleanup.module.js';
import { isWorkerFailure, startWorkerJob } from './depthWorkers.js';
import { createScanlineCutter, readPlainPng } from './pngScanlines.js';
import { createTurnPacer, isCanceledRun, zeroInTurns } from './slicedRun.js';

/** Largest decoded image we accept (8192 × 8192), and the longest side. */
export const MAX_DEPTH_MAP_PIXELS = 67108864;
export const MAX_DEPTH_MAP_SIDE = 16384;

const LUMA_R = 0.2126;
const LUMA_G = 0.7152;
const LUMA_B = 0.0722;

export function clamp01(value) {
  return Math.min(1, Math.max(0, value));
}

/** BT.709 luma over 255 of the RGBA pixel starting at byte p, unclamped, in double precision. */
export function rgbaLuma(pixels, p) {
  return (LUMA_R * pixels[p] + LUMA_G * pixels[p + 1] + LUMA_B * pixels[p + 2]) / 255;
}

/** Why a field of this size is refused, in plain words, or null when it may be held. */
export function depthMapSizeProblem(width, height) {
  if (width > MAX_DEPTH_MAP_SIDE || height > MAX_DEPTH_MAP_SIDE) {
    return `${width} × ${height} pixels is over the ${MAX_DEPTH_MAP_SIDE} pixel limit on a side`;
  }
  if (width * height > MAX_DEPTH_MAP_PIXELS) {
    return `${width} × ${height} pixels is over the limit of ${MAX_DEPTH_MAP_PIXELS} pixels (8192 × 8192)`;
  }
  return null;
}

/** Throws when a field of this size would be too large to hold safely. */
export function assertDepthMapSize(width, height) {
  if (depthMapSizeProblem(width, height) !== null) {
    throw new RangeError(
      `Image of ${width} × ${height} pixels is too large: the limit is ${MAX_DEPTH_MAP_PIXELS} pixels ` +
        `(8192 × 8192) and ${MAX_DEPTH_MAP_SIDE} pixels on a side.`,
    );
  }
}

async function readBytes(file, start, end) {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

// SOF0..SOF15 carry the frame size; C4 (DHT), C8 (JPG) and CC (DAC) share the range but do not.
function isStartOfFrame(marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
}

async function readJpegSize(file) {
  let offset = 2;
  while (offset + 4 <= file.size) {
    const head = await readBytes(file, offset, offset + 4);
    if (head[0] !== 0xff) return null;
    const marker = head[1];
    if (marker === 0xff) { offset += 1; continue; } // fill byte
    if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) { offset += 2; continue; }
    if (marker === 0xd9 || marker === 0xda) return null; // end or scan data before any frame header
    const length = (head[2] << 8) | head[3];
    if (isStartOfFrame(marker)) {
      const frame = await readBytes(file, offset + 4, offset + 9);
      if (frame.length < 5) return null;
      return { width: (frame[3] << 8) | frame[4], height: (frame[1] << 8) | frame[2] };
    }
    offset += 2 + length;
  }
  return null;
}

const startsWith = (bytes, signature, at = 0) =>
  bytes.length >= at + signature.length && [...signature].every((c, i) => bytes[at + i] === (typeof c === 'string' ? c.charCodeAt(0) : c));

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const BMP_INFO_SIZES = new Set([12, 16, 40, 52, 56, 64, 108, 124]);

/** The format a file's first bytes show, whatever its name: "png", "jpeg", "gif", "webp", "bmp" or null. */
export function sniffImageFormat(head) {
  if (startsWith(head, PNG_SIGNATURE)) return 'png';
  if (startsWith(head, [0xff, 0xd8, 0xff])) return 'jpeg';
  if (startsWith(head, 'GIF87a') || startsWith(head, 'GIF89a')) return 'gif';
  if (startsWith(head, 'RIFF') && startsWith(head, 'WEBP', 8)) return 'webp';
  // "BM" alone starts too many other files: the info header's own length must be one of the known ones.
  if (startsWith(head, 'BM') && head.length >= 18 && BMP_INFO_SIZES.has(new DataView(head.buffer, head.byteOffset).getUint32(14, true))) {
    return 'bmp';
  }
  return null;
}

const HEAD_BYTES = 32;

/** The size the first 32 bytes declare for a PNG, GIF, WebP or BMP; null when they declare none. */
function declaredSizeFromHead(format, head) {
  const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
  const has = (n) => head.length >= n;
  switch (format) {
    case 'png':
      return has(24) ? { width: view.getUint32(16), height: view.getUint32(20) } : null;
    case 'gif': // the logical screen, which every frame is drawn into
      return has(10) ? { width: view.getUint16(6, true), height: view.getUint16(8, true) } : null;
    case 'bmp': {
      if (!has(26)) return null;
      if (view.getUint32(14, true) === 12) return { width: view.getUint16(18, true), height: view.getUint16(20, true) };
      // A negative height only means the rows run top-down.
      return { width: Math.abs(view.getInt32(18, true)), height: Math.abs(view.getInt32(22, true)) };
    }
    case 'webp':
      if (startsWith(head, 'VP8X', 12) && has(30)) {
        const u24 = (at) => head[at] | (head[at + 1] << 8) | (head[at + 2] << 16);
        return { width: u24(24) + 1, height: u24(27) + 1 };
      }
      if (startsWith(head, 'VP8L', 12) && has(25) && head[20] === 0x2f) {
        const bits = view.getUint32(21, true);
        return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
      }
      if (startsWith(head, 'VP8 ', 12) && has(30) && startsWith(head, [0x9d, 0x01, 0x2a], 23)) {
        return { width: view.getUint16(26, true) & 0x3fff, height: view.getUint16(28, true) & 0x3fff };
      }
      return null;
    default:
      return null;
  }
}

/** The format a file's first bytes show and the size its header declares (null when none is read). */
export async function readImageHeader(file) {
  const head = await readBytes(file, 0, HEAD_BYTES);
  const format = sniffImageFormat(head);
  const declared = format === 'jpeg' ? await readJpegSize(file) : declaredSizeFromHead(format, head);
  return { format, declared };
}

/** The size a PNG, JPEG, GIF, WebP or BMP declares in its header, or null for other or unreadable files. */
export async function readDeclaredImageSize(file) {
  return (await readImageHeader(file)).declared;
}

/** An image refused before or while decoding; its `reason` says why in plain words. */
export function depthMapReadError(reason, detail, cause) {
  const error = new Error(detail ? `${reason} (${detail})` : reason, { cause });
  error.reason = reason;
  return error;
}

const NOT_AN_IMAGE = 'the file is not an image';
const DAMAGED = 'the image is damaged or in a format this browser cannot decode';

/** A canvas to read pixels back from; `imageWidth` × `imageHeight` name the image in the refusal. */
function createReadbackCanvas(width, height, imageWidth = width, imageHeight = height) {
  const canvas = typeof OffscreenCanvas === 'function'
    ? new OffscreenCanvas(width, height)
    : Object.assign(document.createElement('canvas'), { width, height });
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context || canvas.width !== width || canvas.height !== height) {
    throw new Error(`Could not allocate a ${imageWidth} × ${imageHeight} canvas to read the image.`);
  }
  return { canvas, context };
}

/** Whether this thread can decode an image and read its pixels back: a worker may have no canvas. */
export const canReadWithCanvas = () => typeof createImageBitmap === 'function'
  && (typeof OffscreenCanvas === 'function' || typeof document === 'object');

const lumaDepth = (luma) => (luma > 1 ? 1 : luma < 0 ? 0 : luma);

// The depth of a gray pixel, by its level: the luma formula itself, worked out once per level and held
// as the 32-bit float the field stores.
const GRAY_DEPTH = Float32Array.from({ length: 256 }, (_, g) => lumaDepth(rgbaLuma([g, g, g], 0)));

// Fields known to hold only values from +0 to 1 (no -0, no NaN): what the image reader makes, and what
// passes that keep or zero each of its values make of it. A pass may copy such a field where its
// arithmetic leaves every such value as it is.
const UNIT_FIELDS = new WeakSet();

/** Notes that `field` holds only values from +0 to 1; returns it. */
export function markUnitField(field) {
  UNIT_FIELDS.add(field);
  return field;
}

/** Whether `field` was noted to hold only values from +0 to 1. */
export const isUnitField = (field) => UNIT_FIELDS.has(field);

/**
 * Turns RGBA bytes into depths in their own storage: pixel i's four bytes become its 32-bit float, each
 * read before it is overwritten, so no second full-size field is made. Returns the float view.
 */
export function lumaInPlace(rgba, count) {
  const depth = new Float32Array(rgba.buffer, rgba.byteOffset, count);
  lumaInto(rgba, depth, 0, count);
  return markUnitField(depth);
}

/** The depths of `count` RGBA pixels, written into depth[at .. at + count). */
export function lumaInto(rgba, depth, at, count) {
  const words = new Uint32Array(rgba.buffer, rgba.byteOffset, count);
  // In short pieces: one long loop is left to on-stack optimisation, which the engine may give late.
  for (let from = 0; from < count; from += LUMA_PIECE) lumaPiece(rgba, words, depth, from, Math.min(count, from + LUMA_PIECE), at);
}

const LUMA_PIECE = 1 << 14;

// Pixel i's four bytes are read before depth[at + i] is written, so the depths may take the bytes' place.
function lumaPiece(rgba, words, depth, from, to, at) {
  for (let i = from; i < to; i += 1) {
    // Little-endian: red is the low byte.
    const word = words[i];
    const r = word & 255;
    if ((word & 0xffffff) === r * 0x010101) {
      depth[at + i] = GRAY_DEPTH[r];
      continue;
    }
    // rgbaLuma's sum, from the word already read; bytes give no luma below 0.
    const luma = (LUMA_R * r + LUMA_G * ((word >>> 8) & 255) + LUMA_B * ((word >>> 16) & 255)) / 255;
    depth[at + i] = luma > 1 ? 1 : luma;
  }
}

function refuseSize(width, height) {
  const problem = depthMapSizeProblem(width, height);
  if (problem !== null) throw Object.assign(depthMapReadError(problem), { tooLarge: true });
}

/** The file's header ({ format, declared }), once the size it declares has passed the limit. */
async function readAcceptedHeader(file) {
  const header = await readImageHeader(file);
  if (header.declared) refuseSize(header.declared.width, header.declared.height);
  return header;
}

async function decodeWithCanvas(file, format) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch (error) {
    throw depthMapReadError(format === null ? NOT_AN_IMAGE : DAMAGED, error?.message, error);
  }
  let pixels;
  const { width, height } = bitmap;
  try {
    refuseSize(width, height);
    const { canvas, context } = createReadbackCanvas(width, height);
    try {
      context.drawImage(bitmap, 0, 0);
      pixels = context.getImageData(0, 0, width, height).data;
      // A lost context reads back as all zeros; never hand that on as an image.
      if (context.isContextLost?.()) throw new Error('The canvas was lost while reading the image.');
    } finally {
      // Its pixels go now rather than at the next collection: a large map would hold them twice.
      canvas.width = 0;
      canvas.height = 0;
    }
  } finally {
    bitmap.close?.();
  }
  return { width, height, pixels };
}

/**
 * Decodes an image file into 8-bit RGBA at its own size: { width, height, pixels }. An image above the
 * size limit is refused from the size its header declares, before anything is decoded; such a refusal
 * carries `tooLarge` true. Every refusal carries a `reason` in plain words.
 */
export async function readImageFilePixels(file) {
  return decodeWithCanvas(file, (await readAcceptedHeader(file)).format);
}

// A row of a PNG read straight from its samples into depths from `at`, as the canvas reads it back.
// False at a pixel that is not opaque: the canvas premultiplies its colour, so only it can say.
const PNG_ROW_DEPTH = {
  1(row, depth, at) {
    for (let x = 0; x < row.length; x += 1) depth[at + x] = GRAY_DEPTH[row[x]];
    return true;
  },
  2(row, depth, at) {
    for (let p = 0, i = at; p < row.length; p += 2, i += 1) {
      if (row[p + 1] !== 255) return false;
      depth[i] = GRAY_DEPTH[row[p]];
    }
    return true;
  },
  3: (row, depth, at) => colourRowDepth(row, depth, at, 3),
  4: (row, depth, at) => colourRowDepth(row, depth, at, 4),
};

function colourRowDepth(row, depth, at, step) {
  for (let p = 0, i = at; p < row.length; p += step, i += 1) {
    if (step === 4 && row[p + 3] !== 255) return false;
    const r = row[p];
    depth[i] = r === row[p + 1] && r === row[p + 2] ? GRAY_DEPTH[r] : lumaDepth(rgbaLuma(row, p));
  }
  return true;
}

/**
 * The depths of a PNG read straight from its samples (see pngScanlines.js): push(bytes) takes its
 * inflated scanlines in order and answers false once a pixel is not opaque or a row is malformed;
 * `depth` is whole once every row is in.
 */
export function createPngDepthSink({ width, height, channels }) {
  const depth = new Float32Array(width * height);
  const rowDepth = PNG_ROW_DEPTH[channels];
  const push = createScanlineCutter(width, channels, (row, y) => rowDepth(row, depth, y * width));
  return { push, depth };
}

/**
 * The DepthMap of a PNG whose decode is certain, read without the canvas and equal to what the canvas
 * gives bit for bit; null for any other file, and for one over the size limit, which the canvas path
 * refuses in its own words. `pause` is awaited between pieces of the file, and `onProgress` told how
 * much of the image has been read (0 to 1).
 */
export async function readPngDepthMap(file, { pause = null, onProgress = null } = {}) {
  let sink = null;
  const header = await readPlainPng(file, (declared) => {
    if (depthMapSizeProblem(declared.width, declared.height) !== null) return null;
    sink = createPngDepthSink(declared);
    return sink.push;
  }, { pause, onProgress });
  return header ? { width: header.width, height: header.height, depth: markUnitField(sink.depth) } : null;
}

// Rows of a band read back from the canvas at once: about a quarter of a million pixels, so each band,
// fresh memory included, is a short turn.
const BAND_PIXELS = 1 << 18;

// Frame formats without alpha: their pixels are what an opaque canvas holds, byte for byte.
const OPAQUE_FRAME_FORMATS = new Set(['RGBX', 'BGRX']);

/** Rows of a band read back at once from an image `width` wide and `height` tall. */
const bandRows = (width, height) => Math.max(1, Math.min(height, Math.floor(BAND_PIXELS / width)));

/**
 * The first row of the bands a second reader converts beside the first (see readCanvasDepthMap): the
 * lower half of the bands. `height` when the image is a single band.
 */
export function lowerBandsStart(width, height) {
  const rows = bandRows(width, height);
  const bands = Math.ceil(height / rows);
  return bands < 2 ? height : Math.ceil(bands / 2) * rows;
}

/** Copies rows top .. top + count of `frame` into the front of `buffer`; null once the frame refuses. */
async function copyFrameBand(frame, buffer, width, top, count) {
  const band = buffer.subarray(0, width * count * 4);
  try {
    await frame.copyTo(band, { rect: { x: 0, y: top, width, height: count }, format: 'RGBA' });
  } catch {
    return null;
  }
  return band;
}

/** Whether the first `length` bytes of `a` and `b` are the same. */
function sameBytes(a, b, length) {
  for (let i = 0; i < length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

/** Row `top` of the bitmap as the canvas reads it back, drawn over a clear row. */
function canvasRow(context, bitmap, width, top) {
  context.clearRect(0, 0, width, 1);
  context.drawImage(bitmap, 0, top, width, 1, 0, 0, width, 1);
  return context.getImageData(0, 0, width, 1).data;
}

/**
 * Bands of an opaque bitmap copied out of a video frame into one reused buffer, which spares the fresh
 * memory every canvas read-back allocates (a whole image of it, the most of a large read's cost). Each
 * band's first row is also read from `context` and must match, else read(…) gives null for good, and
 * the caller reads the image through the canvas from its top. Null where the platform has no frame,
 * or the bitmap has alpha (the canvas premultiplies it). lend(from) gives what frameBandDepths needs to
 * convert the bands from row `from` elsewhere, their first rows read from the canvas here; null when the
 * frame cannot be cloned or the rows read.
 */
function openFrameBands(bitmap, rows, context) {
  if (typeof VideoFrame !== 'function') return null;
  let frame;
  try {
    frame = new VideoFrame(bitmap, { timestamp: 0 });
  } catch {
    return null;
  }
  const { width, height } = bitmap;
  if (!OPAQUE_FRAME_FORMATS.has(frame.format) || frame.displayWidth !== width || frame.displayHeight !== height) {
    frame.close();
    return null;
  }
  const buffer = new Uint8Array(width * rows * 4);
  let failed = false;
  return {
    async read(top, count) {
      if (failed) return null;
      const band = await copyFrameBand(frame, buffer, width, top, count);
      if (!band || !sameBytes(band, canvasRow(context, bitmap, width, top), width * 4)) {
        failed = true;
        return null;
      }
      return band;
    },
    lend(from) {
      let copy;
      try {
        copy = frame.clone();
      } catch {
        return null;
      }
      try {
        const firstRows = new Uint8Array(Math.ceil((height - from) / rows) * width * 4);
        for (let top = from, at = 0; top < height; top += rows, at += width * 4) firstRows.set(canvasRow(context, bitmap, width, top), at);
        return { frame: copy, width, height, from, rows, firstRows };
      } catch {
        copy.close();
        return null;
      }
    },
    close: () => frame.close(),
  };
}

/**
 * The depths of rows from .. height of what openFrameBands lent, each band's first row checked against
 * the canvas's, written into `into` where it is the right size: a field of width × (height - from), or
 * false once the frame refuses or misreads. Closes the frame.
 */
export async function frameBandDepths({ frame, width, height, from, rows, firstRows }, into = null) {
  try {
    const n = width * (height - from);
    const depth = into instanceof Float32Array && into.length === n ? into : new Float32Array(n);
    const buffer = new Uint8Array(width * rows * 4);
    for (let top = from, at = 0; top < height; top += rows, at += width * 4) {
      const count = Math.min(rows, height - top);
      const band = await copyFrameBand(frame, buffer, width, top, count);
      if (!band || !sameBytes(band, firstRows.subarray(at, at + width * 4), width * 4)) return false;
      lumaInto(band, depth, (top - from) * width, width * count);
    }
    return depth;
  } finally {
    frame.close();
  }
}

// Values of a field made ahead that are first written in one turn: a few milliseconds of fresh memory.
const AHEAD_VALUES = 1 << 20;

/**
 * Zero fields, one per [Type, length] of `shapes`, whose memory is first written in turns, one after
 * the other, until `pending` settles: { field, whole } each, `whole` once all of it was written, and
 * `field` null where there is no memory for it. A decode runs off this thread, but only once this
 * thread has taken the turns that hand it the file; the first writes of fresh memory, most of a large
 * read's cost, are then paid in its shadow.
 */
export async function fieldsWhilePending(pending, shapes) {
  let settled = false;
  pending.then(() => { settled = true; }, () => { settled = true; });
  const made = [];
  for (const [Type, length] of shapes) {
    let field = null;
    try {
      field = new Type(length);
    } catch {
      // Too large for this machine: the reader asks again and says so.
    }
    made.push({ field, whole: field !== null && (await zeroInTurns(field, AHEAD_VALUES, () => settled)) });
  }
  return made;
}

/** A `whileDecoding` for a map that declares its size: its depth field, made ahead. */
const depthFieldAhead = (declared) => declared
  && (async (decoding) => (await fieldsWhilePending(decoding, [[Float32Array, declared.width * declared.height]]))[0].field);

/**
 * The DepthMap of any image the platform decodes, read back from a canvas a band of rows at a time,
 * each converted as it comes: the same depths as one read of the whole image. `pause` is awaited
 * between bands. `whileDecoding(decoding)`, when given, is awaited while the image decodes; a zero
 * field it gives of the image's size takes the depths. `lowerBands(lent)`, when given, is called once:
 * with what frameBandDepths needs to convert the lower half of the bands beside this read, or with null
 * when this read does them all. It resolves with what frameBandDepths gives (on false the whole image
 * goes through the canvas), or with null when the bands were not converted, and this read does them.
 */
export async function readCanvasDepthMap(file, format, { pause = null, onProgress = null, whileDecoding = null, lowerBands = null } = {}) {
  const decoding = (async () => createImageBitmap(file))();
  try {
    const ahead = await whileDecoding?.(decoding);
    let bitmap;
    try {
      bitmap = await decoding;
    } catch (error) {
      throw depthMapReadError(format === null ? NOT_AN_IMAGE : DAMAGED, error?.message, error);
    }
    const { width, height } = bitmap;
    let frameBands = null;
    try {
      refuseSize(width, height);
      const rows = bandRows(width, height);
      const { canvas, context } = createReadbackCanvas(width, rows, width, height);
      const depth = ahead instanceof Float32Array && ahead.length === width * height ? ahead : new Float32Array(width * height);
      frameBands = openFrameBands(bitmap, rows, context);
      const split = frameBands && lowerBands ? lowerBandsStart(width, height) : height;
      const lent = split < height ? frameBands.lend(split) : null;
      const lower = lowerBands?.(lent);
      lowerBands = null;
      // The rows this read converts itself; the rest come from `lower`.
      let end = lent ? split : height;
      try {
        for (let top = 0; top < height;) {
          let misread = false;
          if (top === end) {
            const rest = await lower;
            end = height;
            if (rest?.length === width * (height - top)) {
              depth.set(rest, top * width);
              onProgress?.(1);
              break;
            }
            // Not converted there, this read goes on with its own frame; misread there, it is no
            // frame to trust.
            misread = rest !== null;
          }
          const count = Math.min(rows, end - top);
          let band = frameBands && !misread && (await frameBands.read(top, count));
          if (!band && frameBands) {
            // A frame that misreads one band may have misread the ones before it: all go through the canvas.
            frameBands.close();
            frameBands = null;
            end = height;
            top = 0;
            continue;
          }
          if (!band) {
            // Each band is drawn over a clear canvas, as the whole image would be.
            context.clearRect(0, 0, width, rows);
            context.drawImage(bitmap, 0, top, width, count, 0, 0, width, count);
            band = context.getImageData(0, 0, width, count).data;
          }
          // A lost context reads back as all zeros; never hand that on as an image.
          if (context.isContextLost?.()) throw new Error('The canvas was lost while reading the image.');
          lumaInto(band, depth, top * width, width * count);
          top += count;
          onProgress?.(top / end);
          await pause?.();
        }
      } finally {
        canvas.width = 0;
        canvas.height = 0;
      }
      return { width, height, depth: markUnitField(depth) };
    } finally {
      frameBands?.close();
      bitmap.close?.();
    }
  } finally {
    // Told once, however the read ends, so that the other side does not wait for bands.
    lowerBands?.(null);
  }
}

/**
 * The page's own read, in short turns: a PNG whose decode is certain directly (unless `direct` is
 * false), anything else through the canvas. Progress runs from 0 to 1 and never back.
 */
async function readOnPage(file, format, { pause, onProgress, direct, declared }) {
  const report = risingProgress(onProgress);
  if (direct && format === 'png') {
    const map = await readPngDepthMap(file, { pause, onProgress: report && ((f) => report(0.9 * f)) });
    if (map) return map;
  }
  return readCanvasDepthMap(file, format, { pause, onProgress: report, whileDecoding: depthFieldAhead(declared) });
}

/** onProgress that never goes back, for reports that may arrive from two workers. */
function risingProgress(onProgress) {
  let reached = 0;
  return onProgress && ((fraction) => {
    if (fraction > reached) onProgress((reached = fraction));
  });
}

/**
 * The read in workers: a map, "canvas" when they read what they could and the page's canvas must read
 * the image, or null when no worker could take it (the page then reads it all). The read takes two
 * workers side by side: for a PNG, one inflates it and the other makes its depths; an image read
 * through a canvas has the lower half of its bands converted by the second. Unless the file is the empty
 * project's blank map, the worker that made the depths also cleans them of their background: the
 * loader's next step, whose result is kept for the field (see takeCleanupResult), so that no copy of
 * the map goes back to a worker for it.
 */
async function readInWorkers(file, format, { onProgress, isCurrent, declared, cleanupField }) {
  const clean = file?.__blankRelief !== true;
  const report = risingProgress(onProgress);
  // The reader's other end: the PNG's depths, or else the lower half of the bands a canvas reads.
  const channel = new MessageChannel();
  const png = format === 'png';
  const out = clean && declared ? cleanupField?.() : null;
  const fields = out ? new MessageChannel() : null;
  // The cleaning's output goes to the job that cleans: the PNG's depths' job, or else the reader.
  const readerFields = png ? null : fields?.port2 ?? null;
  const sinkFields = png ? fields?.port2 ?? null : null;
  const reader = await startWorkerJob(
    { type: 'read', file, format, declared, port: channel.port1, clean, fields: readerFields },
    [channel.port1, ...(readerFields ? [readerFields] : [])], { onProgress: report, isCurrent },
  );
  if (!reader) return null;
  const sink = await (png
    ? startWorkerJob({ type: 'pngDepth', port: channel.port2, clean, fields: sinkFields, declared }, [channel.port2, ...(sinkFields ? [sinkFields] : [])], { onProgress: report, isCurrent })
    : startWorkerJob({ type: 'lowerBands', port: channel.port2, declared }, [channel.port2], { isCurrent }));
  if (!sink) {
    reader.cancel();
    channel.port2.close();
    return null;
  }
  if (fields) {
    // Sent on as soon as it is made: one that comes after the cleaning has started goes unused.
    out.then((field) => {
      if (field?.length === declared.width * declared.height) fields.port1.postMessage({ out: field }, [field.buffer]);
      fields.port1.close();
    });
  }
  // The reader may wait for the other job's bands: once that job fails, so does the read. The race's
  // other side never settles, and is let go with this read.
  const never = new Promise(() => {});
  const sinkFailed = sink.result.then(() => never, (error) => (isCanceledRun(error) ? never : Promise.reject(error)));
  // Lost once the race is over: heard then through the sink's own result, if at all.
  sinkFailed.catch(() => {});
  try {
    const answer = await Promise.race([reader.result, sinkFailed]);
    const map = answer.direct ? await sink.result : answer;
    if (!map.depth) return 'canvas';
    markUnitField(map.depth);
    if (map.cleanup) {
      // The cleanup keeps or zeroes each value, so its field holds values from +0 to 1 as well.
      if (map.cleanup.depth) markUnitField(map.cleanup.depth);
      keepCleanupResult(map.depth, map.width, map.height, map.cleanup);
    }
    return { width: map.width, height: map.height, depth: map.depth };
  } catch (error) {
    if (isWorkerFailure(error)) return null;
    throw error;
  } finally {
    reader.cancel();
    sink.cancel();
  }
}

/**
 * Decodes an image file into a DepthMap: BT.709 luma of each pixel over 255; alpha is not read. A PNG
 * whose decode is certain is read directly, anything else through the canvas. The work runs in
 * workers where there are some, else on the page in short turns. `onProgress` is told how far the read
 * has got (0 to 1); once `isCurrent()` is false the read stops and rejects with canceledRunError().
 * `onDeclaredSize(width, height)` is told the size the header declares, where it declares one,
 * before the pixels are read. `cleanupField()`, asked after that, may promise a zero field of the
 * declared size (or null), which the worker that reads and cleans the map takes for the cleaning's output
 * if it comes in time.
 */
export async function loadDepthMapFromFile(file, { onProgress = null, isCurrent = () => true, onDeclaredSize = null, cleanupField = null } = {}) {
  const { format, declared } = await readAcceptedHeader(file);
  if (declared) onDeclaredSize?.(declared.width, declared.height);
  const read = await readInWorkers(file, format, { onProgress, isCurrent, declared, cleanupField });
  if (read?.depth) return read;
  return readOnPage(file, format, { pause: createTurnPacer({ isCurrent }), onProgress, direct: read === null, declared });
}

function marginPercent(paddingPercent) {
  const p = Number(paddingPercent);
  if (Number.isNaN(p)) return 0;
  return Math.min(50, Math.max(0, p));
}

/** Size of a field after the margin; the products are worked out exactly in this form (50 × 0.29 gives 14). */
export function paddedDepthMapSize(width, height, paddingPercent) {
  const p = marginPercent(paddingPercent);
  const padX = Math.round(width * (p / 100));
  const padY = Math.round(height * (p / 100));
  return { width: width + 2 * padX, height: height + 2 * padY, padX, padY };
}

/** Adds a zero margin of a percentage of each side; with no margin the input field itself comes back. */
export function padDepthMap(depth, width, height, paddingPercent) {
  const size = paddedDepthMapSize(width, height, paddingPercent);
  if (size.padX === 0 && size.padY === 0) return { depth, width, height };
  assertDepthMapSize(size.width, size.height);
  const padded = new Float32Array(size.width * size.height);
  for (let y = 0; y < height; y += 1) {
    padded.set(depth.subarray(y * width, (y + 1) * width), (y + size.padY) * size.width + size.padX);
  }
  return { depth: padded, width: size.width, height: size.height };
}

/** The display picture's black point and the span mapped onto 0..255: { lo, range }. NaN is passed over. */
export function displayRange(depth) {
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = 0; i < depth.length; i += 1) {
    const v = depth[i];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return { lo, range: Math.max(0.000001, hi - lo) };
}

/** Gray levels of depth[from .. from + count) as opaque little-endian RGBA words, written from words[at]. */
export function writeDisplayWords(depth, from, count, lo, range, words, at) {
  for (let i = from, o = at, end = from + count; i < end; i += 1, o += 1) {
    const level = Math.round(((depth[i] - lo) / range) * 255);
    words[o] = 0xff000000 | (level << 16) | (level << 8) | level;
  }
}

/** Writes the full-contrast gray picture of a field into RGBA bytes (lowest value black, highest white). */
export function fillDisplayPixels(depth, rgba) {
  const { lo, range } = displayRange(depth);
  writeDisplayWords(depth, 0, depth.length, lo, range, new Uint32Array(rgba.buffer, rgba.byteOffset, depth.length), 0);
  return rgba;
}

export function depthToImageData(depth, width, height) {
  const image = new ImageData(width, height);
  fillDisplayPixels(depth, image.data);
  return image;
}

export function drawDepthToCanvas(canvas, depth, width, height) {
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d').putImageData(depthToImageData(depth, width, height), 0, 0);
}
