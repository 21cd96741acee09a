// The one grayscale PNG writer behind the 8-bit and 16-bit exports: signature, IHDR, a single IDAT
// holding one zlib stream of unfiltered rows, IEND. It also writes the 8-bit RGBA images of a project's
// depth assets, exactly (a canvas would premultiply them). The rows are compressed in a worker
// (depthWorker.js) where there is one. Imports nothing from the DOM.
import { crc32, noteBlobCrc } from './crc32.js';
import { isWorkerFailure, startWorkerJob } from './depthWorkers.js';
import { createTurnPacer } from './slicedRun.js';

const PNG_SIGNATURE = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);

function writeUint32BE(target, offset, value) {
  target[offset] = (value >>> 24) & 255;
  target[offset + 1] = (value >>> 16) & 255;
  target[offset + 2] = (value >>> 8) & 255;
  target[offset + 3] = value & 255;
}

function asciiBytes(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/** The parts of one chunk: length and type, the data pieces, then the CRC of type and data. */
function createChunk(type, dataParts, length, crc) {
  const head = new Uint8Array(8);
  writeUint32BE(head, 0, length);
  head.set(asciiBytes(type), 4);
  const tail = new Uint8Array(4);
  writeUint32BE(tail, 0, crc);
  return [head, ...dataParts, tail];
}

function chunkFromBytes(type, data) {
  return createChunk(type, [data], data.length, crc32(data, crc32(asciiBytes(type))));
}

const COLOUR_TYPE_GRAY = 0;
const COLOUR_TYPE_RGBA = 6;

function createIhdrChunk(width, height, bitDepth, colourType) {
  const data = new Uint8Array(13);
  writeUint32BE(data, 0, width);
  writeUint32BE(data, 4, height);
  data[8] = bitDepth;
  data[9] = colourType;
  // compression 0, filter method 0, no interlace: already zero
  return chunkFromBytes('IHDR', data);
}

// q = round(v × max) with v clamped to 0..1, halves up; NaN and both infinities count as 0.
// A NaN survives the clamp and truncates to 0; −∞ clamps to 0; +∞ is caught first.
// v × max + 0.5 is exact in double for every float32 v, so truncating it rounds correctly.
function writeRow8(depth, i, width, out, o) {
  for (const end = i + width; i < end; i += 1, o += 1) {
    const v = depth[i];
    out[o] = v === Infinity ? 0 : (Math.min(Math.max(v, 0), 1) * 255 + 0.5) | 0;
  }
}

function writeRow16(depth, i, width, out, o) {
  for (const end = i + width; i < end; i += 1, o += 2) {
    const v = depth[i];
    const q = v === Infinity ? 0 : (Math.min(Math.max(v, 0), 1) * 65535 + 0.5) | 0;
    out[o] = q >>> 8;
    out[o + 1] = q & 255;
  }
}

/** Each of `rows` rows of `depth`: the filter byte 0 (None), then its samples; 16-bit samples big-endian. */
function createScanlines(depth, width, rows, bitDepth) {
  const writeRow = bitDepth === 16 ? writeRow16 : writeRow8;
  const rowBytes = 1 + (width * bitDepth) / 8;
  const out = new Uint8Array(rowBytes * rows);
  for (let y = 0; y < rows; y += 1) writeRow(depth, y * width, width, out, y * rowBytes + 1);
  return out;
}

/** RGBA rows with their filter bytes (0, None). */
function createRgbaScanlines(rgba, width, rows) {
  const rowBytes = 1 + width * 4;
  const scanlines = new Uint8Array(rowBytes * rows);
  for (let y = 0; y < rows; y += 1) scanlines.set(rgba.subarray(y * width * 4, (y + 1) * width * 4), y * rowBytes + 1);
  return scanlines;
}

function assertPngSize(width, height) {
  if (!Number.isInteger(width) || width <= 0) throw new RangeError('PNG width must be a positive integer.');
  if (!Number.isInteger(height) || height <= 0) throw new RangeError('PNG height must be a positive integer.');
}

function assertCompressor() {
  if (typeof globalThis.CompressionStream !== 'function') {
    throw new Error('CompressionStream is not available in this browser.');
  }
}

/**
 * A PNG written a piece of rows at a time, in order: `kind` "gray" takes rows of 0..1 samples (a
 * Float32Array) at `bitDepth` 8 or 16, "rgba" rows of 8-bit RGBA bytes. write(rows) resolves once
 * those rows are compressed; finish() gives the file. One zlib stream through the platform's streaming
 * compressor, its output's CRC-32 summed as it arrives; `onRows` hears how many rows are in.
 */
export function createPngStreamEncoder({ kind, width, height, bitDepth = 8 }, { onRows = null } = {}) {
  assertCompressor();
  const stream = new CompressionStream('deflate');
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const parts = [];
  let length = 0;
  let crc = crc32(asciiBytes('IDAT'));
  let rowsIn = 0;
  // The compressor only drains while its output is being read.
  const draining = (async () => {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      parts.push(value);
      length += value.length;
      crc = crc32(value, crc);
    }
  })();
  draining.catch(() => {});
  const samplesPerRow = kind === 'rgba' ? width * 4 : width;
  return {
    async write(rows) {
      const count = rows.length / samplesPerRow;
      const scanlines = kind === 'rgba' ? createRgbaScanlines(rows, width, count) : createScanlines(rows, width, count, bitDepth);
      await writer.write(scanlines);
      rowsIn += count;
      onRows?.(rowsIn);
    },
    /** The file: { blob, crc }, the CRC-32 of all of its bytes noted for the Blob too (see noteBlobCrc). */
    async finish() {
      await writer.close();
      await draining;
      const colourType = kind === 'rgba' ? COLOUR_TYPE_RGBA : COLOUR_TYPE_GRAY;
      const file = [
        PNG_SIGNATURE,
        ...createIhdrChunk(width, height, kind === 'rgba' ? 8 : bitDepth, colourType),
        ...createChunk('IDAT', parts, length, crc),
        ...chunkFromBytes('IEND', new Uint8Array(0)),
      ];
      let fileCrc = 0;
      for (const part of file) fileCrc = crc32(part, fileCrc);
      // The Blob constructor joins the pieces into the one file buffer.
      const blob = new Blob(file, { type: 'image/png' });
      noteBlobCrc(blob, fileCrc);
      return { blob, crc: fileCrc };
    },
  };
}

// Samples a piece of rows holds: the page hands the worker, or its own compressor, this many at once.
// A piece for the worker is a fresh copy, whose page faults cost more than the copying.
const PIECE_SAMPLES = 1 << 18;
const PAGE_PIECE_SAMPLES = 1 << 18;
// An image of more samples than this is encoded in the worker.
const WORKER_SAMPLES = 1 << 20;

/**
 * Encodes `source` (samplesPerRow values a row, `height` rows) in the worker where there is one, else on
 * the page; between pieces `pause` is awaited. The pieces are copies, so `source` is only read. A small
 * image is encoded on the page: it costs less than a worker takes to come up.
 */
async function encodeRows(header, source, samplesPerRow, { onProgress, isCurrent }) {
  const { height } = header;
  const pause = createTurnPacer({ isCurrent });
  const report = onProgress && ((rows) => onProgress(rows / height));
  const job = source.length > WORKER_SAMPLES ? await startWorkerJob({ type: 'encode', ...header }, [], { onProgress, isCurrent }) : null;
  if (job) {
    const rowsPerPiece = Math.max(1, Math.floor(PIECE_SAMPLES / samplesPerRow));
    try {
      for (let y = 0; y < height; y += rowsPerPiece) {
        const piece = source.slice(y * samplesPerRow, Math.min(height, y + rowsPerPiece) * samplesPerRow);
        job.post({ rows: piece }, [piece.buffer]);
        await pause();
      }
      job.post({ end: true });
      const { blob, crc } = await job.result;
      noteBlobCrc(blob, crc);
      return blob;
    } catch (error) {
      job.cancel();
      if (!isWorkerFailure(error)) throw error;
    }
  }
  const encoder = createPngStreamEncoder(header, { onRows: report });
  const rowsPerPiece = Math.max(1, Math.floor(PAGE_PIECE_SAMPLES / samplesPerRow));
  for (let y = 0; y < height; y += rowsPerPiece) {
    await encoder.write(source.subarray(y * samplesPerRow, Math.min(height, y + rowsPerPiece) * samplesPerRow));
    await pause();
  }
  return (await encoder.finish()).blob;
}

/**
 * Encodes a row-major Float32Array of 0..1 samples as a grayscale PNG Blob of bit depth 8 or 16, in a
 * worker where there is one, else on the page in short turns. Every sample is read before the first
 * await (a copy is taken), so later changes to `depth` do not reach the file; a caller that keeps
 * `depth` unchanged until the promise settles says so with `stable`, and the copy is spared. Progress
 * (0 to 1) goes to `onProgress`; once `isCurrent()` is false the encode rejects with canceledRunError().
 */
export async function encodeGrayscalePng(depth, width, height, bitDepth, { stable = false, onProgress = null, isCurrent = () => true } = {}) {
  assertPngSize(width, height);
  if (!(depth instanceof Float32Array)) throw new TypeError('Depth data must be a Float32Array.');
  if (depth.length !== width * height) throw new RangeError('Depth data size does not match width and height.');
  const source = stable ? depth : depth.slice();
  assertCompressor();
  return encodeRows({ kind: 'gray', width, height, bitDepth }, source, width, { onProgress, isCurrent });
}

/** Encodes 8-bit RGBA bytes (row-major, four a pixel) as an RGBA PNG Blob; read as encodeGrayscalePng reads. */
export async function encodeRgbaPng(rgba, width, height, { stable = false, onProgress = null, isCurrent = () => true } = {}) {
  assertPngSize(width, height);
  if (!(rgba instanceof Uint8Array || rgba instanceof Uint8ClampedArray) || rgba.length !== width * height * 4) {
    throw new RangeError('RGBA data size does not match width and height.');
  }
  const source = stable ? rgba : rgba.slice();
  assertCompressor();
  return encodeRows({ kind: 'rgba', width, height }, source, width * 4, { onProgress, isCurrent });
}
