// The refined mesh off the page's thread: in the worker, or on the page in short slices when no worker
// starts; either way the very arrays of a whole-field build, and a newer request cancels an older one.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let harness;
let page;

before(async () => {
  harness = await startHarness();
  page = await harness.newBlankPage();
});
after(() => harness?.close());

/** Builds in the page with the given refiner settings; reports equality, the longest gap and cancellations. */
const refine = (settings) => page.evaluate(async ({ useWorker, workerUrl }) => {
  const { createMeshRefiner } = await import('/core/meshRefiner.js');
  const { buildSlabArrays } = await import('/core/meshPreviewGeometry.js');
  const width = 900;
  const height = 700;
  const depth = new Float32Array(width * height).map((_, i) => 0.5 + 0.4 * Math.sin((i % width) / 31) * Math.cos(i / width / 17));
  const options = { heightScale: 7.2, shape: 'circle', clipping: { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 } };
  const refiner = createMeshRefiner({ useWorker, ...(workerUrl ? { workerUrl: new URL(workerUrl, location.href) } : {}) });
  // The page's thread must stay free: a ticking timer measures the longest stretch it was held.
  let longest = 0;
  let last = performance.now();
  const ticker = setInterval(() => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; }, 1);
  const superseded = refiner.build({ depth, width, height, options });
  const arrays = await refiner.build({ depth, width, height, options });
  clearInterval(ticker);
  const whole = buildSlabArrays(depth, width, height, { ...options, quality: 'refined' });
  const same = ['positions', 'normals', 'colors', 'indices', 'uvs'].every((key) => arrays[key].length === whole[key].length
    && arrays[key].every((v, i) => Object.is(v, whole[key][i])));
  return { same, longest, superseded: await superseded, quality: arrays.quality };
}, settings);

test('the worker builds the whole-field refined mesh, and the newer request cancels the older', async () => {
  const result = await refine({ useWorker: true });
  assert.deepEqual([result.same, result.superseded, result.quality], [true, null, 'refined']);
  assert.ok(result.longest < 50, `the page was held ${result.longest.toFixed(1)} ms`);
});

test('without a worker the page builds it in slices, and a worker that cannot load falls back to that', async () => {
  for (const settings of [{ useWorker: false }, { useWorker: true, workerUrl: '/core/no-such-worker.js' }]) {
    const result = await refine(settings);
    assert.deepEqual([result.same, result.superseded], [true, null], JSON.stringify(settings));
    // Slices are 6 ms; a timer tick and the odd collection add a little.
    assert.ok(result.longest < 30, `${JSON.stringify(settings)}: the page was held ${result.longest.toFixed(1)} ms`);
  }
});
