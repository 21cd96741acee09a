// PNG fixtures made and taken apart chunk by chunk, with CRCs from Node's zlib, so a test can split the
// data, add chunks or edit the header of a file pngjs wrote.
import { crc32 } from 'node:zlib';
import pngjs from 'pngjs';
import { seededRandom } from './seededRandom.mjs';

const { PNG } = pngjs;
const CHANNELS = { 0: 1, 2: 3, 4: 2, 6: 4 };

/**
 * Samples in the colour type's own layout that give every filter work to do: extremes that wrap, ties
 * for Paeth, runs and noise. Alpha, where there is one, is opaque.
 */
export function samples(width, height, colorType, seed) {
  const channels = CHANNELS[colorType];
  const random = seededRandom(seed);
  const data = Buffer.alloc(width * height * channels);
  for (let i = 0; i < data.length; i += 1) {
    const pick = random();
    data[i] = pick < 0.3 ? [0, 1, 254, 255][Math.floor(random() * 4)] : pick < 0.5 ? data[i - channels] ?? 7 : Math.floor(random() * 256);
  }
  if (channels === 2 || channels === 4) for (let i = channels - 1; i < data.length; i += channels) data[i] = 255;
  return data;
}

/**
 * Samples (128 + stepX x + stepY y + 17 channel) mod 256, opaque. Paeth breaks its ties by order, and
 * random samples seldom tie: steps (2, -1) tie the byte above with the one above-left, (1, -2) the byte to
 * the left with the one above-left, each with a different value, so the order shows.
 */
export function gradient(width, height, colorType, stepX, stepY) {
  const channels = CHANNELS[colorType];
  const data = Buffer.alloc(width * height * channels);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      for (let c = 0; c < channels; c += 1) data[(y * width + x) * channels + c] = 128 + stepX * x + stepY * y + 17 * c;
    }
  }
  if (channels === 2 || channels === 4) for (let i = channels - 1; i < data.length; i += channels) data[i] = 255;
  return data;
}

/** pngjs' file of those samples; `options` go to its writer (filterType, bitDepth). */
export function encode(width, height, colorType, data, options = {}) {
  const hasAlpha = colorType === 4 || colorType === 6;
  const png = new PNG({ width, height, colorType, inputColorType: colorType, inputHasAlpha: hasAlpha, bitDepth: options.bitDepth ?? 8 });
  png.data = data;
  return PNG.sync.write(png, { colorType, inputColorType: colorType, inputHasAlpha: hasAlpha, ...options });
}

export function parseChunks(file) {
  const chunks = [];
  for (let at = 8; at < file.length;) {
    const length = file.readUInt32BE(at);
    chunks.push({ type: file.toString('latin1', at + 4, at + 8), data: file.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  return chunks;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), 8 + data.length);
  return out;
}

export const assemble = (chunks) => Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), ...chunks.map((c) => chunk(c.type, c.data))]);

/** The same file with its zlib stream cut into `pieces` IDAT chunks. */
export function splitIdat(file, pieces) {
  const chunks = parseChunks(file);
  const stream = Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data));
  const step = Math.ceil(stream.length / pieces);
  const idats = Array.from({ length: pieces }, (_, k) => ({ type: 'IDAT', data: stream.subarray(k * step, (k + 1) * step) }));
  return assemble([chunks[0], ...idats, chunks.at(-1)]);
}

/** The same file with chunks added right after IHDR (or before IEND). */
export function withChunks(file, added, { beforeEnd = false } = {}) {
  const chunks = parseChunks(file);
  const at = beforeEnd ? chunks.length - 1 : 1;
  return assemble([...chunks.slice(0, at), ...added, ...chunks.slice(at)]);
}

/** The same file with its IHDR data edited by `edit` and its CRC made good again. */
export function withHeader(file, edit) {
  const chunks = parseChunks(file);
  const ihdr = Buffer.from(chunks[0].data);
  edit(ihdr);
  return assemble([{ type: 'IHDR', data: ihdr }, ...chunks.slice(1)]);
}

/** A gray file whose IDAT holds exactly this zlib stream. */
export function grayWithStream(width, height, stream) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  return assemble([{ type: 'IHDR', data: ihdr }, { type: 'IDAT', data: stream }, { type: 'IEND', data: Buffer.alloc(0) }]);
}

