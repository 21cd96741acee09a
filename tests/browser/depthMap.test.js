import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import pngjs from 'pngjs';
import { startHarness } from './harness.mjs';
import { encode, gradient, samples, splitIdat, withChunks } from '../node/pngFixtures.mjs';

const { PNG } = pngjs;
let harness;
let page;
before(async () => {
  harness = await startHarness();
  page = await harness.newBlankPage({ width: 400, height: 300 });
});
after(() => harness?.close());

// pixels: [r, g, b, a] per pixel, or a 16-bit gray value per pixel when bitDepth is 16
function encodePng(width, height, pixels, { colorType = 6, bitDepth = 8 } = {}) {
  const png = new PNG({ width, height, colorType, inputColorType: colorType, bitDepth, inputHasAlpha: colorType >= 4 });
  if (bitDepth === 16) {
    // pngjs takes 16-bit input as native-order Uint16 samples
    png.data = Buffer.from(new Uint16Array(pixels).buffer);
  } else {
    png.data = Buffer.from(pixels.flat());
  }
  return PNG.sync.write(png, { colorType, inputColorType: colorType, bitDepth, inputHasAlpha: colorType >= 4 });
}

async function loadInPage(bytes) {
  return page.evaluate(async (b64) => {
    const { loadDepthMapFromFile } = await import('/core/depthMap.js');
    const bin = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    try {
      const map = await loadDepthMapFromFile(new File([bin], 'map.png', { type: 'image/png' }));
      return { width: map.width, height: map.height, depth: Array.from(map.depth), isFloat32: map.depth instanceof Float32Array };
    } catch (error) {
      return { error: String(error.message || error) };
    }
  }, Buffer.from(bytes).toString('base64'));
}

const f32 = (v) => Math.fround(v);

test('decoding: gray, colour and transparent pixels become BT.709 luma over 255', async () => {
  const gray = await loadInPage(encodePng(3, 1, [[255, 255, 255, 255], [0, 0, 0, 255], [128, 128, 128, 255]]));
  assert.deepEqual(gray, { width: 3, height: 1, depth: [1, 0, f32(128 / 255)], isFloat32: true });

  const colour = await loadInPage(encodePng(3, 1, [[255, 0, 0, 255], [0, 255, 0, 255], [0, 0, 255, 255]]));
  assert.deepEqual(colour.depth, [f32(0.2126), f32(0.7152), f32(0.0722)]);

  // Alpha 0 reads back black whatever the colour; a half-transparent white keeps its colour.
  const clear = await loadInPage(encodePng(2, 1, [[255, 255, 255, 0], [255, 255, 255, 128]]));
  assert.equal(clear.depth[0], 0);
  assert.ok(Math.abs(clear.depth[1] - 1) <= 2 / 255, `white at alpha 128 read ${clear.depth[1]}`);
});

test('a 16-bit gray PNG is read at 8 bits by its high byte', async () => {
  const samples = [0, 0x00ff, 0x0100, 0x7fff, 0x8000, 0x80ff, 0xfeff, 0xffff];
  const map = await loadInPage(encodePng(8, 1, samples, { colorType: 0, bitDepth: 16 }));
  assert.deepEqual(map.depth, samples.map((q) => f32((q >> 8) / 255)));
});

test('an undecodable file rejects, and a declared bomb is refused before decoding', async () => {
  const junk = await loadInPage(Buffer.from('this is not an image at all'));
  assert.ok(junk.error, 'rejects');
  const bomb = Buffer.from(encodePng(1, 1, [[0, 0, 0, 255]]));
  bomb.writeUInt32BE(20000, 16);
  bomb.writeUInt32BE(20000, 20);
  const refused = await loadInPage(bomb);
  assert.match(refused.error, /^20000 × 20000 pixels is over the 16384 pixel limit on a side$/);
  // 35 bytes of GIF declaring a 23000 × 23000 screen: refused from its header, never handed to the decoder.
  const gif = Buffer.concat([Buffer.from('GIF89a'), Buffer.from('d859d859800000', 'hex'), Buffer.from('000000ffffff', 'hex'),
    Buffer.from('2c000000000100010000', 'hex'), Buffer.from('0202440100', 'hex'), Buffer.from('3b', 'hex')]);
  assert.equal(gif.length, 35);
  assert.equal((await loadInPage(gif)).error, '23000 × 23000 pixels is over the 16384 pixel limit on a side');
});

/**
 * For each file: the field read straight from the PNG (all files at once, so the reads overlap), the one
 * through the canvas and the one loading gives, as 32-bit patterns.
 */
function directAndCanvas(files, onPage = page) {
  return onPage.evaluate(async (list) => {
    const { loadDepthMapFromFile, lumaInPlace, readImageFilePixels, readPngDepthMap } = await import('/core/depthMap.js');
    const bits = (field) => Array.from(new Uint32Array(field.buffer, field.byteOffset, field.length));
    const files = list.map((b64) => new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'map.png', { type: 'image/png' }));
    const direct = await Promise.all(files.map((file) => readPngDepthMap(file)));
    const out = [];
    for (const [i, file] of files.entries()) {
      const { width, height, pixels } = await readImageFilePixels(file);
      const loaded = await loadDepthMapFromFile(file);
      out.push({
        direct: direct[i] && { size: [direct[i].width, direct[i].height], bits: bits(direct[i].depth) },
        canvas: { size: [width, height], bits: bits(lumaInPlace(pixels, width * height)) },
        loaded: { size: [loaded.width, loaded.height], bits: bits(loaded.depth) },
      });
    }
    return out;
  }, files.map((file) => Buffer.from(file).toString('base64')));
}

test('PNGs read without the canvas give the canvas\'s own field, bit for bit', async () => {
  const fixtures = [
    ...[0, 1, 2, 3, 4].map((filterType) => [`gray, filter ${filterType}, 37 × 11`, encode(37, 11, 0, samples(37, 11, 0, filterType + 1), { filterType })]),
    ['gray, Paeth ties', encode(40, 12, 0, gradient(40, 12, 0, 2, -1), { filterType: 4 })],
    ['RGB, filter 4, 1 × 17', encode(1, 17, 2, samples(1, 17, 2, 10), { filterType: 4 })],
    ['RGB, adaptive filters, in 9 IDAT chunks', splitIdat(encode(53, 29, 2, samples(53, 29, 2, 11)), 9)],
    ['opaque RGBA, filter 3, 23 × 1', encode(23, 1, 6, samples(23, 1, 6, 12), { filterType: 3 })],
    ['opaque gray and alpha, filter 1', encode(15, 6, 4, samples(15, 6, 4, 13), { filterType: 1 })],
    ['gray with text and pHYs', withChunks(encode(8, 8, 0, samples(8, 8, 0, 14)), [
      { type: 'tEXt', data: Buffer.from('Software\0relief') }, { type: 'pHYs', data: Buffer.from([0, 0, 11, 19, 0, 0, 11, 19, 1]) }])],
  ];
  const results = await directAndCanvas(fixtures.map(([, file]) => file));
  fixtures.forEach(([label], i) => {
    const { direct, canvas, loaded } = results[i];
    assert.ok(direct, `${label}: read directly`);
    assert.deepEqual(direct, canvas, label);
    assert.deepEqual(loaded, canvas, `${label}: loading gives the same`);
  });
});

test('a PNG whose gamma the browser applies is declined and loaded through the canvas', async () => {
  // gAMA 1.0: the browser's colour management moves the stored levels.
  const gamma = Buffer.alloc(4);
  gamma.writeUInt32BE(100000);
  const plain = encode(4, 1, 0, Buffer.from([0, 64, 128, 255]));
  const [withGamma, without] = await directAndCanvas([withChunks(plain, [{ type: 'gAMA', data: gamma }]), plain]);
  assert.equal(withGamma.direct, null);
  assert.deepEqual(withGamma.loaded, withGamma.canvas);
  assert.notDeepEqual(withGamma.canvas.bits, without.canvas.bits, 'the gamma changes what the canvas reads');
});

test('with the depth worker refused, maps are read on the page into the same fields', async (t) => {
  const bare = await harness.newBlankPage({ width: 400, height: 300 });
  t.after(() => bare.context().close());
  await bare.route('**/core/depthWorker.js', (route) => route.fulfill({ status: 404, body: '' }));
  const files = [encode(21, 13, 2, samples(21, 13, 2, 30), { filterType: 4 }), encodePng(6, 5, samples(6, 5, 0, 31).reduce((p, v) => [...p, v * 257], []), { colorType: 0, bitDepth: 16 })];
  const [direct, sixteen] = await directAndCanvas(files, bare);
  assert.ok(direct.direct, 'an 8-bit PNG is still read directly');
  assert.deepEqual(direct.loaded, direct.canvas);
  assert.equal(sixteen.direct, null);
  assert.deepEqual(sixteen.loaded, sixteen.canvas);
  assert.ok(bare.consoleErrors.length === 0, bare.consoleErrors.join('\n'));
});

test('drawDepthToCanvas sizes the canvas and paints the full-contrast picture', async () => {
  const pixels = await page.evaluate(async () => {
    const { drawDepthToCanvas } = await import('/core/depthMap.js');
    const canvas = document.createElement('canvas');
    drawDepthToCanvas(canvas, Float32Array.of(0.25, 0.75, 0.5, 0.25), 2, 2);
    const data = canvas.getContext('2d').getImageData(0, 0, 2, 2).data;
    return { size: [canvas.width, canvas.height], data: Array.from(data) };
  });
  assert.deepEqual(pixels.size, [2, 2]);
  assert.deepEqual(pixels.data, [0, 0, 0, 255, 255, 255, 255, 255, 128, 128, 128, 255, 0, 0, 0, 255]);
});
