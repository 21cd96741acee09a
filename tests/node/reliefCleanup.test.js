import test from 'node:test';
import assert from 'node:assert/strict';
import { runFitReliefToBase } from '../../web/core/fitReliefToBase.module.js';
import { calculateLocalReliefActivity } from '../../web/core/reliefActivityMetrics.js';
import { applyReliefCleanupDepth, buildReliefCleanupMaterialMask, getActiveReliefCleanupLevel } from '../../web/core/reliefCleanup.js';
import { selectKthSmallest } from '../../web/core/reliefQuantile.js';
import * as engineModule from '../../web/core/fitReliefToBase.module.js';
import * as metricModule from '../../web/core/reliefActivityMetrics.js';
import { seededRandom as rng } from './seededRandom.mjs';

const field = (w, h, fn) => Float32Array.from({ length: w * h }, (_, i) => fn(i % w, Math.floor(i / w)));

test('each relief module exports its one function', () => {
  assert.deepEqual(Object.keys(engineModule).sort(), ['runFitReliefToBase', 'runFitReliefToBaseSteps']);
  assert.deepEqual(Object.keys(metricModule), ['calculateLocalReliefActivity']);
});

test('the engine validates its input in order', () => {
  const cases = [
    [{ heightField: [0, 0, 0, 0], width: 0, height: 2 }, 'fitReliefToBase requires a Float32Array heightField.'],
    [{ heightField: new Float64Array(4), width: 2, height: 2 }, 'fitReliefToBase requires a Float32Array heightField.'],
    [{ heightField: new Float32Array(5), width: 0, height: 2 }, 'fitReliefToBase requires valid width and height.'],
    [{ heightField: new Float32Array(4), width: 2.5, height: 2 }, 'fitReliefToBase requires valid width and height.'],
    [{ heightField: new Float32Array(4), width: 2, height: '2' }, 'fitReliefToBase requires valid width and height.'],
    [{ heightField: new Float32Array(5), width: 2, height: 2 }, 'fitReliefToBase heightField length does not match width * height.'],
  ];
  for (const [args, message] of cases) {
    assert.throws(() => runFitReliefToBase(args), { message }, message);
  }
});

// A 6 × 6 field of 0.1 with a 2 × 2 block of 0.5 at columns and rows 2 and 3.
const blockField = (ring = 0.1, block = 0.5) =>
  field(6, 6, (x, y) => (x >= 2 && x <= 3 && y >= 2 && y <= 3 ? block : ring));

test('the 6 × 6 example at Normal lowers the 4 × 4 active square by its floor', () => {
  const depth = blockField();
  const before = Array.from(depth);
  const state = { width: 6, height: 6, reliefCleanupMetadata: 'stale' };
  const out = applyReliefCleanupDepth(depth, 'normal', state);

  const floor = Math.fround(0.1);
  const shift = floor - 0.0048;
  assert.deepEqual(Array.from(depth), before, 'input untouched');
  for (let y = 0; y < 6; y++) {
    for (let x = 0; x < 6; x++) {
      const inBlock = x >= 2 && x <= 3 && y >= 2 && y <= 3;
      const inSquare = x >= 1 && x <= 4 && y >= 1 && y <= 4;
      const expected = inBlock ? Math.fround(0.5) - shift : inSquare ? floor - shift : floor;
      assert.ok(Math.abs(out[y * 6 + x] - expected) < 1e-7, `(${x},${y}) ${out[y * 6 + x]} vs ${expected}`);
    }
  }
  assert.deepEqual(state.reliefCleanupMetadata, {
    active: true,
    level: 'normal',
    levelLabel: 'Normal',
    activeSamples: 16,
    reliefEffectiveFloor: floor,
    shift,
    changedSamples: 16,
    maxDelta: state.reliefCleanupMetadata.maxDelta,
  });
  assert.ok(Math.abs(state.reliefCleanupMetadata.maxDelta - 0.0952) < 1e-6);
  assert.ok(Math.abs(shift - 0.0952) < 1e-6);
});

test('the engine metadata comes in field order with defaults and clamped options', () => {
  const { metadata } = runFitReliefToBase({ heightField: blockField(), width: 6, height: 6, options: { targetFloor: 0.5, targetHeadroom: 'x' } });
  assert.deepEqual(Object.keys(metadata), [
    'algorithm', 'targetFloor', 'targetHeadroom', 'targetCeiling', 'reliefEffectiveFloor', 'recoverableVolume',
    'shift', 'materialSamples', 'activeSamples', 'baseSamples', 'changedSamples', 'maxDelta',
  ]);
  assert.equal(metadata.algorithm, 'fit-relief-to-base-v1');
  assert.equal(metadata.targetFloor, 0.25); // clamped
  assert.equal(metadata.targetHeadroom, 0.05); // default
  assert.equal(metadata.targetCeiling, 0.95);
  assert.equal(metadata.materialSamples, 36); // no mask: every pixel is material
  assert.equal(metadata.baseSamples, 20);
  assert.equal(metadata.recoverableVolume, metadata.shift);
});

test('a pixel with a score between 1 and 2 moves by its share of the shift', () => {
  // A ramp rising 0.009 a column: inside, the slope is 0.009 (score 1.5, weight 0.5), the range 0.018
  // (score 1.2) and the deviation 0. The left column holds the floor, 0.2.
  const depth = field(6, 3, (x) => 0.2 + 0.009 * x);
  const { heightField, metadata } = runFitReliefToBase({ heightField: depth, width: 6, height: 3, options: { targetFloor: 0.1 } });
  assert.equal(metadata.reliefEffectiveFloor, Math.fround(0.2));
  const shift = Math.fround(0.2) - 0.1;
  for (const x of [1, 2, 3, 4]) {
    const expected = depth[6 + x] - shift * 0.5;
    assert.ok(Math.abs(heightField[6 + x] - expected) < 1e-6, `column ${x}: ${heightField[6 + x]} vs ${expected}`);
  }
});

test('active pixels are never lifted above the ceiling, and a zero shift changes nothing', () => {
  // Floor 0.02 gives a shift of 0.0152, so the block of 1 would land at 0.9848: capped at 0.94.
  const out = applyReliefCleanupDepth(blockField(0.02, 1), 'normal', { width: 6, height: 6 });
  assert.ok(Math.abs(out[2 * 6 + 2] - 0.94) < 1e-7, String(out[14]));
  // Floor below the target: the active block of 1 keeps its height.
  const state = { width: 6, height: 6 };
  const kept = applyReliefCleanupDepth(blockField(0.004, 1), 'light', state);
  assert.equal(kept[2 * 6 + 2], 1);
  assert.equal(state.reliefCleanupMetadata.shift, 0);
  assert.equal(state.reliefCleanupMetadata.changedSamples, 0);
});

test('uniform fields: above the mask threshold nothing changes, at or below it everything goes to 0', () => {
  const cases = [
    // [value, expected output, material samples]
    [0.5, Math.fround(0.5), 16],
    [0.0031, Math.fround(0.0031), 16],
    [0.003, Math.fround(0.003), 16], // as a 32-bit value it lies just above 0.003
    [0.00299, 0, 0],
    [0, 0, 0],
  ];
  for (const [value, expected, materialSamples] of cases) {
    const depth = field(4, 4, () => value);
    const state = { width: 4, height: 4 };
    const out = applyReliefCleanupDepth(depth, 'strong', state);
    assert.notEqual(out, depth);
    assert.ok(out.every((v) => v === expected), `value ${value}`);
    const m = state.reliefCleanupMetadata;
    assert.ok(Number.isNaN(m.reliefEffectiveFloor), `value ${value}`);
    assert.deepEqual([m.activeSamples, m.shift, m.changedSamples, m.maxDelta], [0, 0, 0, 0], `value ${value}`);
    const engine = runFitReliefToBase({ heightField: depth, width: 4, height: 4, materialMask: buildReliefCleanupMaterialMask(depth) });
    assert.equal(engine.metadata.materialSamples, materialSamples, `value ${value}`);
  }
});

test('preserveExteriorBlack false keeps non-material pixels as they were', () => {
  const depth = field(3, 1, (x) => [0.002, 0.4, 0.4][x]);
  const mask = buildReliefCleanupMaterialMask(depth);
  assert.deepEqual(Array.from(mask), [0, 1, 1]);
  const kept = runFitReliefToBase({ heightField: depth, width: 3, height: 1, materialMask: mask, options: { preserveExteriorBlack: false } });
  assert.equal(kept.heightField[0], Math.fround(0.002));
  const cleared = runFitReliefToBase({ heightField: depth, width: 3, height: 1, materialMask: mask, options: { preserveExteriorBlack: 0 } });
  assert.equal(cleared.heightField[0], 0);
});

test('the cleanup pass does not run for a bad level, an empty field or a missing size', () => {
  const depth = blockField();
  const cases = [
    [depth, 'extreme', { width: 6, height: 6 }],
    [depth, 'constructor', { width: 6, height: 6 }],
    [depth, 'normal', { width: 0, height: 6 }],
    [depth, 'normal', {}],
    [new Float32Array(0), 'normal', { width: 6, height: 6 }],
    [null, 'normal', { width: 6, height: 6 }],
  ];
  for (const [input, level, state] of cases) {
    state.reliefCleanupMetadata = { active: true };
    assert.equal(applyReliefCleanupDepth(input, level, state), input, level);
    assert.equal(state.reliefCleanupMetadata, null, level);
  }
  assert.equal(buildReliefCleanupMaterialMask(null), null);
  assert.equal(buildReliefCleanupMaterialMask(new Float32Array(0)), null);
});

test('local activity: a 1 × 1 field, edge pixels and pixels the predicate leaves out', () => {
  const one = calculateLocalReliefActivity({ depth: f32of([0.7]), width: 1, height: 1, x: 0, y: 0 });
  assert.deepEqual(one, { value: Math.fround(0.7), localRange: 0, slope: 0, localDeviation: 0, isReliefActive: false });
  assert.equal(runFitReliefToBase({ heightField: f32of([0.7]), width: 1, height: 1 }).metadata.activeSamples, 0);

  // 2 × 2: at the corner (0,0) the missing west and north read as the centre for the slope and are
  // skipped for the range and the mean.
  const a = Math.fround(0.5), b = Math.fround(0.51), c = Math.fround(0.5), d = Math.fround(0.52);
  const corner = calculateLocalReliefActivity({ depth: f32of([0.5, 0.51, 0.5, 0.52]), width: 2, height: 2, x: 0, y: 0 });
  assert.ok(Math.abs(corner.localRange - (d - a)) < 1e-12);
  assert.ok(Math.abs(corner.slope - Math.hypot((b - a) * 0.5, (c - a) * 0.5)) < 1e-12);
  assert.ok(Math.abs(corner.localDeviation - Math.abs(a - (b + c + d) / 3)) < 1e-12);
  assert.equal(corner.isReliefActive, true); // deviation 0.01 / 3 ≈ 0.0033 < 0.004, range 0.02 > 0.015
  // A record given to fill gets every figure a new one would, and is the one returned.
  const record = { value: -1, localRange: -1, slope: -1, localDeviation: -1, isReliefActive: false };
  const args = { depth: f32of([0.5, 0.51, 0.5, 0.52]), width: 2, height: 2, x: 0, y: 0 };
  assert.equal(calculateLocalReliefActivity(args, record), record);
  assert.deepEqual(record, corner);

  // Leaving the east neighbour out: it no longer counts for the range, the mean or the slope.
  const noEast = calculateLocalReliefActivity({
    depth: f32of([0.5, 0.6, 0.5, 0.5]), width: 2, height: 2, x: 0, y: 0, isUsefulIndex: (i) => i !== 1,
  });
  assert.deepEqual([noEast.localRange, noEast.slope, noEast.localDeviation, noEast.isReliefActive], [0, 0, 0, false]);

  const depth = f32of([0.1, 0.2, 0.3, 0.4]);
  const nulls = [
    ['predicate says no', { depth, width: 2, height: 2, x: 1, y: 0, isUsefulIndex: () => false }],
    ['index beyond the field', { depth, width: 2, height: 2, x: 0, y: 2 }],
    ['negative index', { depth, width: 2, height: 2, x: -1, y: 0 }],
    ['wrong length', { depth, width: 3, height: 2, x: 0, y: 0 }],
    ['no field', { depth: null, width: 2, height: 2, x: 0, y: 0 }],
  ];
  for (const [label, args] of nulls) assert.equal(calculateLocalReliefActivity(args), null, label);
});

function f32of(values) {
  return Float32Array.from(values);
}

test('the engine and the metric classify random fields alike; the floor is the sorted element', () => {
  const random = rng(20261215);
  for (let trial = 0; trial < 60; trial++) {
    const w = 1 + Math.floor(random() * (trial < 50 ? 12 : 60));
    const h = 1 + Math.floor(random() * (trial < 50 ? 12 : 60));
    // Small steps around the thresholds, some flat patches and some pixels at or below 0.003.
    const step = [0.001, 0.002, 0.004, 0.01][trial % 4];
    const depth = field(w, h, () => {
      const r = random();
      if (r < 0.1) return random() * 0.004;
      if (r < 0.4) return 0.2;
      return 0.2 + Math.round(random() * 8) * step;
    });
    const mask = buildReliefCleanupMaterialMask(depth);
    const { metadata, heightField } = runFitReliefToBase({ heightField: depth, width: w, height: h, materialMask: mask, options: { targetFloor: 0 } });

    const activeValues = [];
    const active = new Uint8Array(w * h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const r = calculateLocalReliefActivity({ depth, width: w, height: h, x, y, isUsefulIndex: (i) => mask[i] > 0.5 });
        if (r && r.isReliefActive) {
          active[y * w + x] = 1;
          activeValues.push(r.value);
        }
      }
    }
    const label = `trial ${trial} (${w}×${h})`;
    assert.equal(metadata.activeSamples, activeValues.length, label);
    if (activeValues.length === 0) {
      assert.ok(Number.isNaN(metadata.reliefEffectiveFloor), label);
      continue;
    }
    const sorted = f32of(activeValues).sort();
    const k = Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * 0.02 + 0.5));
    assert.equal(metadata.reliefEffectiveFloor, sorted[k], label);
    for (let i = 0; i < w * h; i++) {
      const moved = heightField[i] !== (mask[i] > 0.5 ? depth[i] : 0);
      if (moved) assert.equal(active[i], 1, `${label}: pixel ${i} moved but is not active`);
    }
  }
});

test('selection finds the element a full sort puts at k', () => {
  const random = rng(7);
  const n = 2001;
  const inputs = {
    random: Array.from({ length: n }, () => random()),
    'few distinct': Array.from({ length: n }, () => Math.floor(random() * 3) / 4),
    ascending: Array.from({ length: n }, (_, i) => i / n),
    descending: Array.from({ length: n }, (_, i) => 1 - i / n),
    'all equal': Array.from({ length: n }, () => 0.25),
    'organ pipe': Array.from({ length: n }, (_, i) => Math.min(i, n - 1 - i) / n),
  };
  for (const [name, values] of Object.entries(inputs)) {
    const sorted = f32of(values).sort();
    for (const k of [0, 1, 40, 1000, n - 2, n - 1]) {
      assert.equal(selectKthSmallest(f32of(values), n, k), sorted[k], `${name} k=${k}`);
    }
  }
  // Only the used length takes part.
  const partial = f32of([0.9, 0.1, 0.5, 0, 0, 0]);
  assert.equal(selectKthSmallest(partial, 3, 0), Math.fround(0.1));
  assert.equal(selectKthSmallest(f32of([0.3]), 1, 0), Math.fround(0.3));
});

test('the active cleanup level is that of the first record while it is enabled', () => {
  const cases = [
    [[], null],
    [[{ type: 'reliefCleanup', enabled: true, level: 'strong' }], 'strong'],
    [[{ type: 'reliefCleanup', enabled: false, level: 'strong' }], null],
    [[{ type: 'reliefCleanup', enabled: true, level: 'extreme' }], 'extreme'], // Reset still offered
    [[{ type: 'reliefCleanup', enabled: true, level: '' }], null],
    [[{ type: 'reliefCleanup', enabled: false, level: 'light' }, { type: 'reliefCleanup', enabled: true, level: 'strong' }], null],
  ];
  for (const [operations, expected] of cases) assert.equal(getActiveReliefCleanupLevel(operations), expected, JSON.stringify(operations));
});
