import test from 'node:test';
import assert from 'node:assert/strict';
import { createWorkspaceBackgroundCleanupBridge } from '../../web/ui/workspaceBackgroundCleanupBridge.module.js';

const UNEXPECTED = 'Background Cleanup returned an unexpected result. Using raw depth.';
const FAILED = 'Background Cleanup failed. Using raw depth.';

function runBridge(t, input) {
  const warn = t.mock.method(console, 'warn', () => {});
  const result = createWorkspaceBackgroundCleanupBridge().runBackgroundCleanupForDepth(input);
  return { result, warnings: warn.mock.calls.map((call) => call.arguments) };
}

test('a usable pass result is handed on without fallback', (t) => {
  const disc = Float32Array.from({ length: 400 }, (_, i) => (Math.hypot((i % 20) - 9.5, Math.floor(i / 20) - 9.5) <= 5 ? 0.6 : 0));
  const cases = [
    ['disc map', { depth: disc, width: 20, height: 20 }, 320],
    ['uniform map', { depth: new Float32Array(64).fill(0.4), width: 8, height: 8 }, 64],
    ['1 pixel wide map', { depth: Float32Array.of(0.2, 0.4, 0.6), width: 1, height: 3 }, 0],
  ];
  for (const [name, input, backgroundPixels] of cases) {
    const { result, warnings } = runBridge(t, input);
    assert.equal(result.usedFallback, false, name);
    assert.notEqual(result.cleanedDepth, input.depth, `${name}: a new field`);
    assert.equal(result.cleanedDepth.length, input.depth.length, name);
    assert.equal(result.metadata.backgroundPixels, backgroundPixels, name);
    assert.deepEqual(warnings, [], name);
  }
});

test('an unusable pass result falls back to the raw field', (t) => {
  const raw = new Float32Array(10).fill(0.5);
  const cases = [
    // The pass answers wrong-sized input with a zero field of width × height.
    ['wrong length', { depth: raw, width: 4, height: 3 }, raw],
    ['not a Float32Array', { depth: [0.5, 0.5, 0.5, 0.5], width: 2, height: 2 }, null],
  ];
  for (const [name, input, expectedField] of cases) {
    const { result, warnings } = runBridge(t, input);
    if (expectedField) assert.equal(result.cleanedDepth, expectedField, `${name}: the raw field itself`);
    else assert.deepEqual(result.cleanedDepth, new Float32Array(0), name);
    assert.equal(result.usedFallback, true, name);
    assert.equal(result.metadata, null, name);
    assert.deepEqual(warnings, [[UNEXPECTED]], name);
    t.mock.restoreAll();
  }
});

test('a pass that throws falls back to the raw field with the error', (t) => {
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
  const { result, warnings } = runBridge(t, { depth: raw, width: 4, height: 4 });
  assert.equal(result.cleanedDepth, raw);
  assert.equal(result.usedFallback, true);
  assert.equal(result.metadata, null);
  assert.deepEqual(warnings, [[FAILED, failure]]);
});

test('the bridge answers even without an argument', (t) => {
  const { result } = runBridge(t, undefined);
  assert.equal(result.usedFallback, false);
  assert.equal(result.cleanedDepth.length, 0);
});
