// The one grayscale PNG writer behind the 8-bit and 16-bit exports: signature, IHDR, a single IDAT
// holding one zlib stream of unfiltered rows, IEND. It also writes the 8-bit RGBA images of a project's
// depth assets, exactly (a canvas would premultiply them). Imports nothing from the DOM.
import { crc32 } from './crc32.js';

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

/** Every row: the filter byte 0 (None), then its samples; 16-bit samples big-endian. */
function createScanlines(depth, width, height, bitDepth) {
  const writeRow = bitDepth === 16 ? writeRow16 : writeRow8;
  const rowBytes = 1 + (width * bitDepth) / 8;
  const out = new Uint8Array(rowBytes * height);
  for (let y = 0; y < height; y += 1) writeRow(depth, y * width, width, out, y * rowBytes + 1);
  return out;
}

/**
 * One zlib stream through the platform's streaming compressor. Returns the output pieces and
 * their CRC-32 continued from `crc`, summed as each piece arrives.
 */
async function deflateBytes(bytes, crc) {
  const stream = new CompressionStream('deflate');
  const writer = stream.writable.getWriter();
  // Written without waiting: the compressor only drains while its output is being read.
  const writing = writer.write(bytes).then(() => writer.close());
  writing.catch(() => {});
  const reader = stream.readable.getReader();
  const parts = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parts.push(value);
    length += value.length;
    crc = crc32(value, crc);
  }
  await writing;
  return { parts, length, crc };
}

function assertPngSize(width, height) {
  if (!Number.isInteger(width) || width <= 0) throw new RangeError('PNG width must be a positive integer.');
  if (!Number.isInteger(height) || height <= 0) throw new RangeError('PNG height must be a positive integer.');
}

async function assemblePng(width, height, bitDepth, colourType, scanlines) {
  if (typeof globalThis.CompressionStream !== 'function') {
    throw new Error('CompressionStream is not available in this browser.');
  }
  const idat = await deflateBytes(scanlines, crc32(asciiBytes('IDAT')));
  // The Blob constructor joins the pieces into the one file buffer.
  return new Blob(
    [
      PNG_SIGNATURE,
      ...createIhdrChunk(width, height, bitDepth, colourType),
      ...createChunk('IDAT', idat.parts, idat.length, idat.crc),
      ...chunkFromBytes('IEND', new Uint8Array(0)),
    ],
    { type: 'image/png' },
  );
}

/**
 * Encodes a row-major Float32Array of 0..1 samples as a grayscale PNG Blob of bit depth 8 or 16.
 * Every sample is read before the first await, so later changes to `depth` do not reach the file.
 */
export async function encodeGrayscalePng(depth, width, height, bitDepth) {
  assertPngSize(width, height);
  if (!(depth instanceof Float32Array)) throw new TypeError('Depth data must be a Float32Array.');
  if (depth.length !== width * height) throw new RangeError('Depth data size does not match width and height.');
  return assemblePng(width, height, bitDepth, COLOUR_TYPE_GRAY, createScanlines(depth, width, height, bitDepth));
}

/** Encodes 8-bit RGBA bytes (row-major, four a pixel) as an RGBA PNG Blob; the bytes are copied at once. */
export async function encodeRgbaPng(rgba, width, height) {
  assertPngSize(width, height);
  if (!(rgba instanceof Uint8Array || rgba instanceof Uint8ClampedArray) || rgba.length !== width * height * 4) {
    throw new RangeError('RGBA data size does not match width and height.');
  }
  const rowBytes = 1 + width * 4;
  const scanlines = new Uint8Array(rowBytes * height);
  for (let y = 0; y < height; y += 1) scanlines.set(rgba.subarray(y * width * 4, (y + 1) * width * 4), y * rowBytes + 1);
  return assemblePng(width, height, 8, COLOUR_TYPE_RGBA, scanlines);
}
