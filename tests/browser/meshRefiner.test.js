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

/**
 * Builds in the page with the given refiner settings; reports equality, cancellation and the order in
 * which the build and a task queued once it had started came to their ends.
 */
const refine = (settings) => page.evaluate(async ({ useWorker, workerUrl }) => {
  const { createMeshRefiner } = await import('/core/meshRefiner.js');
  const { buildSlabArrays } = await import('/core/meshPreviewGeometry.js');
  const width = 900;
  const height = 700;
  const depth = new Float32Array(width * height).map((_, i) => 0.5 + 0.4 * Math.sin((i % width) / 31) * Math.cos(i / width / 17));
  const options = { heightScale: 7.2, shape: 'circle', clipping: { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 } };
  const refiner = createMeshRefiner({ useWorker, ...(workerUrl ? { workerUrl: new URL(workerUrl, location.href) } : {}) });
  const superseded = refiner.build({ depth, width, height, options });
  const built = refiner.build({ depth, width, height, options });
  // The page's thread stays free: a task queued after the builds began runs before the build ends.
  const order = [];
  setTimeout(() => order.push('queued task'), 0);
  const arrays = await built;
  order.push('build');
  const whole = buildSlabArrays(depth, width, height, { ...options, quality: 'refined' });
  const same = ['positions', 'normals', 'colors', 'indices', 'uvs'].every((key) => arrays[key].length === whole[key].length
    && arrays[key].every((v, i) => Object.is(v, whole[key][i])));
  return { same, order, superseded: await superseded, quality: arrays.quality };
}, settings);

test('the worker builds the whole-field refined mesh, and the newer request cancels the older', async () => {
  const result = await refine({ useWorker: true });
  assert.deepEqual(result, { same: true, order: ['queued task', 'build'], superseded: null, quality: 'refined' });
});

test('without a worker the page builds it in slices, and a worker that cannot load falls back to that', async () => {
  for (const settings of [{ useWorker: false }, { useWorker: true, workerUrl: '/core/no-such-worker.js' }]) {
    const result = await refine(settings);
    assert.deepEqual(result, { same: true, order: ['queued task', 'build'], superseded: null, quality: 'refined' }, JSON.stringify(settings));
  }
});
