import test from 'node:test';
import assert from 'node:assert/strict';
import {
  depthMapSizeProblem, fieldsWhilePending, fillDisplayPixels, MAX_DEPTH_MAP_PIXELS, padDepthMap, paddedDepthMapSize, readDeclaredImageSize,
} from '../../web/core/depthMap.js';

const field = (w, h, fn = (x, y) => (y * w + x + 1) / (w * h)) =>
  Float32Array.from({ length: w * h }, (_, i) => fn(i % w, Math.floor(i / w)));

test('a margin that amounts to nothing returns the very field it was given', () => {
  const depth = field(4, 3);
  for (const margin of [0, '', 'wide', -5, null, undefined, NaN]) {
    const out = padDepthMap(depth, 4, 3, margin);
    assert.equal(out.depth, depth, `margin ${String(margin)}`);
    assert.deepEqual([out.width, out.height], [4, 3]);
  }
});

test('margin sizes: each side gets round(side × p/100), halves up, products in double precision', () => {
  const cases = [
    // [w, h, margin, padded w, padded h]
    [100, 100, 60, 200, 200], // above 50 acts as 50
    [100, 100, 12.5, 126, 126], // 12.5 is not rounded: 12.5 px rounds up to 13
    [100, 100, '12.5', 126, 126],
    [1, 1, 50, 3, 3],
    [50, 50, 29, 78, 78], // 50 × 0.29 = 14.499999999999998
    [1000, 500, 10, 1200, 600],
    [800, 600, 10, 960, 720],
  ];
  for (const [w, h, m, pw, ph] of cases) {
    const size = paddedDepthMapSize(w, h, m);
    assert.deepEqual([size.width, size.height], [pw, ph], `${w}×${h} at ${m}`);
  }
});

test('the map sits inside a zero margin, rows copied whole', () => {
  const depth = field(1000, 500);
  const out = padDepthMap(depth, 1000, 500, 10);
  assert.deepEqual([out.width, out.height], [1200, 600]);
  assert.notEqual(out.depth, depth);
  for (const [x, y] of [[99, 50], [1100, 50], [100, 49], [100, 550], [0, 0], [1199, 599]]) assert.equal(out.depth[y * 1200 + x], 0, `${x},${y}`);
  for (const [x, y] of [[0, 0], [999, 0], [0, 499], [999, 499], [517, 233]]) {
    assert.equal(out.depth[(y + 50) * 1200 + x + 100], depth[y * 1000 + x], `${x},${y}`);
  }
  const one = padDepthMap(Float32Array.of(0.75), 1, 1, 50);
  assert.deepEqual(Array.from(one.depth), [0, 0, 0, 0, 0.75, 0, 0, 0, 0]);
});

test('a margin whose padded field passes the size limit is refused', () => {
  const side = Math.sqrt(MAX_DEPTH_MAP_PIXELS); // 8192
  assert.throws(() => padDepthMap(new Float32Array(1), side, side, 10), /too large.*8192 × 8192/);
  assert.throws(() => padDepthMap(new Float32Array(1), 16000, 10, 10), /16384/);
});

test('display levels stretch the field to full contrast', () => {
  const levels = (values) => {
    const rgba = fillDisplayPixels(Float32Array.from(values), new Uint8ClampedArray(values.length * 4));
    for (let i = 0; i < values.length; i += 1) {
      assert.equal(rgba[i * 4], rgba[i * 4 + 1]);
      assert.equal(rgba[i * 4], rgba[i * 4 + 2]);
      assert.equal(rgba[i * 4 + 3], 255);
    }
    return values.map((_, i) => rgba[i * 4]);
  };
  assert.deepEqual(levels([0.4, 0.4, 0.4]), [0, 0, 0]);
  assert.deepEqual(levels([0.2, 0.3, 0.2]), [0, 255, 0]);
  assert.deepEqual(levels([0, 0.5, 1]), [0, 128, 255]);
});

test('declared sizes are read from PNG and JPEG headers without decoding', async () => {
  const png = new Uint8Array(33);
  png.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(png.buffer).setUint32(16, 100000);
  new DataView(png.buffer).setUint32(20, 3);
  assert.deepEqual(await readDeclaredImageSize(new Blob([png])), { width: 100000, height: 3 });
  // SOI, an APP0 segment of 16 bytes, then SOF2 (progressive) declaring 300 high and 20000 wide.
  const jpeg = Uint8Array.of(0xff, 0xd8, 0xff, 0xe0, 0, 16, ...new Array(14).fill(0), 0xff, 0xc2, 0, 17, 8, 0x01, 0x2c, 0x4e, 0x20, 3);
  assert.deepEqual(await readDeclaredImageSize(new Blob([jpeg])), { width: 20000, height: 300 });
  assert.equal(await readDeclaredImageSize(new Blob([Uint8Array.of(1, 2, 3)])), null);
});

/** Bytes from a list of numbers and ASCII strings, little-endian fields written afterwards. */
function header(parts, fields = []) {
  const bytes = [];
  for (const part of parts) {
    if (typeof part === 'string') bytes.push(...Array.from(part, (c) => c.charCodeAt(0)));
    else bytes.push(part);
  }
  const out = new Uint8Array(Math.max(40, bytes.length));
  out.set(bytes);
  const view = new DataView(out.buffer);
  for (const [at, size, value] of fields) {
    if (size === 2) view.setUint16(at, value, true);
    else if (size === 4) view.setInt32(at, value, true);
    else for (let i = 0; i < 3; i += 1) out[at + i] = (value >> (8 * i)) & 0xff; // 24-bit
  }
  return out;
}

test('GIF, WebP and BMP declare their size too, recognised by their first bytes whatever the name', async () => {
  const bits = (w, h) => ((w - 1) & 0x3fff) | (((h - 1) & 0x3fff) << 14);
  const cases = [
    ['GIF89a logical screen', header(['GIF89a'], [[6, 2, 23000], [8, 2, 23000]]), { width: 23000, height: 23000 }],
    ['GIF87a', header(['GIF87a'], [[6, 2, 3], [8, 2, 2]]), { width: 3, height: 2 }],
    ['WebP lossless', header(['RIFF', 0, 0, 0, 0, 'WEBPVP8L', 0, 0, 0, 0, 0x2f], [[21, 4, bits(16000, 9)]]), { width: 16000, height: 9 }],
    ['WebP extended', header(['RIFF', 0, 0, 0, 0, 'WEBPVP8X'], [[24, 3, 15999], [27, 3, 99]]), { width: 16000, height: 100 }],
    ['WebP lossy', header(['RIFF', 0, 0, 0, 0, 'WEBPVP8 ', 0, 0, 0, 0, 0, 0, 0, 0x9d, 0x01, 0x2a], [[26, 2, 640], [28, 2, 480]]), { width: 640, height: 480 }],
    ['BMP, rows top-down', header(['BM'], [[14, 4, 40], [18, 4, 20000], [22, 4, -30]]), { width: 20000, height: 30 }],
    ['BMP core header', header(['BM'], [[14, 4, 12], [18, 2, 7], [20, 2, 5]]), { width: 7, height: 5 }],
    ['text starting with BM', header(['BMW owners club, minutes of the meeting']), null],
    ['RIFF that is not WebP', header(['RIFF', 0, 0, 0, 0, 'WAVEfmt ']), null],
  ];
  for (const [name, bytes, expected] of cases) {
    assert.deepEqual(await readDeclaredImageSize(new File([bytes], 'map.png')), expected, name);
  }
});

test('a refused size is said in plain words, with the side limit before the pixel limit', () => {
  assert.equal(depthMapSizeProblem(16384, 4096), null);
  assert.equal(depthMapSizeProblem(16385, 1), '16385 × 1 pixels is over the 16384 pixel limit on a side');
  assert.equal(depthMapSizeProblem(8193, 8192), '8193 × 8192 pixels is over the limit of 67108864 pixels (8192 × 8192)');
});

test('luma is written over the pixels it is read from, the same as the formula for gray and colour', async () => {
  const { lumaInPlace } = await import('../../web/core/depthMap.js');
  const count = 4096;
  const rgba = new Uint8ClampedArray(count * 4);
  let seed = 3;
  const next = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 256;
  for (let i = 0; i < count; i += 1) {
    const gray = i % 3 === 0;
    const r = next();
    rgba.set([r, gray ? r : next(), gray ? r : next(), next()], i * 4);
  }
  const expected = new Float32Array(count);
  for (let i = 0; i < count; i += 1) {
    const [r, g, b] = rgba.subarray(i * 4, i * 4 + 3);
    expected[i] = Math.min(1, Math.max(0, (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255));
  }
  const depth = lumaInPlace(rgba, count);
  assert.equal(depth.buffer, rgba.buffer, 'no second field');
  assert.deepEqual(depth, expected);
});

test('fields made while a decode is pending: zeros, written whole until it settles, null where memory fails', async () => {
  const never = new Promise(() => {});
  const shapes = [[Float32Array, 3_000_001], [Uint8Array, 17], [Uint8Array, 2 ** 53]];
  const made = await fieldsWhilePending(never, shapes);
  assert.deepEqual(made.map(({ field, whole }) => [field?.constructor, field?.length, whole]),
    [[Float32Array, 3_000_001, true], [Uint8Array, 17, true], [undefined, undefined, false]]);
  assert.ok(made[0].field.every((v) => Object.is(v, 0)) && made[1].field.every((v) => v === 0));
  // Settled at once: the first turn's piece is written and nothing after it.
  const cut = await fieldsWhilePending(Promise.resolve(), shapes.slice(0, 2));
  assert.deepEqual(cut.map(({ field, whole }) => [field.length, whole]), [[3_000_001, false], [17, false]]);
  assert.ok(cut[0].field.every((v) => Object.is(v, 0)));
});
