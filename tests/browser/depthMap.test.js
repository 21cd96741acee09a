import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import pngjs from 'pngjs';
import { startHarness } from './harness.mjs';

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
