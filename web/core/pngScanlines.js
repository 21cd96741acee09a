// Reads the PNGs whose decoded pixels are their stored samples, whatever the decoder: 8 bits a sample,
// not interlaced, gray or RGB (with or without alpha), and no chunk that could make a decoder change a
// colour. Anything else, and any file that is not whole and well formed, is declined with null, so a
// caller can leave it to a full decoder. The inflated scanlines are handed on as they arrive, and
// createScanlineCutter unfilters them, wherever the caller runs it. Imports nothing from the page: Node
// has the same streams.
import { crc32 } from './crc32.js';
import { isCanceledRun } from './slicedRun.js';

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// Samples per pixel by colour type: gray, RGB, gray and alpha, RGBA. Palettes (3) are declined.
const CHANNELS = { 0: 1, 2: 3, 4: 2, 6: 4 };

// Chunks no decoder reads colours from. Colour space, gamma, significant bits, transparency, palettes,
// orientation (eXIf) and every chunk not known here decline the file.
const HARMLESS_CHUNKS = new Set(['tEXt', 'zTXt', 'iTXt', 'tIME', 'pHYs', 'bKGD']);

// Deflate inflates at most about 1032 to 1, so a piece of IDAT no longer than what is still to come over
// that ratio cannot overshoot it by more than MAX_DEFLATE_RATIO × MIN_PIECE: a crafted stream is stopped
// near the size its header implies.
const MAX_DEFLATE_RATIO = 1032;
const MIN_PIECE = 4096;
const MAX_PIECE = 1 << 20;

const chunkType = (bytes, at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
const uint32 = (bytes, at) => ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;

/** The blob's bytes in the pieces its stream delivers: exact small reads, and views of what has arrived. */
function createByteSource(blob) {
  const reader = blob.stream().getReader();
  let piece = new Uint8Array(0);
  let at = 0;
  async function some(limit) {
    while (at >= piece.length) {
      const { done, value } = await reader.read();
      if (done) return piece.subarray(0, 0);
      piece = value;
      at = 0;
    }
    const part = piece.subarray(at, Math.min(piece.length, at + limit));
    at += part.length;
    return part;
  }
  /** Exactly n bytes, or null when the file ends first. */
  async function exactly(n) {
    const out = new Uint8Array(n);
    for (let got = 0; got < n;) {
      const part = await some(n - got);
      if (part.length === 0) return null;
      out.set(part, got);
      got += part.length;
    }
    return out;
  }
  return { some, exactly, cancel: () => reader.cancel().catch(() => {}) };
}

// Each filter in its own small loop, run once a row over millions of bytes. Sub, Average and Paeth go
// through one channel at a time, keeping the bytes to the left in registers rather than reading back
// what was just stored; before the first pixel they are zero, as the format has it. Sums wrap to bytes.

function unfilterSub(row, bpp) {
  for (let channel = 0, n = row.length; channel < bpp; channel += 1) {
    let a = 0;
    for (let i = channel; i < n; i += bpp) {
      a = (row[i] + a) & 255;
      row[i] = a;
    }
  }
}

// Four bytes at a time, added bytewise: the low seven bits of each byte cannot carry out of it, and
// the top bit is the sum of the two top bits and that carry.
function unfilterUp(rowWords, aboveWords) {
  for (let i = 0, n = rowWords.length; i < n; i += 1) {
    const x = rowWords[i];
    const y = aboveWords[i];
    rowWords[i] = (((x & 0x7f7f7f7f) + (y & 0x7f7f7f7f)) | 0) ^ ((x ^ y) & 0x80808080);
  }
}

function unfilterAverage(row, above, bpp) {
  for (let channel = 0, n = row.length; channel < bpp; channel += 1) {
    let a = 0;
    for (let i = channel; i < n; i += bpp) {
      a = (row[i] + ((a + above[i]) >> 1)) & 255;
      row[i] = a;
    }
  }
}

// The neighbour (left a, above b, upper left c) nearest to a + b - c, ties going to a, then b. Chosen
// with masks, not branches, which noisy rows mispredict: each mask is all ones or zero.
function unfilterPaeth(row, above, bpp) {
  for (let channel = 0, n = row.length; channel < bpp; channel += 1) {
    let a = 0;
    let c = 0;
    for (let i = channel; i < n; i += bpp) {
      const b = above[i];
      const pa = Math.abs(b - c);
      const pb = Math.abs(a - c);
      const pc = Math.abs(a + b - c - c);
      const notA = ((pb - pa) | (pc - pa)) >> 31;
      const bc = b ^ ((b ^ c) & ((pc - pb) >> 31));
      a = (row[i] + (a ^ ((a ^ bc) & notA))) & 255;
      row[i] = a;
      c = b;
    }
  }
}

/** A scanline of `stride` bytes whose storage is padded to whole 32-bit words, with a view of them. */
function createScanline(stride) {
  const words = new Uint32Array(Math.ceil(stride / 4));
  return { bytes: new Uint8Array(words.buffer, 0, stride), words };
}

/**
 * Cuts the inflated stream of a PNG with `bpp` bytes a pixel into scanlines as it arrives and hands each
 * one, unfiltered and without its filter byte, to onRow(row, y); the array is reused for a later row.
 * Only two rows are ever held. push(bytes) is false once a filter byte is not 0..4 or onRow has answered
 * false.
 */
export function createScanlineCutter(width, bpp, onRow) {
  const stride = width * bpp;
  // Zeros above the first row.
  let above = createScanline(stride);
  let line = createScanline(stride);
  let filter = -1;
  let filled = 0;
  let y = 0;
  return function push(bytes) {
    for (let at = 0; at < bytes.length;) {
      if (filter < 0) {
        filter = bytes[at];
        at += 1;
        if (filter > 4) return false;
        continue;
      }
      const take = Math.min(stride - filled, bytes.length - at);
      line.bytes.set(bytes.subarray(at, at + take), filled);
      filled += take;
      at += take;
      if (filled < stride) continue;
      if (filter === 1) unfilterSub(line.bytes, bpp);
      else if (filter === 2) unfilterUp(line.words, above.words);
      else if (filter === 3) unfilterAverage(line.bytes, above.bytes, bpp);
      else if (filter === 4) unfilterPaeth(line.bytes, above.bytes, bpp);
      if (onRow(line.bytes, y) === false) return false;
      [above, line] = [line, above];
      y += 1;
      filter = -1;
      filled = 0;
    }
    return true;
  };
}

/**
 * The zlib stream of the IDAT chunks, inflated while it is written. Resolves finish() true only when the
 * stream was whole, checked by its own Adler-32, and gave exactly `expected` bytes, every one of which
 * push took; it stops reading as soon as more arrive than that. Each piece is push's from then on.
 */
function createInflater(expected, push, onProgress) {
  const stream = new DecompressionStream('deflate');
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  let produced = 0;
  let failed = false;
  let headerSeen = false;
  const consumed = (async () => {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return produced === expected;
      produced += value.length;
      onProgress?.(Math.min(1, produced / expected));
      if (produced > expected || !push(value)) {
        failed = true;
        reader.cancel().catch(() => {});
        return false;
      }
    }
  })().catch(() => false);
  return {
    nextPieceSize: () => Math.min(MAX_PIECE, Math.max(MIN_PIECE, Math.ceil((expected - produced) / MAX_DEFLATE_RATIO))),
    async write(bytes) {
      if (failed) return false;
      if (!headerSeen && bytes.length > 0) {
        headerSeen = true;
        // The header's window size (CINFO, 2^(8 + CINFO) bytes): one under the usual 32 KiB is
        // left to the full decoder, as engines differ on it.
        if (bytes[0] >> 4 < 7) {
          failed = true;
          return false;
        }
      }
      await writer.write(bytes);
      return !failed;
    },
    async finish() {
      if (failed) return false;
      await writer.close();
      return consumed;
    },
    cancel() {
      writer.abort().catch(() => {});
    },
  };
}

/**
 * Reads `blob` as a PNG of the kind described above. start({ width, height, channels }) is asked first and
 * returns push(bytes), which gets the inflated scanlines, filter bytes and all, in order and in pieces as
 * they are inflated (each piece push's own, to keep or to transfer), and may answer false to stop; or
 * start returns null to decline. Resolves { width, height, channels } once every chunk's CRC, the zlib
 * stream and its exact length (never more reaches push) and the closing IEND have been checked; null
 * when anything is declined or amiss. `pause`, when given, is awaited between pieces of the file (a
 * canceled run it rejects with passes through), and `onProgress` told the share of the scanlines
 * inflated so far.
 */
export async function readPlainPng(blob, start, { pause = null, onProgress = null } = {}) {
  const source = createByteSource(blob);
  let inflater = null;
  try {
    const head = await source.exactly(33);
    if (!head || SIGNATURE.some((b, i) => head[i] !== b)) return null;
    if (uint32(head, 8) !== 13 || chunkType(head, 12) !== 'IHDR' || crc32(head.subarray(12, 29)) !== uint32(head, 29)) return null;
    const width = uint32(head, 16);
    const height = uint32(head, 20);
    const channels = CHANNELS[head[25]];
    // Bit depth 8, deflate, the one filter method, no interlace.
    if (width === 0 || height === 0 || head[24] !== 8 || !channels || head[26] !== 0 || head[27] !== 0 || head[28] !== 0) return null;
    const header = { width, height, channels };
    const push = start(header);
    if (!push) return null;
    inflater = createInflater(height * (1 + width * channels), push, onProgress);

    // IDAT chunks come in one unbroken run.
    let idat = 'before';
    for (;;) {
      const chunkHead = await source.exactly(8);
      if (!chunkHead) return null;
      const length = uint32(chunkHead, 0);
      const type = chunkType(chunkHead, 4);
      if (type === 'IDAT') {
        if (idat === 'after') return null;
        idat = 'in';
      } else {
        if (idat === 'in') idat = 'after';
        if (type === 'IEND' ? length !== 0 : !HARMLESS_CHUNKS.has(type)) return null;
      }
      if (length > 0x7fffffff) return null;
      let crc = crc32(chunkHead.subarray(4, 8));
      for (let left = length; left > 0;) {
        const part = await source.some(type === 'IDAT' ? Math.min(left, inflater.nextPieceSize()) : left);
        if (part.length === 0) return null;
        crc = crc32(part, crc);
        left -= part.length;
        if (type === 'IDAT' && !(await inflater.write(part))) return null;
        await pause?.();
      }
      const stored = await source.exactly(4);
      if (!stored || uint32(stored, 0) !== crc) return null;
      if (type === 'IEND') break;
    }
    if ((await source.some(1)).length !== 0) return null;
    const whole = await inflater.finish();
    inflater = null;
    return whole ? header : null;
  } catch (error) {
    if (isCanceledRun(error)) throw error;
    // A stream the inflater rejects, or a read that fails: left to the full decoder.
    return null;
  } finally {
    inflater?.cancel();
    source.cancel();
  }
}
