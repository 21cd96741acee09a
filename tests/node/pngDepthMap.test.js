// PNGs read straight into depths, checked against pngjs' decode of the same file through the canvas
// path's own luma arithmetic; and the files that path must leave to the browser's decoder.
import test from 'node:test';
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import pngjs from 'pngjs';
import { isUnitField, loadDepthMapFromFile, lumaInPlace, readPngDepthMap } from '../../web/core/depthMap.js';
import { isCanceledRun } from '../../web/core/slicedRun.js';
import { assemble, encode, gradient, grayWithStream, parseChunks, samples, splitIdat, withChunks, withHeader } from './pngFixtures.mjs';

const { PNG } = pngjs;

/** What the canvas path makes of pngjs' decode: RGBA bytes through lumaInPlace. */
function referenceDepth(file) {
  const { width, height, data } = PNG.sync.read(file);
  return lumaInPlace(new Uint8Array(data), width * height);
}

async function assertSameAsReference(file, label) {
  const map = await readPngDepthMap(new Blob([file]));
  assert.ok(map, `${label}: read directly`);
  const { width, height } = PNG.sync.read(file);
  assert.deepEqual([map.width, map.height], [width, height], label);
  assert.ok(map.depth instanceof Float32Array && map.depth.length === width * height, label);
  assert.ok(isUnitField(map.depth), `${label}: marked as a unit field`);
  const ours = new Uint32Array(map.depth.buffer, map.depth.byteOffset, map.depth.length);
  const theirs = new Uint32Array(referenceDepth(file).buffer, 0, width * height);
  for (let i = 0; i < ours.length; i += 1) {
    if (ours[i] !== theirs[i]) assert.fail(`${label}: pixel ${i} reads ${map.depth[i]}, the reference ${new Float32Array(theirs.buffer)[i]}`);
  }
}

test('every filter, colour type and awkward size reads bit for bit as the canvas path would', async () => {
  const sizes = [[7, 5], [1, 9], [13, 1], [1, 1], [64, 3]];
  let seed = 1;
  for (const colorType of [0, 2, 4, 6]) {
    for (const filterType of [0, 1, 2, 3, 4]) {
      for (const [width, height] of sizes) {
        const file = encode(width, height, colorType, samples(width, height, colorType, seed += 1), { filterType });
        await assertSameAsReference(file, `colour type ${colorType}, filter ${filterType}, ${width} × ${height}`);
      }
    }
  }
});

test('mixed filters, several IDAT chunks and harmless chunks read the same', async () => {
  const gray = encode(301, 77, 0, samples(301, 77, 0, 90));
  const rgb = encode(99, 40, 2, samples(99, 40, 2, 91));
  const small = encode(13, 6, 2, samples(13, 6, 2, 92));
  const text = { type: 'tEXt', data: Buffer.from('Comment\0relief') };
  const harmless = [
    text, { type: 'pHYs', data: Buffer.from([0, 0, 11, 19, 0, 0, 11, 19, 1]) }, { type: 'bKGD', data: Buffer.from([0, 0]) },
    { type: 'iTXt', data: Buffer.from('Title\0\0\0\0\0Q') }, { type: 'zTXt', data: Buffer.concat([Buffer.from('Note\0\0'), deflateSync('x')]) },
  ];
  const cases = [
    ['gray, adaptive filters', gray],
    ['gray in 40 IDAT chunks', splitIdat(gray, 40)],
    ['RGB with one-byte IDAT chunks', splitIdat(small, parseChunks(small).find((c) => c.type === 'IDAT').data.length)],
    ['RGB in 3 IDAT chunks', splitIdat(rgb, 3)],
    ['gray after text, pHYs, bKGD, iTXt and zTXt', withChunks(gray, harmless)],
    ['RGB with text and a time between the data and IEND', withChunks(rgb, [text, { type: 'tIME', data: Buffer.from([7, 232, 1, 2, 3, 4, 5]) }], { beforeEnd: true })],
  ];
  for (const [label, file] of cases) await assertSameAsReference(file, label);
});

test('Paeth ties are broken in the order the format sets', async () => {
  for (const colorType of [0, 2]) {
    for (const [stepX, stepY] of [[2, -1], [1, -2], [6, -3], [3, -6]]) {
      const file = encode(40, 12, colorType, gradient(40, 12, colorType, stepX, stepY), { filterType: 4 });
      await assertSameAsReference(file, `colour type ${colorType}, steps ${stepX}, ${stepY}`);
    }
  }
});

/** The same zlib stream with its header's window size (CINFO) changed, the check bits made good again. */
function withZlibWindow(stream, cinfo) {
  const out = Buffer.from(stream);
  out[0] = (cinfo << 4) | 8;
  out[1] &= 0xe0;
  out[1] |= 31 - ((out[0] * 256 + out[1]) % 31 || 31);
  return out;
}

test('files whose decode only the browser can say, and broken ones, are declined', async () => {
  const width = 9;
  const height = 4;
  const gray = encode(width, height, 0, samples(width, height, 0, 7));
  const rows = (count, stride = width) => Buffer.concat(Array.from({ length: count }, () => Buffer.concat([Buffer.from([0]), Buffer.alloc(stride, 9)])));
  const flipped = (file, at) => Object.assign(Buffer.from(file), { [at]: file[at] ^ 1 });
  const idatAt = gray.indexOf('IDAT', 0, 'latin1');
  const iendAt = gray.indexOf('IEND', 0, 'latin1');
  const zlibStream = deflateSync(rows(height));
  const badAdler = Buffer.from(zlibStream);
  badAdler[badAdler.length - 1] ^= 1;
  const rgbaSamples = samples(width, height, 6, 8);
  rgbaSamples[4 * 5 + 3] = 254;
  const grayAlphaSamples = samples(width, height, 4, 9);
  grayAlphaSamples[2 * 35 + 1] = 0;
  const cases = [
    ['interlaced', withHeader(gray, (h) => { h[12] = 1; })],
    ['16-bit', encode(width, height, 0, Buffer.alloc(width * height * 2, 3), { bitDepth: 16 })],
    ['palette', withHeader(gray, (h) => { h[9] = 3; })],
    ['a bit depth of 4', withHeader(gray, (h) => { h[8] = 4; })],
    ['zero width', withHeader(gray, (h) => { h.writeUInt32BE(0, 0); })],
    ...['gAMA', 'iCCP', 'sRGB', 'cHRM', 'sBIT', 'tRNS', 'eXIf', 'PLTE', 'quIl'].map((type) => [`a ${type} chunk`, withChunks(gray, [{ type, data: Buffer.alloc(4, 1) }])]),
    ['a bad IHDR CRC', flipped(gray, 29)],
    ['a bad IDAT CRC', flipped(gray, idatAt + 4 + gray.readUInt32BE(idatAt - 4))],
    ['a changed IDAT byte', flipped(gray, idatAt + 6)],
    ['a bad IEND CRC', flipped(gray, iendAt + 5)],
    ['a bad signature', flipped(gray, 1)],
    ['cut in the data', gray.subarray(0, idatAt + 10)],
    ['no IEND', gray.subarray(0, iendAt - 4)],
    ['bytes after IEND', Buffer.concat([gray, Buffer.from([0])])],
    ['IDAT chunks parted by text', (() => {
      const file = splitIdat(gray, 2);
      const chunks = parseChunks(file);
      return assemble([chunks[0], chunks[1], { type: 'tEXt', data: Buffer.from('a\0b') }, ...chunks.slice(2)]);
    })()],
    ['a row more inflated than the header implies', grayWithStream(width, height, deflateSync(rows(height + 1)))],
    ['one byte more inflated', grayWithStream(width, height, deflateSync(Buffer.concat([rows(height), Buffer.from([0])])))],
    ['one byte short', grayWithStream(width, height, deflateSync(rows(height).subarray(1)))],
    ['a filter byte of 5', grayWithStream(width, height, deflateSync(Object.assign(rows(height), { [width + 1]: 5 })))],
    ['a bad Adler-32', grayWithStream(width, height, badAdler)],
    ['a raw deflate stream', grayWithStream(width, height, zlibStream.subarray(2, -4))],
    ...[[0, '256-byte'], [6, '16 KiB']].map(([cinfo, size]) => [`a zlib header declaring a ${size} window`,
      grayWithStream(width, height, withZlibWindow(zlibStream, cinfo))]),
    ['an 8000 × 8000 header over a tiny stream', withHeader(gray, (h) => { h.writeUInt32BE(8000, 0); h.writeUInt32BE(8000, 4); })],
    ['over the size limit', withHeader(gray, (h) => { h.writeUInt32BE(8193, 0); h.writeUInt32BE(8192, 4); })],
    ['RGBA with one pixel at alpha 254', encode(width, height, 6, rgbaSamples)],
    ['gray and alpha with one clear pixel', encode(width, height, 4, grayAlphaSamples)],
    ['empty', Buffer.alloc(0)],
  ];
  assert.ok(await readPngDepthMap(new Blob([gray])), 'the file the broken ones start from reads');
  for (const [label, file] of cases) assert.equal(await readPngDepthMap(new Blob([file])), null, label);
});

test('a stream that inflates far past its header is stopped early, not inflated whole', async (t) => {
  // A 1 × 1 gray header over 128 MiB of zeros: about 128 KiB of stream, delivered in one piece.
  const bomb = grayWithStream(1, 1, deflateSync(Buffer.alloc(128 << 20), { level: 9 }));
  const Inflate = globalThis.DecompressionStream;
  t.after(() => { globalThis.DecompressionStream = Inflate; });
  let fed = 0;
  globalThis.DecompressionStream = function countingInflate(format) {
    const inner = new Inflate(format);
    const writer = inner.writable.getWriter();
    const writable = new WritableStream({
      write(bytes) { fed += bytes.length; return writer.write(bytes); },
      close: () => writer.close(),
      abort: (reason) => writer.abort(reason),
    });
    return { readable: inner.readable, writable };
  };
  assert.equal(await readPngDepthMap(new Blob([bomb])), null);
  assert.ok(fed < bomb.length / 4, `the inflater was given ${fed} of ${bomb.length} bytes`);
});

test('loading takes the direct path, after the size refusal from the header', async () => {
  // No canvas in Node: a map comes back only from the direct path.
  const file = encode(5, 3, 2, samples(5, 3, 2, 3));
  const map = await loadDepthMapFromFile(new Blob([file]));
  assert.deepEqual(Array.from(map.depth), Array.from(referenceDepth(file)));
  assert.deepEqual([map.width, map.height], [5, 3]);
  const huge = withHeader(file, (h) => { h.writeUInt32BE(20000, 0); h.writeUInt32BE(20000, 4); });
  await assert.rejects(loadDepthMapFromFile(new Blob([huge])), { message: '20000 × 20000 pixels is over the 16384 pixel limit on a side', tooLarge: true });
});

test('loading on the page tells how far it has got and stops once it is no longer current', async () => {
  const file = encode(900, 700, 2, samples(900, 700, 2, 8));
  const progress = [];
  const map = await loadDepthMapFromFile(new Blob([file]), { onProgress: (p) => progress.push(p) });
  assert.deepEqual(Array.from(map.depth), Array.from(referenceDepth(file)));
  assert.ok(progress.length > 2 && progress.every((p, i) => p > 0 && p <= 1 && (i === 0 || p > progress[i - 1])), progress.join(' '));
  let current = true;
  const superseded = loadDepthMapFromFile(new Blob([file]), { isCurrent: () => current, onProgress: () => { current = false; } });
  assert.ok(isCanceledRun(await superseded.catch((error) => error)));
});
