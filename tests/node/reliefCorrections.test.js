import test from 'node:test';
import assert from 'node:assert/strict';
import {
  applyFitReliefToBaseDepth,
  applyImproveReliefDepth,
  applyRecoverHeadroomDepth,
} from '../../web/core/reliefCorrections.js';

const f32 = (values) => Float32Array.from(values);
const base = f32([0.25, 0.5, 0.75, 1]);

const CORRECTIONS = [
  ['improve relief', (d, a) => applyImproveReliefDepth(d, a)],
  ['recover headroom', (d, a) => applyRecoverHeadroomDepth(d, a)],
  ['fit relief to base', (d, a) => applyFitReliefToBaseDepth(d, a, base)],
];

function assertClose(actual, expected, tolerance, label) {
  assert.equal(actual.length, expected.length, label);
  for (let i = 0; i < expected.length; i++) {
    assert.ok(Math.abs(actual[i] - expected[i]) <= tolerance, `${label} [${i}]: ${actual[i]} vs ${expected[i]}`);
  }
}

test('an effective amount of 0 hands back the input field itself', () => {
  const depth = f32([0, 0.2, 0.9, 1]);
  for (const [name, apply] of CORRECTIONS) {
    for (const amount of [0, -1, 'strong', NaN, undefined, null]) {
      assert.equal(apply(depth, amount), depth, `${name} at ${String(amount)}`);
    }
  }
});

test('an applied correction returns a new field and leaves its input as it was', () => {
  const values = [0, 0.1, 0.5, 0.87, 0.95, 1];
  for (const [name, apply] of CORRECTIONS) {
    const depth = f32(values);
    const out = apply(depth, 0.2);
    assert.notEqual(out, depth, name);
    assert.ok(out instanceof Float32Array && out.length === depth.length, name);
    assert.deepEqual(Array.from(depth), Array.from(f32(values)), name);
    assert.notDeepEqual(Array.from(out), Array.from(depth), `${name} changed nothing`);
  }
});

test('improve relief stretches about mid-grey and clips at the ends', () => {
  // At the cap 0.3, v ≤ 0.5 − 0.5/1.3 ≈ 0.1154 goes to 0 and v ≥ 0.8846 to 1.
  const input = [0, 0.115, 0.116, 0.3, 0.5, 0.884, 0.885, 1];
  const atCap = [0, 0, 0.0008, 0.24, 0.5, 0.9992, 1, 1];
  const cases = [
    [0.3, atCap],
    [5, atCap], // clamped to the cap
    ['0.3', atCap], // a numeric text counts as its number
    [0.08, input.map((v) => Math.min(1, Math.max(0, 0.5 + (v - 0.5) * 1.08)))],
  ];
  for (const [amount, expected] of cases) {
    assertClose(applyImproveReliefDepth(f32(input), amount), expected, 2e-6, `amount ${amount}`);
  }
});

test('recover headroom compresses only above the knee, 1 going to the ceiling', () => {
  const cases = [
    // [amount, input, expected]
    [0.12, [0, 0.5, 0.86, 0.9, 1], [0, 0.5, 0.86, 0.898152, 0.9808]],
    [0.4, [0.86, 1, 1.5], [0.86, 0.936, 0.936]],
    [1, [1], [0.936]], // clamped to the cap
  ];
  for (const [amount, input, expected] of cases) {
    assertClose(applyRecoverHeadroomDepth(f32(input), amount), expected, 2e-6, `amount ${amount}`);
  }
  // Monotonic above the knee.
  const ramp = f32(Array.from({ length: 50 }, (_, i) => 0.86 + (i * 0.14) / 49));
  const out = applyRecoverHeadroomDepth(ramp, 0.24);
  for (let i = 1; i < out.length; i++) assert.ok(out[i] > out[i - 1], `ramp ${i}`);
});

test('fit relief to base: narrow, wide and flat composites', () => {
  const cases = [
    // [label, composite, base, amount, expected]
    ['narrow, a 0.2', [0.2, 0.5, 0.9], [0.3, 0.6, 1], 0.2, [0.22, 0.52, 0.92]],
    ['narrow, a 0.7', [0.2, 0.5, 0.9], [0.3, 0.6, 1], 0.7, [0.27, 0.57, 0.97]],
    ['wide, a 0.2', [0, 0.5, 1], [0.25, 0.4, 0.9], 0.2, [0.03, 0.505, 0.98]],
    ['wide, a 0.7', [0, 0.5, 1], [0.25, 0.4, 0.9], 0.7, [0.14875, 0.56125, 0.97375]],
    ['flat, a 0.2', [0, 0, 0], [0.25, 0.4, 0.9], 0.2, [0.05, 0.05, 0.05]],
  ];
  for (const [label, composite, baseValues, amount, expected] of cases) {
    assertClose(applyFitReliefToBaseDepth(f32(composite), amount, f32(baseValues)), expected, 1e-6, label);
  }
});

test('fit relief to base hands back its input without a base depth or on an empty field', () => {
  const depth = f32([0.1, 0.9]);
  assert.equal(applyFitReliefToBaseDepth(depth, 0.4, null), depth);
  assert.equal(applyFitReliefToBaseDepth(depth, 0.4, new Float32Array(0)), depth);
  const empty = new Float32Array(0);
  assert.equal(applyFitReliefToBaseDepth(empty, 0.4, base), empty);
});
