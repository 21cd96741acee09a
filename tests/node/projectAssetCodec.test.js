// Depth-asset images inside a project: the stored RGBA bytes, an exact PNG round trip, PNGs of other
// writers (filters, colour types) read exactly, and the restore of every asset of a list.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG } from 'pngjs';
import { decode } from 'fast-png';
import { encodeRgbaPng } from '../../web/core/grayscalePngEncoder.js';
import { isCanceledRun } from '../../web/core/slicedRun.js';
import {
  decodeProjectPng,
  depthAssetImageFromSavedRgba,
  depthAssetImageToRgba,
  encodeDepthAssetResource,
  restoreDepthAssetOperations,
} from '../../web/project/projectAssetCodec.js';

const bytesOf = async (blob) => new Uint8Array(await blob.arrayBuffer());

/** A 4 × 3 asset image: a ramp of depths, soft mask values, and one transparent corner. */
function assetImage() {
  const n = 12;
  const depth = Float32Array.from({ length: n }, (_, i) => i / 11);
  depth[5] = NaN;
  depth[6] = 1.7;
  const alpha = Float32Array.from({ length: n }, (_, i) => (i === 0 ? 0 : 0.5 + i / 40));
  const contentMask = Float32Array.from({ length: n }, (_, i) => (i === 0 ? 0 : i / 11));
  contentMask[3] = Infinity;
  return { width: 4, height: 3, depth, alpha, contentMask };
}

describe('stored pixels', () => {
  test('gray from depth (non-finite 0), alpha from the mask or, on the preserve path, from alpha', () => {
    const image = assetImage();
    const masked = depthAssetImageToRgba(image, false);
    const preserved = depthAssetImageToRgba(image, true);
    const round = (v) => Math.round(Math.min(1, Math.max(0, v)) * 255);
    for (let i = 0; i < 12; i += 1) {
      const gray = Number.isFinite(image.depth[i]) ? round(image.depth[i]) : 0;
      assert.deepEqual([...masked.subarray(i * 4, i * 4 + 3)], [gray, gray, gray], `gray ${i}`);
      // an unusable mask value falls back to alpha
      const maskAlpha = Number.isFinite(image.contentMask[i]) ? image.contentMask[i] : image.alpha[i];
      assert.equal(masked[i * 4 + 3], round(maskAlpha), `mask alpha ${i}`);
      assert.equal(preserved[i * 4 + 3], round(image.alpha[i]), `alpha ${i}`);
    }
    assert.equal(masked[6 * 4], 255);
    const bare = depthAssetImageToRgba({ width: 1, height: 1, depth: Float32Array.of(0.5) }, false);
    assert.deepEqual([...bare], [128, 128, 128, 255], 'no mask and no alpha: opaque');
  });

  test('the entry is an RGBA PNG that decodes to exactly those bytes, with faint pixels intact', async () => {
    const image = assetImage();
    const operation = { id: 'asset-1', type: 'depthAsset', imageData: image, preserveDepthAsset: false };
    const png = await encodeDepthAssetResource(operation);
    assert.equal(png.type, 'image/png');
    const bytes = await bytesOf(png);
    const theirs = decode(bytes);
    assert.deepEqual([theirs.width, theirs.height, theirs.channels, theirs.depth], [4, 3, 4, 8]);
    assert.deepEqual([...theirs.data], [...depthAssetImageToRgba(image, false)]);
    const ours = await decodeProjectPng(bytes);
    assert.deepEqual([...ours.rgba], [...theirs.data]);
  });

  test('an image of many pieces of pixels is stored whole', async () => {
    const [width, height] = [301, 250];
    const n = width * height;
    const image = {
      width, height,
      depth: Float32Array.from({ length: n }, (_, i) => (i % 256) / 255),
      alpha: new Float32Array(n).fill(1),
      contentMask: Float32Array.from({ length: n }, (_, i) => ((i * 7) % 256) / 255),
    };
    const theirs = decode(await bytesOf(await encodeDepthAssetResource({ id: 'asset-2', type: 'depthAsset', imageData: image })));
    const expected = new Uint8Array(n * 4);
    for (let i = 0; i < n; i += 1) expected.set([i % 256, i % 256, i % 256, (i * 7) % 256], i * 4);
    assert.ok(theirs.data.every((v, i) => v === expected[i]));
  });

  test('an image the project cannot store is refused with the operation named', async () => {
    const cases = [
      [{ id: 'asset-2', type: 'depthAsset' }, 'Depth asset operation "asset-2" is missing imageData.'],
      [{ id: 'asset-2', type: 'text', imageData: assetImage() }, 'Depth asset operation "asset-2" is missing imageData.'],
      [{ id: 'asset-3', type: 'depthAsset', imageData: { ...assetImage(), width: 0 } }, 'Depth asset operation "asset-3" has invalid imageData dimensions.'],
      [{ id: 'asset-4', type: 'depthAsset', imageData: { ...assetImage(), height: 2.5 } }, 'Depth asset operation "asset-4" has invalid imageData dimensions.'],
    ];
    for (const [operation, message] of cases) await assert.rejects(encodeDepthAssetResource(operation), { message });
  });
});

describe('reading stored images', () => {
  test('PNGs of other writers, every filter and colour type at 8 bits, read exactly', async () => {
    const width = 9;
    const height = 7;
    const rgba = new Uint8Array(width * height * 4);
    for (let i = 0; i < width * height; i += 1) rgba.set([(i * 37) & 255, (i * 11) & 255, (i * 5) & 255, i % 4 ? 255 - i : 0], i * 4);
    for (const colorType of [0, 2, 4, 6]) {
      for (const filterType of [0, 1, 2, 3, 4, -1]) {
        const png = new PNG({ width, height, colorType, filterType, inputColorType: 6, inputHasAlpha: true });
        png.data = Buffer.from(rgba);
        const bytes = new Uint8Array(PNG.sync.write(png, { colorType, filterType, inputColorType: 6, inputHasAlpha: true }));
        const expected = decode(bytes);
        const ours = await decodeProjectPng(bytes);
        const label = `colour type ${colorType}, filter ${filterType}`;
        assert.ok(ours, label);
        for (let i = 0; i < width * height; i += 1) {
          const c = expected.channels;
          const px = [...expected.data.subarray(i * c, i * c + c)];
          const want = c === 1 ? [px[0], px[0], px[0], 255] : c === 2 ? [px[0], px[0], px[0], px[1]] : c === 3 ? [...px, 255] : px;
          assert.deepEqual([...ours.rgba.subarray(i * 4, i * 4 + 4)], want, `${label}, pixel ${i}`);
        }
      }
    }
  });

  test('other files are left to the platform decoder; oversized or cut-short ones are refused', async () => {
    const sixteen = new PNG({ width: 2, height: 2, bitDepth: 16, colorType: 6, inputColorType: 6 });
    sixteen.data = Buffer.alloc(2 * 2 * 8, 200);
    assert.equal(await decodeProjectPng(new Uint8Array(PNG.sync.write(sixteen, { bitDepth: 16, colorType: 6, inputColorType: 6 }))), null);
    assert.equal(await decodeProjectPng(new TextEncoder().encode('not a png at all')), null);

    const small = await bytesOf(await encodeRgbaPng(new Uint8Array(16), 2, 2));
    const huge = small.slice();
    new DataView(huge.buffer).setUint32(16, 100000); // IHDR width
    await assert.rejects(decodeProjectPng(huge), /too large/);
    const wide = small.slice();
    new DataView(wide.buffer).setUint32(20, 3); // one row more than the data holds
    await assert.rejects(decodeProjectPng(wide), { message: 'PNG image data is cut short.' });
    const narrow = small.slice();
    new DataView(narrow.buffer).setUint32(16, 1);
    await assert.rejects(decodeProjectPng(narrow), { message: 'PNG image data is longer than its header says.' });
  });

  test('an image reopens as saved: the alpha byte is the mask it came from; preserve keeps gray and alpha > 0', () => {
    const rgba = Uint8Array.of(200, 200, 200, 0, 100, 100, 100, 51, 255, 255, 255, 255, 10, 20, 30, 128);
    const saved = depthAssetImageFromSavedRgba(rgba, 2, 2, false);
    const luma = (r, g, b) => Math.fround((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255);
    assert.deepEqual([...saved.depth], [0, luma(100, 100, 100), luma(255, 255, 255), luma(10, 20, 30)]);
    assert.deepEqual([...saved.contentMask], [0, 51 / 255, 1, 128 / 255].map(Math.fround));
    assert.deepEqual([...saved.alpha], [...saved.contentMask]);
    const preserved = depthAssetImageFromSavedRgba(rgba, 2, 2, true);
    assert.deepEqual([...preserved.contentMask], [0, 1, 1, 1]);
    assert.deepEqual([...preserved.depth], [...saved.depth]);
    assert.deepEqual([...depthAssetImageFromSavedRgba(new Uint8Array(8), 2, 1, true).contentMask], [1, 1], 'nothing visible: mask 1 everywhere');
  });
});

describe('restoring the assets of a list', () => {
  test('each asset gets its image from the entry it names; other operations pass through', async () => {
    const image = assetImage();
    const png = await encodeDepthAssetResource({ id: 'asset-1', type: 'depthAsset', imageData: image });
    const text = { id: 'text-2', type: 'text' };
    const operations = [
      { id: 'asset-1', type: 'depthAsset', assetFile: 'assets/asset-1.png', preserveDepthAsset: false, imageData: null },
      text,
      { id: 'asset-3', type: 'depthAsset', assetFile: 'assets/asset-1.png', preserveDepthAsset: true, imageData: null },
    ];
    const restored = await restoreDepthAssetOperations(operations, { 'assets/asset-1.png': png });
    assert.equal(restored[1], text);
    assert.equal(operations[0].imageData, null, 'the input list is not changed');
    const mask = restored[0].imageData.contentMask;
    for (let i = 0; i < 12; i += 1) {
      const expected = Number.isFinite(image.contentMask[i]) ? image.contentMask[i] : image.alpha[i];
      assert.ok(Math.abs(mask[i] - expected) <= 0.5 / 255 + 1e-7, `mask ${i}: ${mask[i]} for ${expected}`);
    }
    assert.deepEqual([...restored[2].imageData.contentMask], [0, ...Array(11).fill(1)]);
  });

  test('a missing entry fails with its name, an own key only; other images go to the platform loader', async () => {
    const asset = (extra) => ({ id: 'asset-9', type: 'depthAsset', assetId: 'a9', imageData: null, ...extra });
    await assert.rejects(restoreDepthAssetOperations([asset({ assetFile: 'assets/x.png' })], {}), { message: 'Missing asset resource for assets/x.png.' });
    await assert.rejects(restoreDepthAssetOperations([asset({ assetFile: 'constructor' })], {}), { message: 'Missing asset resource for constructor.' });
    await assert.rejects(restoreDepthAssetOperations([asset({ assetFile: '' })], {}), { message: 'Missing asset resource for a9.' });

    const seen = [];
    const loadDepthAssetFromFile = async (file) => {
      seen.push([file.name, file.type, file.__preserveDepthAsset === true]);
      return { width: 1, height: 1 };
    };
    const jpeg = new Blob([Uint8Array.of(0xff, 0xd8, 0xff)], { type: 'image/jpeg' });
    const restored = await restoreDepthAssetOperations(
      [asset({ assetFile: 'assets/deep/stamp.png', preserveDepthAsset: true }), asset({ assetFile: 'assets/', preserveDepthAsset: false })],
      { 'assets/deep/stamp.png': jpeg, 'assets/': new Blob([Uint8Array.of(1)]) },
      { loadDepthAssetFromFile },
    );
    assert.deepEqual(seen, [['stamp.png', 'image/jpeg', true], ['a9.png', 'image/png', false]]);
    assert.deepEqual(restored[0].imageData, { width: 1, height: 1 });
  });

  test('records naming one entry share one decoded image; the pixel total still counts every record', async () => {
    let reads = 0;
    class CountedBlob extends Blob {
      async arrayBuffer() { reads += 1; return super.arrayBuffer(); }
    }
    const png = await encodeRgbaPng(new Uint8Array(24 * 24 * 4).fill(200), 24, 24);
    const resources = { 'assets/a.png': new CountedBlob([await png.arrayBuffer()], { type: 'image/png' }) };
    const operations = Array.from({ length: 20000 }, (_, i) => ({ id: `asset-${i}`, type: 'depthAsset', assetFile: 'assets/a.png', preserveDepthAsset: i % 2 === 1 }));
    const restored = await restoreDepthAssetOperations(operations, resources);
    assert.equal(reads, 2, 'read once for each way of reading it');
    assert.equal(restored[0].imageData, restored[19998].imageData);
    assert.equal(restored[1].imageData, restored[19999].imageData);
    assert.notEqual(restored[0].imageData, restored[1].imageData);
    assert.deepEqual(restored.map((op) => op.id), operations.map((op) => op.id));

    const decoded = [];
    const loadDepthAssetFromFile = async () => { decoded.push(1); return { width: 8192, height: 4096 }; };
    const halves = [1, 2, 3].map((n) => ({ id: `asset-${n}`, type: 'depthAsset', assetFile: 'assets/big' }));
    await assert.rejects(restoreDepthAssetOperations(halves, { 'assets/big': new Blob([Uint8Array.of(1)]) }, { loadDepthAssetFromFile }), { tooLarge: true });
    assert.equal(decoded.length, 1, 'decoded once, refused at the third record');
  });

  test('a restore that is no longer wanted stops before its next image', async () => {
    let asked = 0;
    const operations = [1, 2].map((n) => ({ id: `asset-${n}`, type: 'depthAsset', assetFile: `assets/${n}.png` }));
    const resources = Object.fromEntries(operations.map((op) => [op.assetFile, new Blob([Uint8Array.of(1)])]));
    const loadDepthAssetFromFile = async () => ({ width: 1, height: 1 });
    await assert.rejects(restoreDepthAssetOperations(operations, resources, { loadDepthAssetFromFile, isCurrent: () => asked++ < 1 }), (error) => isCanceledRun(error));
    assert.equal(asked, 2);
  });

  test('a project whose asset images together pass one map of pixels is refused as they arrive', async () => {
    // A few bytes each, many records: the sizes are what a hostile file would make the decoder allocate.
    const decoded = [];
    const loadDepthAssetFromFile = async () => { decoded.push(1); return { width: 8192, height: 4096 }; };
    const operations = [1, 2, 3].map((n) => ({ id: `asset-${n}`, type: 'depthAsset', assetFile: `assets/${n}.png` }));
    const resources = Object.fromEntries(operations.map((op) => [op.assetFile, new Blob([Uint8Array.of(1)])]));
    await assert.rejects(restoreDepthAssetOperations(operations, resources, { loadDepthAssetFromFile }), { tooLarge: true });
    assert.equal(decoded.length, 3, 'two halves fit; the third image is the one refused');
    assert.equal((await restoreDepthAssetOperations(operations.slice(0, 2), resources, { loadDepthAssetFromFile })).length, 2);
  });
});
