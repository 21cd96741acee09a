import test from 'node:test';
import assert from 'node:assert/strict';
import { isCanceledRun } from '../../web/core/slicedRun.js';
import { createWorkspaceBackgroundCleanupBridge } from '../../web/ui/workspaceBackgroundCleanupBridge.module.js';

const UNEXPECTED = 'Background Cleanup returned an unexpected result. Using raw depth.';
const FAILED = 'Background Cleanup failed. Using raw depth.';

// Both forms of the bridge answer alike; in Node, without workers, the second runs in page turns.
const FORMS = ['runBackgroundCleanupForDepth', 'runBackgroundCleanupForDepthAsync'];

async function runBridge(t, input, form) {
  const warn = t.mock.method(console, 'warn', () => {});
  const result = await createWorkspaceBackgroundCleanupBridge()[form](input);
  const warnings = warn.mock.calls.map((call) => call.arguments);
  warn.mock.restore();
  return { result, warnings };
}

test('a usable pass result is handed on without fallback', async (t) => {
  const disc = Float32Array.from({ length: 400 }, (_, i) => (Math.hypot((i % 20) - 9.5, Math.floor(i / 20) - 9.5) <= 5 ? 0.6 : 0));
  const cases = [
    ['disc map', { depth: disc, width: 20, height: 20 }, 320],
    ['uniform map', { depth: new Float32Array(64).fill(0.4), width: 8, height: 8 }, 64],
    ['1 pixel wide map', { depth: Float32Array.of(0.2, 0.4, 0.6), width: 1, height: 3 }, 0],
  ];
  for (const form of FORMS) for (const [label, input, backgroundPixels] of cases) {
    const name = `${form}: ${label}`;
    const { result, warnings } = await runBridge(t, input, form);
    assert.equal(result.usedFallback, false, name);
    assert.notEqual(result.cleanedDepth, input.depth, `${name}: a new field`);
    assert.equal(result.cleanedDepth.length, input.depth.length, name);
    assert.equal(result.metadata.backgroundPixels, backgroundPixels, name);
    assert.deepEqual(warnings, [], name);
  }
});

test('an unusable pass result falls back to the raw field', async (t) => {
  const raw = new Float32Array(10).fill(0.5);
  const cases = [
    // The pass answers wrong-sized input with a zero field of width × height.
    ['wrong length', { depth: raw, width: 4, height: 3 }, raw],
    ['not a Float32Array', { depth: [0.5, 0.5, 0.5, 0.5], width: 2, height: 2 }, null],
  ];
  for (const form of FORMS) for (const [label, input, expectedField] of cases) {
    const name = `${form}: ${label}`;
    const { result, warnings } = await runBridge(t, input, form);
    if (expectedField) assert.equal(result.cleanedDepth, expectedField, `${name}: the raw field itself`);
    else assert.deepEqual(result.cleanedDepth, new Float32Array(0), name);
    assert.equal(result.usedFallback, true, name);
    assert.equal(result.metadata, null, name);
    assert.deepEqual(warnings, [[UNEXPECTED]], name);
  }
});

test('a pass that throws falls back to the raw field with the error', async (t) => {
  // A field whose pixel reads fail stands in for the pass failing midway
  // (running out of memory, say): it passes every shape check first.
  const failure = new Error('read failed');
  const raw = new Proxy(new Float32Array(16), {
    get(target, key) {
      if (typeof key === 'string' && /^\d+$/.test(key)) throw failure;
      const value = Reflect.get(target, key);
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
  for (const form of FORMS) {
    const { result, warnings } = await runBridge(t, { depth: raw, width: 4, height: 4 }, form);
    assert.equal(result.cleanedDepth, raw, form);
    assert.equal(result.usedFallback, true, form);
    assert.equal(result.metadata, null, form);
    assert.deepEqual(warnings, [[FAILED, failure]], form);
  }
});

test('the bridge answers even without an argument', async (t) => {
  for (const form of FORMS) {
    const { result } = await runBridge(t, undefined, form);
    assert.equal(result.usedFallback, false, form);
    assert.equal(result.cleanedDepth.length, 0, form);
  }
});

test('in turns, the bridge gives the pass\'s own result, shares an unchanged map, and stops once superseded', async () => {
  const { runBackgroundCleanupForDepth, runBackgroundCleanupForDepthAsync } = createWorkspaceBackgroundCleanupBridge();
  // Large enough to take several turns: stripes of foreground with specks on a ground of 0.
  const width = 1500;
  const height = 1100;
  const depth = Float32Array.from({ length: width * height }, (_, i) => ((i % width) % 97 < 40 && (i / width) % 50 > 4 ? 0.7 : i % 1009 === 0 ? 0.9 : 0));
  const progress = [];
  const sliced = await runBackgroundCleanupForDepthAsync({ depth, width, height, shareUnchanged: true, onProgress: (p) => progress.push(p) });
  const whole = runBackgroundCleanupForDepth({ depth, width, height });
  assert.deepEqual([sliced.cleanedDepth, sliced.metadata, sliced.usedFallback], [whole.cleanedDepth, whole.metadata, false]);
  assert.ok(progress.length > 0 && progress.every((p, i) => p >= 0 && p <= 1 && (i === 0 || p >= progress[i - 1])), progress.join(' '));

  const clean = depth.map((v) => (v === Math.fround(0.9) ? 0 : v));
  const shared = await runBackgroundCleanupForDepthAsync({ depth: clean, width, height, shareUnchanged: true });
  assert.equal(shared.cleanedDepth, clean, 'a map the pass leaves as it was is its own cleaned field');

  let current = true;
  const superseded = runBackgroundCleanupForDepthAsync({ depth, width, height, isCurrent: () => current });
  current = false;
  assert.ok(isCanceledRun(await superseded.catch((error) => error)));
});

test('a result kept where the map was read is handed on once, for that field at that size, by either form', async (t) => {
  const { keepCleanupResult } = await import('../../web/core/backgroundCleanup.module.js');
  const disc = () => Float32Array.from({ length: 400 }, (_, i) => (Math.hypot((i % 20) - 9.5, Math.floor(i / 20) - 9.5) <= 5 ? 0.6 : 0.3));
  const metadata = { backgroundPixels: 7 };
  for (const form of FORMS) {
    const depth = disc();
    const cleaned = new Float32Array(400).fill(0.25);
    keepCleanupResult(depth, 20, 20, { depth: cleaned, metadata });
    const first = await runBridge(t, { depth, width: 20, height: 20, shareUnchanged: true }, form);
    assert.deepEqual([first.result.cleanedDepth === cleaned, first.result.metadata, first.warnings], [true, metadata, []], form);
    // Taken once: the next call runs the pass itself.
    const again = await runBridge(t, { depth, width: 20, height: 20 }, form);
    assert.equal(again.result.metadata.backgroundPixels, 320, form);

    keepCleanupResult(depth, 20, 20, { unchanged: true, metadata });
    assert.equal((await runBridge(t, { depth, width: 20, height: 20, shareUnchanged: true }, form)).result.cleanedDepth, depth, `${form}: shared`);
    keepCleanupResult(depth, 20, 20, { unchanged: true, metadata });
    const copy = (await runBridge(t, { depth, width: 20, height: 20 }, form)).result.cleanedDepth;
    assert.ok(copy !== depth && copy.every((v, i) => v === depth[i]), `${form}: a copy when not shared`);

    keepCleanupResult(depth, 20, 20, { error: { name: 'RangeError', message: 'out of memory' } });
    const failed = await runBridge(t, { depth, width: 20, height: 20 }, form);
    assert.deepEqual([failed.result.cleanedDepth === depth, failed.result.usedFallback, failed.warnings.map(([text, error]) => [text, error.message])],
      [true, true, [[FAILED, 'out of memory']]], `${form}: failed where it was read`);

    // Another size is another map.
    keepCleanupResult(depth, 40, 10, { depth: cleaned, metadata });
    assert.equal((await runBridge(t, { depth, width: 20, height: 20 }, form)).result.metadata.backgroundPixels, 320, `${form}: another size`);
  }
});
