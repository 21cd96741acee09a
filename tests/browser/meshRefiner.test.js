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

test('the worker builds fast slabs from the pixels they read while a refined build goes on, and none without a worker', async () => {
  const result = await page.evaluate(async () => {
    const { createMeshRefiner } = await import('/core/meshRefiner.js');
    const { fastSlabSteps, gatherFastSlabPixelsSteps } = await import('/core/meshPreviewGeometry.js');
    const { drainSteps } = await import('/core/slicedRun.js');
    const wave = (w, h) => new Float32Array(w * h).map((_, i) => 0.5 + 0.45 * Math.sin((i % w) / 23) * Math.cos(i / w / 13));
    const refiner = createMeshRefiner();
    const refined = refiner.build({ depth: wave(900, 700), width: 900, height: 700, options: { heightScale: 7.2, shape: 'rect' } });
    const [width, height] = [1700, 1100];
    const field = wave(width, height);
    const marking = { threshold: 0.9, baseColor: 0xd2ad66, markColor: 0xff2020 };
    const mismatches = [];
    for (const [label, options, topology] of [
      ['a circle with the marking', { heightScale: 3, shape: 'circle', clipping: marking }, true],
      ['heights only, for a kept grid', { heightScale: 5, shape: 'rect', clipping: null }, false],
    ]) {
      const arrays = await refiner.buildFast({ pixels: drainSteps(gatherFastSlabPixelsSteps(field, width, height, options)), width, height, options, topology });
      const own = drainSteps(fastSlabSteps(field, width, height, { quality: 'fast', ...options }));
      for (const key of ['positions', 'normals', 'colors', 'uvs', 'indices', 'cellStart']) {
        const want = topology || !['uvs', 'indices', 'cellStart'].includes(key) ? own[key] : undefined;
        const same = want ? arrays[key]?.length === want.length && arrays[key].every((v, i) => Object.is(v, want[i])) : arrays[key] === want;
        if (!same) mismatches.push(`${label}: ${key}`);
      }
    }
    const refinedQuality = (await refined)?.quality;
    const without = await createMeshRefiner({ useWorker: false }).buildFast({ pixels: drainSteps(gatherFastSlabPixelsSteps(field, width, height, {})), width, height, options: {}, topology: true });
    return { mismatches, refinedQuality, without };
  });
  assert.deepEqual(result, { mismatches: [], refinedQuality: 'refined', without: null });
});
