// Project save and open with a 4096 × 4096 base map and ten 256 × 256 assets: our container code
// against fflate zipping and unzipping the same stored entries, each side from the same model and
// images to the same results (the JSON text written or read, Blobs of the entries). Then the share
// of each step of a whole save.
import { unzipSync, zipSync } from 'fflate';
import { encodePng8Grayscale } from '../web/core/exportPng8.js';
import { deserializeProjectModel } from '../web/project/projectDeserializer.js';
import { serializeProjectModel } from '../web/project/projectSerializer.js';
import { createProjectModelFromState } from '../web/project/projectStateSnapshot.js';
import { createProjectZipBlob } from '../web/project/projectZipWriter.js';
import { readProjectZip } from '../web/project/projectZipReader.js';
import { createWorkspaceProject } from '../web/workspace/workspaceProject.js';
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

/** A stamp with a soft-edged mask, as the asset loader leaves it. */
function assetImage(index) {
  const n = ASSET_SIZE * ASSET_SIZE;
  const depth = new Float32Array(n);
  const alpha = new Float32Array(n).fill(1);
  const contentMask = new Float32Array(n);
  for (let i = 0; i < n; i += 1) {
    const dx = (i % ASSET_SIZE) / ASSET_SIZE - 0.5;
    const dy = Math.floor(i / ASSET_SIZE) / ASSET_SIZE - 0.5;
    const r = Math.hypot(dx, dy);
    depth[i] = Math.max(0, 0.5 + 0.5 * Math.cos(r * (20 + index)));
    contentMask[i] = Math.min(1, Math.max(0, (0.45 - r) * 20));
  }
  return { width: ASSET_SIZE, height: ASSET_SIZE, depth, alpha, contentMask };
}

function workspaceState(depth, assetCount) {
  const operations = [{ id: 1, type: 'sculpt', enabled: true, strokes: Array.from({ length: 5000 }, (_, i) => ({ strokeId: 1 + (i >> 6), x: (i * 13) % SIZE, y: (i * 7) % SIZE, delta: 0.05, radius: 70, mode: 'push', hardness: 'medium' })) }];
  for (let i = 0; i < assetCount; i += 1) operations.push({ id: `asset-${i + 2}`, type: 'depthAsset', enabled: true, cx: 0.1 * i, cy: 0.5, scale: 0.2, imageData: assetImage(i) });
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
const project = createWorkspaceProject({ state, elements: {}, vars: {} });
const { projectModel: model } = await project.createProjectZqrBlob();
const baseBlob = await project.encodeBaseDepthProjectResource();
const assets = await project.createProjectAssetResources(model);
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

// The whole save as Save runs it (all but the dialog), then each of its steps.
const whole = await timeMsAsync(() => project.createProjectZqrBlob(), { runs: 3 });
const steps = {
  snapshot: await timeMsAsync(async () => createProjectModelFromState(state)),
  'base map PNG (8-bit encoder)': await timeMsAsync(() => encodePng8Grayscale(depth, SIZE, SIZE), { runs: 3 }),
  [`${ASSETS} asset PNGs (RGBA encoder)`]: await timeMsAsync(() => project.createProjectAssetResources(model)),
  container: saveOurs,
};
const total = Object.values(steps).reduce((a, b) => a + b, 0);
console.log(`whole save ${whole.toFixed(0)} ms; its steps, timed alone, add up to ${total.toFixed(0)} ms:`);
for (const [step, ms] of Object.entries(steps)) console.log(`  ${step}: ${ms.toFixed(1)} ms (${((ms / total) * 100).toFixed(1)} %)`);
console.log(worst <= TARGET ? 'project container: within target' : 'project container: OVER TARGET');
