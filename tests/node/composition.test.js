import test from 'node:test';
import assert from 'node:assert/strict';
import { createDepthComposition } from '../../web/workspace/workspaceComposition.js';
import { renderStack } from '../../web/core/stackEngine.js';

function makeState(overrides = {}) {
  return {
    cleanedOriginalBaseDepth: Float32Array.of(0, 0.5, 1, 0.25),
    originalBaseWidth: 2, originalBaseHeight: 2, baseMarginPercent: 0, baseHeight: 0, baseSurfaceRange: 1,
    baseDepth: null, width: 0, height: 0, zHeightMm: 4, operations: [],
    cachedDepth: null, depthDirty: true, depthRevision: 0, reliefCleanupMetadata: 'untouched', isDirty: false,
    ...overrides,
  };
}

// Each fake applier appends its tag to a log and writes the tag's order into pixel 0.
function recordingAppliers(log) {
  const apply = (_base, working, _w, _h, op) => { log.push(op.tag); working[0] = log.length / 10; };
  return { text: apply, textCircular: apply, depthAsset: apply, sculpt: apply };
}

function recordingCorrections(log, state) {
  const shift = (name) => (field, amount) => { log.push(`${name}:${amount}`); return field.map((v) => v + 0.001); };
  return {
    RELIEF_CLEANUP_PRESETS: { light: {}, normal: {}, strong: {} },
    applyImproveReliefDepth: shift('improve'),
    applyReliefCleanupDepth: (field, level) => { log.push(`cleanup:${level}`); state.reliefCleanupMetadata = { level }; return field; },
    applyFitReliefToBaseDepth: shift('fit'),
    applyRecoverHeadroomDepth: shift('recover'),
  };
}

test('base depth: elevation and surface detail reshape the map, margin cells take the elevation', () => {
  const cases = [
    // [baseHeight, baseSurfaceRange, margin, expected row 0 of the base]
    [0, 1, 0, [0, 0.5]],
    [0.5, 0.2, 0, [0.5, 0.55]],
    [0.7, 0.1, 0, [0.5, 0.55]], // used limited to 0.5 and 0.2
    [0.5, 0.2, 50, [0.5, 0.5, 0.5, 0.5]],
  ];
  for (const [b, s, m, row] of cases) {
    const state = makeState({ baseHeight: b, baseSurfaceRange: s, baseMarginPercent: m });
    createDepthComposition({ state }).rebuildBaseDepth();
    assert.deepEqual(Array.from(state.baseDepth.subarray(0, row.length), (v) => +v.toFixed(6)), row, `b ${b} s ${s} m ${m}`);
    assert.equal(state.baseHeight, b, 'the stored value is not changed by the limiting');
    assert.notEqual(state.baseDepth, state.cleanedOriginalBaseDepth);
  }
  const padded = makeState({ baseMarginPercent: 50 });
  createDepthComposition({ state: padded }).rebuildBaseDepth();
  assert.deepEqual([padded.width, padded.height], [4, 4]);
  const idle = makeState({ cleanedOriginalBaseDepth: null });
  createDepthComposition({ state: idle }).rebuildBaseDepth();
  assert.equal(idle.baseDepth, null);
});

test('a refused margin leaves the base as it was', () => {
  // Only the declared size matters to the refusal, so a tiny field stands in for a 16000-pixel-wide map.
  const state = makeState({ cleanedOriginalBaseDepth: new Float32Array(4), originalBaseWidth: 16000, originalBaseHeight: 2, baseMarginPercent: 10 });
  const composition = createDepthComposition({ state });
  assert.throws(() => composition.rebuildBaseDepth(), RangeError);
  assert.deepEqual([state.baseDepth, state.width, state.height], [null, 0, 0]);
});

test('the composite is cached until the depth is marked dirty, and never aliases the base', () => {
  const state = makeState();
  let projectMarks = 0;
  const composition = createDepthComposition({ state, markProjectDirty: () => { projectMarks += 1; } });
  assert.equal(composition.getCurrentDepth(), null, 'no map yet');
  assert.equal(state.reliefCleanupMetadata, 'untouched');
  composition.rebuildBaseDepth();
  const first = composition.getCurrentDepth();
  assert.equal(composition.getCurrentDepth(), first);
  assert.notEqual(first.buffer, state.baseDepth.buffer);
  assert.deepEqual(Array.from(first), Array.from(state.baseDepth));

  composition.markDepthDirty();
  composition.markDepthDirty({ projectDirty: false });
  assert.equal(state.depthRevision, 2);
  assert.equal(projectMarks, 1, 'projectDirty false leaves the unsaved-changes flag alone');
  // Storage is reused in place: it never leaks values of an earlier composition, nor aliases the base.
  state.operations = [{ type: 'sculpt', enabled: true, tag: 's' }];
  const log = [];
  const withStack = createDepthComposition({ state, appliers: recordingAppliers(log) });
  const a = withStack.getCurrentDepth();
  assert.equal(a[0], Math.fround(0.1));
  withStack.markDepthDirty();
  state.operations = [];
  const b = withStack.getCurrentDepth();
  assert.deepEqual(Array.from(b), Array.from(state.baseDepth));
  assert.notEqual(b.buffer, state.baseDepth.buffer);
  withStack.markDepthDirty();
  assert.equal(withStack.getCurrentDepth(), b, 'an unchanged stack hands out the same field');
  assert.deepEqual(log, ['s'], 'and applies nothing again');
});

test('stack order: list order, flat overlay text last, disabled and unknown records passed over', () => {
  const log = [];
  const ops = [
    { type: 'text', mode: 'overlayFlat', enabled: true, tag: 'overlay-1' },
    { type: 'improveRelief', enabled: true, amount: 0.3, tag: 'never' },
    { type: 'depthAsset', enabled: true, tag: 'asset' },
    { type: 'textCircular', mode: 'relief', enabled: true, tag: 'circle' },
    { type: 'sculpt', enabled: false, tag: 'disabled' },
    { type: 'textCircular', mode: 'overlayFlat', enabled: true, tag: 'overlay-2' },
    { type: 'sculpt', enabled: true, tag: 'sculpt' },
    { type: 'constructor', enabled: true, tag: 'prototype name' },
    { type: 'depthAsset', enabled: 'yes', tag: 'not exactly true' },
  ];
  const base = new Float32Array(4);
  const out = renderStack(base, 2, 2, ops, 4, { appliers: recordingAppliers(log) });
  assert.deepEqual(log, ['asset', 'circle', 'sculpt', 'overlay-1', 'overlay-2']);
  assert.deepEqual(Array.from(base), [0, 0, 0, 0], 'the base is never written');
  assert.notEqual(out, base);
});

test('corrections run after the stack in their fixed order, first record of each type only', () => {
  const log = [];
  const state = makeState({
    operations: [
      { type: 'recoverHeadroom', enabled: true, amount: 0.12 },
      { type: 'improveRelief', enabled: true, amount: 0.08 },
      { type: 'text', mode: 'relief', enabled: true, tag: 'text' },
      { type: 'improveRelief', enabled: true, amount: 0.3 },
      { type: 'fitReliefToBase', enabled: true, amount: 0.2 },
      { type: 'reliefCleanup', enabled: true, level: 'strong' },
    ],
  });
  const composition = createDepthComposition({ state, appliers: recordingAppliers(log), corrections: recordingCorrections(log, state) });
  composition.rebuildBaseDepth();
  composition.getCurrentDepth();
  assert.deepEqual(log, ['text', 'improve:0.08', 'cleanup:strong', 'fit:0.2', 'recover:0.12']);
  assert.deepEqual(state.reliefCleanupMetadata, { level: 'strong' });
});

test('corrections that do not apply', () => {
  const cases = [
    [{ type: 'improveRelief', enabled: true, amount: 0 }],
    [{ type: 'fitReliefToBase', enabled: false, amount: 0.4 }],
    [{ type: 'recoverHeadroom', enabled: true, amount: -1 }],
    [{ type: 'reliefCleanup', enabled: true, level: 'extreme' }],
    [{ type: 'reliefCleanup', enabled: false, level: 'light' }],
    [{ type: 'reliefCleanup', enabled: true, level: 'toString' }],
  ];
  for (const operations of cases) {
    const log = [];
    const state = makeState({ operations });
    const composition = createDepthComposition({ state, corrections: recordingCorrections(log, state) });
    composition.rebuildBaseDepth();
    assert.deepEqual(Array.from(composition.getCurrentDepth()), Array.from(state.baseDepth), JSON.stringify(operations));
    assert.deepEqual(log, []);
    assert.equal(state.reliefCleanupMetadata, null, 'metadata cleared when the cleanup does not run');
  }
});

test('a failing pass leaves the cache as it was, and the next call tries again', () => {
  const state = makeState({ operations: [{ type: 'sculpt', enabled: true, amount: 1 }] });
  let fail = false;
  const appliers = { sculpt: () => { if (fail) throw new Error('boom'); } };
  const composition = createDepthComposition({ state, appliers });
  composition.rebuildBaseDepth();
  const good = composition.getCurrentDepth();
  state.operations[0].amount = 2;
  composition.markDepthDirty();
  fail = true;
  assert.throws(() => composition.getCurrentDepth(), /boom/);
  assert.equal(state.cachedDepth, good);
  assert.equal(state.depthDirty, true);
  fail = false;
  assert.notEqual(composition.getCurrentDepth(), null);
  assert.equal(state.depthDirty, false);
});
