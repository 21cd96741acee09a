import test from 'node:test';
import assert from 'node:assert/strict';
import {
  calculateReliefVolumeStats,
  createReliefVolumeStatsPass,
  reliefQualityVerdict,
} from '../../web/core/reliefVolumeStats.js';
import { seededRandom as rng } from './seededRandom.mjs';

const f32 = Math.fround;
const row = (values) => [Float32Array.from(values), values.length, 1];

test('a uniform mid-grey field: no relief, full base dominance, a floor that is all recoverable', () => {
  const grey = f32(128 / 255);
  const stats = calculateReliefVolumeStats(new Float32Array(64 * 64).fill(grey), 64, 64);
  assert.deepEqual(stats, {
    min: grey,
    max: grey,
    usedRange: 0,
    headroom: 1 - grey,
    clipHighRatio: 0,
    effectiveFloor: grey,
    suggestedFloor: 0.01,
    recoverableVolume: grey - 0.01,
    reliefActiveRatio: 0,
    baseDominanceRatio: 1,
    reliefEffectiveFloor: NaN,
    reliefRecoverableVolume: NaN,
  });
});

test('the 2 % value is element ⌊n × 0.02⌋ of the sorted values', () => {
  // [n, index in the sorted list]
  for (const [n, index] of [[1, 0], [49, 0], [50, 1], [99, 1], [100, 2], [250, 5]]) {
    const random = rng(n);
    const ks = Array.from({ length: n }, (_, i) => i + 1).sort(() => random() - 0.5);
    const stats = calculateReliefVolumeStats(...row(ks.map((k) => k / 512)));
    assert.equal(stats.effectiveFloor, f32((index + 1) / 512), `n = ${n}`);
  }
});

test('only finite values count, and the ratios divide by their number', () => {
  const [depth, w, h] = row([NaN, 0.2, Infinity, 0.6, -Infinity, 0.99]);
  const stats = calculateReliefVolumeStats(depth, w, h, () => ({ isReliefActive: false }));
  assert.equal(stats.min, f32(0.2));
  assert.equal(stats.max, f32(0.99));
  assert.equal(stats.clipHighRatio, 1 / 3);
  assert.equal(stats.effectiveFloor, f32(0.2));

  for (const [label, args] of [
    ['all not-a-number', row([NaN, NaN, Infinity])],
    ['no field', [null, 2, 2]],
    ['a length that is not width × height', [new Float32Array(5), 2, 2]],
    ['no pixels', [new Float32Array(0), 0, 0]],
  ]) {
    assert.equal(calculateReliefVolumeStats(...args), null, label);
  }
});

test('clipped high means at or above 0.985 as the field holds it', () => {
  const stats = calculateReliefVolumeStats(...row([0.985, 0.9849, 1, 0.5]));
  assert.equal(stats.clipHighRatio, 0.5);
  assert.equal(stats.headroom, 0);
});

test('relief values are the pixels the activity measure accepts, asked pixel by pixel', () => {
  // 6 × 6 of 0.1 with a 2 × 2 block of 0.5 at columns and rows 2 and 3: the measure finds the 4 × 4
  // square around the block active.
  const depth = Float32Array.from({ length: 36 }, (_, i) => {
    const x = i % 6;
    const y = Math.floor(i / 6);
    return x >= 2 && x <= 3 && y >= 2 && y <= 3 ? 0.5 : 0.1;
  });
  const stats = calculateReliefVolumeStats(depth, 6, 6);
  assert.equal(stats.reliefActiveRatio, 16 / 36);
  assert.equal(stats.baseDominanceRatio, 20 / 36);
  assert.equal(stats.reliefEffectiveFloor, f32(0.1));
  assert.equal(stats.reliefRecoverableVolume, f32(0.1) - 0.01);

  // An injected measure decides alone; it sees each pixel's column and row of this field.
  const asked = [];
  const only = calculateReliefVolumeStats(depth, 6, 6, ({ depth: field, width, height, x, y }) => {
    assert.equal(field, depth);
    asked.push(`${x},${y},${width}x${height}`);
    return { isReliefActive: x === 3 && y >= 2 };
  });
  assert.equal(asked.length, 36);
  assert.equal(asked[7], '1,1,6x6');
  assert.equal(only.reliefActiveRatio, 4 / 36);
  assert.equal(only.reliefEffectiveFloor, f32(0.1), 'rows 4 and 5 of column 3 are 0.1');
});

test('a pass run a row at a time gives the figures of a full sort over the same values', () => {
  const random = rng(7);
  const w = 37;
  const h = 23;
  const depth = Float32Array.from({ length: w * h }, () => {
    const r = random();
    return r < 0.05 ? NaN : r < 0.5 ? 0.2 + random() * 0.01 : random();
  });
  const pass = createReliefVolumeStatsPass(depth, w, h);
  while (!pass.advance(1));
  const sliced = pass.result();
  assert.deepEqual(sliced, calculateReliefVolumeStats(depth, w, h));

  const sorted = Float32Array.from(depth.filter(Number.isFinite)).sort();
  assert.equal(sliced.effectiveFloor, sorted[Math.floor(sorted.length * 0.02)]);
  assert.equal(sliced.min, sorted[0]);
  assert.equal(sliced.max, sorted[sorted.length - 1]);
  assert.equal(createReliefVolumeStatsPass(depth, w, h).result(), null, 'no figures before the scan is complete');
});

test('the 2 % values are those of a Float32Array sort, signs, zeros and near neighbours included', () => {
  const random = rng(11);
  const fields = {
    'near neighbours in one high-bit bin': (i) => 0.5 + (i % 97) * 2 ** -23,
    'negative values and both zeros': (i) => [-0, 0, -0.25, 0.25, -1e-30][i % 5] * (1 + (i % 3)),
    'duplicates of few levels': () => Math.round(random() * 4) / 4,
    'a continuous spread': () => random() * 2 - 0.5,
  };
  for (const [label, value] of Object.entries(fields)) {
    for (const n of [1, 2, 50, 613]) {
      const depth = Float32Array.from({ length: n }, (_, i) => value(i));
      // Every pixel counts as relief, so both floors have a known answer.
      const stats = calculateReliefVolumeStats(depth, n, 1, () => ({ isReliefActive: true }));
      const sorted = depth.slice().sort();
      const expected = sorted[Math.floor(n * 0.02)];
      assert.ok(Object.is(stats.effectiveFloor, expected), `${label}, n = ${n}: ${stats.effectiveFloor} vs ${expected}`);
      assert.ok(Object.is(stats.reliefEffectiveFloor, expected), `${label}, n = ${n}: relief floor`);
    }
  }
});

test('the verdict: clipping first, then a weak range, else good', () => {
  const cases = [
    [null, 'Not loaded', null],
    [{ clipHighRatio: 0.021, usedRange: 0.9 }, 'Clipping risk', 'is-warning'],
    [{ clipHighRatio: 0.02, usedRange: 0.1 }, 'Weak', 'is-weak'],
    [{ clipHighRatio: 0, usedRange: 0.25 }, 'Good', 'is-good'],
  ];
  for (const [stats, text, className] of cases) {
    assert.deepEqual(reliefQualityVerdict(stats), { text, className }, text);
  }
  // 3 % of the pixels at 0.99 on a narrow range; a range of exactly 0.25.
  const clipped = calculateReliefVolumeStats(...row(Array.from({ length: 100 }, (_, i) => (i < 3 ? 0.99 : 0.98))));
  assert.equal(reliefQualityVerdict(clipped).text, 'Clipping risk');
  const quarter = calculateReliefVolumeStats(...row([0.25, 0.5, 0.3, 0.4]));
  assert.equal(reliefQualityVerdict(quarter).text, 'Good');
});
