// Reading a 4096² project in headless Chromium (a full stroke history, 25 texts, four 1024² assets):
// the container read and the asset images' restore, against the same read with "project.json" parsed on
// the page, in the same page; and the longest the page is held up meanwhile, seen by a message loop.
import { startHarness } from '../tests/browser/harness.mjs';
import { median, report } from './timing.mjs';

const RUNS = 5;
const harness = await startHarness();
try {
  const page = await harness.newBlankPage();
  const runs = await page.evaluate(async (count) => {
    const { createProjectModelFromState } = await import('/project/projectStateSnapshot.js');
    const { createProjectZipBlob } = await import('/project/projectZipWriter.js');
    const { readProjectZip } = await import('/project/projectZipReader.js');
    const { encodeDepthAssetResource, restoreDepthAssetOperations } = await import('/project/projectAssetCodec.js');
    const { restoreWorkspaceStateFromProjectModel } = await import('/project/projectRestore.js');
    const { encodePng8Grayscale } = await import('/core/exportPng8.js');

    const W = 4096;
    const depth = new Float32Array(W * W);
    for (let y = 0; y < W; y += 1) {
      for (let x = 0; x < W; x += 1) depth[y * W + x] = 0.4 + 0.3 * Math.sin(x / 37) * Math.cos(y / 29) + ((x * 7919 + y * 104729) % 13) / 400;
    }
    const A = 1024;
    const image = {
      width: A, height: A,
      depth: Float32Array.from({ length: A * A }, (_, i) => 0.5 + 0.5 * Math.sin(i / 611)),
      alpha: new Float32Array(A * A).fill(1),
      contentMask: Float32Array.from({ length: A * A }, (_, i) => ((i % A) / A) * (Math.floor(i / A) / A)),
    };
    const strokes = Array.from({ length: 5000 }, (_, i) => ({
      strokeId: Math.floor(i / 50) + 1, x: Math.round(2048 + 1800 * Math.cos(i * 0.7)), y: Math.round(2048 + 1800 * Math.sin(i * 0.91)),
      delta: 0.05, radius: 180, mode: 'push', hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 135,
    }));
    const operations = [{ id: 1, type: 'sculpt', enabled: true, strokes }];
    for (let i = 0; i < 4; i += 1) operations.push({ id: `asset-${i + 2}`, type: 'depthAsset', enabled: true, imageData: image, scale: 0.3 });
    for (let i = 0; i < 25; i += 1) operations.push({ id: `text-${i + 6}`, type: 'text', enabled: true, text: 'ZOE', size: 0.95 });
    const model = createProjectModelFromState({ originalBaseWidth: W, originalBaseHeight: W, width: W, height: W, operations });
    const assets = {};
    for (const record of model.operations) {
      if (record.type === 'depthAsset') assets[record.assetFile] = await encodeDepthAssetResource(operations.find((op) => op.id === record.id));
    }
    const file = await createProjectZipBlob(model, await encodePng8Grayscale(depth, W, W), assets);

    async function open() {
      const read = await readProjectZip(file);
      const restored = restoreWorkspaceStateFromProjectModel(read.projectModel);
      return restoreDepthAssetOperations(restored.operations, read.assetResourcesByFile);
    }
    // The longest stretch between two answers of a message loop that runs while `run` does.
    async function held(run) {
      const channel = new MessageChannel();
      let last = performance.now();
      let longest = 0;
      let going = true;
      channel.port1.onmessage = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (going) channel.port2.postMessage(0);
      };
      channel.port2.postMessage(0);
      const start = performance.now();
      await run();
      const ms = performance.now() - start;
      going = false;
      channel.port1.close();
      return { ms, longest: Math.max(longest, performance.now() - last) };
    }
    const PageWorker = window.Worker;
    const results = [];
    await open();
    for (let i = 0; i < count; i += 1) {
      const ours = await held(open);
      window.Worker = undefined;
      const onPage = await held(open);
      window.Worker = PageWorker;
      results.push({ ours, onPage, bytes: file.size });
    }
    return results;
  }, RUNS);

  const ours = median(runs.map((r) => r.ours.ms));
  const onPage = median(runs.map((r) => r.onPage.ms));
  const longest = median(runs.map((r) => r.ours.longest));
  const longestOnPage = median(runs.map((r) => r.onPage.longest));
  console.log(`project of ${(runs[0].bytes / 1e6).toFixed(1)} MB`);
  report('project read and asset restore', ours, onPage, '(project.json parsed on the page; target ≤ 1.3×)');
  console.log(`longest hold-up of the page: ${longest.toFixed(1)} ms (target ≤ 50 ms) — ${longest <= 50 ? 'met' : 'NOT met'}; with project.json parsed on the page: ${longestOnPage.toFixed(1)} ms`);
} finally {
  await harness.close();
}
