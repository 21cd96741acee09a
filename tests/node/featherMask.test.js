// The text and the depth-asset operations each keep their own featherMask; both must give the same
// field, to the bit. Every case here runs over both copies.
import test from 'node:test';
import assert from 'node:assert/strict';
import { featherMask as textFeather } from '../../web/operations/textOperation.js';
import { featherMask as assetFeather } from '../../web/operations/depthAssetOperation.js';
import { seededRandom } from './seededRandom.mjs';

const COPIES = [['text', textFeather], ['asset', assetFeather]];
const f32 = Math.fround;
const bytesOf = (field) => Buffer.from(field.buffer, field.byteOffset, field.byteLength);
const field = (w, h, cell) => Float32Array.from({ length: w * h }, (_, i) => cell(i % w, Math.floor(i / w)));
const row = (out, w, y) => Array.from(out.subarray(y * w, (y + 1) * w));
const near = (a, b) => Math.abs(a - b) < 1e-6;

// Four blocks of ones, [a, b) spans of columns and rows, with gaps between them wider than a radius-9
// window; each block's last column and last row hold a tiny value instead. That value is lost when it
// joins a window sum of ones and taken off exactly after the ones have left, so a window sum in doubles
// ends a hair below 0 unless it restarts. The peak is 1, so no lift clamps that away.
const BLOCK_COLUMNS = [[5, 30], [55, 80]];
const BLOCK_ROWS = [[3, 26], [48, 70]];
const inSpans = (v, spans) => spans.some(([a, b]) => v >= a && v < b);
const spanEnd = (v, spans) => spans.find(([a, b]) => v >= a && v < b)?.[1];
function blockCell(x, y) {
  const right = spanEnd(x, BLOCK_COLUMNS);
  const bottom = spanEnd(y, BLOCK_ROWS);
  if (right === undefined || bottom === undefined) return 0;
  return x === right - 1 || y === bottom - 1 ? 3e-30 : 1;
}

test('featherMask: one case table over the text and the asset copies', () => {
  const letters = field(9, 7, (x, y) => (x >= 2 && x <= 5 && y >= 2 && y <= 4 ? 1 : 0));
  const cases = [
    // [label, mask, width, height, radius, check(out, mask)]
    ...[0, 0.4, -3].map((radius) => [`radius ${radius} returns the input itself`, letters, 9, 7, radius, (out, mask) => assert.equal(out, mask)]),
    ['a row window shrinks at the field border', Float32Array.of(1, 1, 1, 1, 0, 0, 0), 7, 1, 1,
      (out) => assert.deepEqual(Array.from(out), [1, 1, 1, f32(2 / 3), f32(1 / 3), 0, 0])],
    ['a column window shrinks at the field border', Float32Array.of(1, 1, 1, 1, 0, 0, 0), 1, 7, 1,
      (out) => assert.deepEqual(Array.from(out), [1, 1, 1, f32(2 / 3), f32(1 / 3), 0, 0])],
    ['an all-ones field stays 1 up to its corners', new Float32Array(9 * 7).fill(1), 9, 7, 3, (out) => assert.ok(out.every((v) => v === 1))],
    // Three rows of ones across 11 × 11 at radius 2: rows 4 to 6 peak at 3/5 and are lifted back to 1.
    ['a peak of 0.6 is lifted to 1', field(11, 11, (x, y) => (y >= 4 && y <= 6 ? 1 : 0)), 11, 11, 2, (out) => {
      for (const y of [4, 5, 6]) assert.ok(row(out, 11, y).every((v) => v === 1), `row ${y}`);
      assert.ok(row(out, 11, 3).every((v) => near(v, 2 / 3)), `row 3: ${row(out, 11, 3)[0]}`);
      assert.ok(row(out, 11, 1).every((v) => v === 0), 'row 1 is out of reach');
    }],
    // Two columns of ones at radius 2 peak at 2/5: the lift stops at 2, so the peak is 0.8.
    ['a peak of 0.4 is only doubled, to 0.8', field(11, 11, (x) => (x === 5 || x === 6 ? 1 : 0)), 11, 11, 2, (out) => {
      assert.ok(row(out, 11, 0).slice(4, 8).every((v) => v === f32(0.8)), `${row(out, 11, 0)}`);
      assert.equal(Math.max(...out), f32(0.8));
    }],
    // The tiny values are lost against the 1 and one is taken off after it: cell 3 comes out a hair below
    // 0, and the lift (the peak is 0.5) clamps it to 0.
    ['a lifted cell is clamped at 0 as well as at 1', Float32Array.of(1, 1e-30, 1e-30, 0, 0), 5, 1, 1,
      (out) => assert.deepEqual(Array.from(out), [1, f32(2 / 3), 0, 0, 0])],
    ['every cell beyond the blur reach is exactly 0', field(100, 75, blockCell), 100, 75, 9, (out) => {
      const reach = (spans) => spans.map(([a, b]) => [a - 9, b + 9]);
      for (let y = 0; y < 75; y += 1) {
        for (let x = 0; x < 100; x += 1) {
          const v = out[y * 100 + x];
          if (!inSpans(x, reach(BLOCK_COLUMNS)) || !inSpans(y, reach(BLOCK_ROWS))) assert.ok(Object.is(v, 0), `(${x}, ${y}) is ${v}`);
          else if (inSpans(x, BLOCK_COLUMNS) && inSpans(y, BLOCK_ROWS)) assert.ok(v > 0, `(${x}, ${y})`);
        }
      }
    }],
  ];
  for (const [name, feather] of COPIES) {
    for (const [label, mask, w, h, radius, check] of cases) {
      const before = Float32Array.from(mask);
      const out = feather(mask, w, h, radius);
      assert.ok(bytesOf(mask).equals(bytesOf(before)), `${name}, ${label}: the input is untouched`);
      check(out, mask);
    }
  }
});

test('featherMask: the two copies agree to the bit on random masks', () => {
  const rand = seededRandom(20240613);
  // Masks of mostly 1, of uniform values, and of values spread over thirty decades.
  const kinds = [() => (rand() < 0.8 ? 1 : rand()), () => rand(), () => rand() * 10 ** -Math.floor(rand() * 30)];
  for (let trial = 0; trial < 120; trial += 1) {
    const w = 1 + Math.floor(rand() * 97);
    const h = 1 + Math.floor(rand() * 61);
    const radius = rand() * 30;
    const zeros = rand();
    const value = kinds[trial % kinds.length];
    const mask = Float32Array.from({ length: w * h }, () => (rand() < zeros ? 0 : value()));
    const fromText = textFeather(mask, w, h, radius);
    const fromAsset = assetFeather(mask, w, h, radius);
    const label = `trial ${trial}: ${w} × ${h}, radius ${radius.toFixed(2)}`;
    assert.equal(fromText === mask, Math.round(radius) <= 0, `${label}: the text copy returns its input only at radius 0`);
    assert.equal(fromAsset === mask, Math.round(radius) <= 0, `${label}: the asset copy returns its input only at radius 0`);
    let first = -1;
    for (let i = 0; i < fromText.length && first < 0; i += 1) if (!Object.is(fromText[i], fromAsset[i])) first = i;
    assert.equal(first, -1, `${label}: first difference at ${first} (${fromText[first]} vs ${fromAsset[first]})`);
  }
});
