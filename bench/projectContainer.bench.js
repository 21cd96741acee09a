// Project save and open with a 4096 × 4096 base map and ten 256 × 256 assets: our container code
// against fflate zipping and unzipping the same stored entries, each side from the same model and
// images to the same results (the JSON text written or read, Blobs of the entries). Then the share
// of each step of a whole save.
import { encode as fastPngEncode } from 'fast-png';
import { unzipSync, zipSync } from 'fflate';
import { encodePng8Grayscale } from '../web/core/exportPng8.js';
import { deserializeProjectModel } from '../web/project/projectDeserializer.js';
import { serializeProjectModel } from '../web/project/projectSerializer.js';
import { createProjectModelFromState } from '../web/project/projectStateSnapshot.js';
import { createProjectZipBlob } from '../web/project/projectZipWriter.js';
import { readProjectZip } from '../web/project/projectZipReader.js';
import { report, timeMsAsync } from './timing.mjs';

const SIZE = 4096;
const ASSET_SIZE = 256;
const ASSETS = 10;
const TARGET = 1.2;

/** A dome with waves and a little grain: about the compressed size of a scanned relief. */
function reliefField() {
  const depth = new Float32Array(SIZE * SIZE);
  let seed = 7;
  for (let y = 0; y < SIZE; y += 1) {
    for (let x = 0; x < SIZE; x += 1) {
      const dx = x / SIZE - 0.5;
      const dy = y / SIZE - 0.5;
      seed = (seed * 1103515245 + 12345) >>> 0;
      depth[y * SIZE + x] = 0.3 + 0.35 * Math.exp(-(dx * dx + dy * dy) * 6) + 0.05 * Math.sin(x / 40) * Math.cos(y / 33) + (seed >>> 24) / 255 * 0.02;
    }
  }
  return depth;
}

function assetRgba(index) {
  const rgba = new Uint8Array(ASSET_SIZE * ASSET_SIZE * 4);
  for (let i = 0; i < ASSET_SIZE * ASSET_SIZE; i += 1) {
    const gray = (i * (index + 3) + (i >> 8) * 5) & 255;
    rgba.set([gray, gray, gray, (i >> 8) % 7 ? 255 : 0], i * 4);
  }
  return rgba;
}

// The stand-in for the page's canvas encoder, which Node lacks.
const encodeAsset = (rgba) => new Blob([fastPngEncode({ width: ASSET_SIZE, height: ASSET_SIZE, data: rgba, channels: 4, depth: 8 })], { type: 'image/png' });

function workspaceState(depth, assetCount) {
  const operations = [{ id: 1, type: 'sculpt', enabled: true, strokes: Array.from({ length: 5000 }, (_, i) => ({ strokeId: 1 + (i >> 6), x: (i * 13) % SIZE, y: (i * 7) % SIZE, delta: 0.05, radius: 70, mode: 'push', hardness: 'medium' })) }];
  for (let i = 0; i < assetCount; i += 1) operations.push({ id: `asset-${i + 2}`, type: 'depthAsset', enabled: true, cx: 0.1 * i, cy: 0.5, scale: 0.2, imageData: {} });
  return {
    originalFileName: 'relief.png', rawOriginalBaseDepth: depth, originalBaseWidth: SIZE, originalBaseHeight: SIZE,
    width: SIZE, height: SIZE, zHeightMm: 4, baseHeight: 0, baseSurfaceRange: 1, baseMarginPercent: 0, operations,
  };
}

const blobBytes = async (blob) => new Uint8Array(await blob.arrayBuffer());

async function fflateSave(model, baseBlob, assets) {
  const entries = { 'project.json': new TextEncoder().encode(serializeProjectModel(model)), 'base-depth.png': await blobBytes(baseBlob) };
  for (const [name, blob] of Object.entries(assets)) entries[name] = await blobBytes(blob);
  return new Blob([zipSync(entries, { level: 0 })], { type: 'application/zip' });
}

async function fflateOpen(blob) {
  const files = unzipSync(await blobBytes(blob));
  const model = deserializeProjectModel(new TextDecoder().decode(files['project.json']));
  const assets = {};
  for (const [name, bytes] of Object.entries(files)) if (name.startsWith('assets/')) assets[name] = new Blob([bytes], { type: 'image/png' });
  return { model, base: new Blob([files['base-depth.png']], { type: 'image/png' }), assets };
}

const depth = reliefField();
const state = workspaceState(depth, ASSETS);
const baseBlob = await encodePng8Grayscale(depth, SIZE, SIZE);
const assets = {};
const model = createProjectModelFromState(state);
model.operations.filter((op) => op.type === 'depthAsset').forEach((op, i) => { assets[op.assetFile] = encodeAsset(assetRgba(i)); });
const ours = await createProjectZipBlob(model, baseBlob, assets);
const assetBytes = Object.values(assets).reduce((sum, blob) => sum + blob.size, 0);
console.log(`container ${(ours.size / 1e6).toFixed(1)} MB: base PNG ${(baseBlob.size / 1e6).toFixed(1)} MB, ${ASSETS} assets ${(assetBytes / 1e3).toFixed(0)} kB`);

let worst = 0;
const saveOurs = await timeMsAsync(() => createProjectZipBlob(model, baseBlob, assets));
const saveRef = await timeMsAsync(() => fflateSave(model, baseBlob, assets));
worst = Math.max(worst, report('save: container', saveOurs, saveRef, `(fflate zipSync, stored; target ≤ ${TARGET}×)`));
const openOurs = await timeMsAsync(() => readProjectZip(ours));
const openRef = await timeMsAsync(() => fflateOpen(ours));
worst = Math.max(worst, report('open: container', openOurs, openRef, `(fflate unzipSync; target ≤ ${TARGET}×)`));

// The whole save, step by step, as Save runs it.
const steps = {
  snapshot: await timeMsAsync(async () => createProjectModelFromState(state)),
  'base map PNG (8-bit encoder)': await timeMsAsync(() => encodePng8Grayscale(depth, SIZE, SIZE), { runs: 3 }),
  [`${ASSETS} asset PNGs (fast-png standing in for the canvas)`]: await timeMsAsync(async () => Object.keys(assets).map((_, i) => encodeAsset(assetRgba(i)))),
  container: saveOurs,
};
const total = Object.values(steps).reduce((a, b) => a + b, 0);
console.log(`whole save ${total.toFixed(0)} ms:`);
for (const [step, ms] of Object.entries(steps)) console.log(`  ${step}: ${ms.toFixed(1)} ms (${((ms / total) * 100).toFixed(1)} %)`);
console.log(worst <= TARGET ? 'project container: within target' : 'project container: OVER TARGET');
