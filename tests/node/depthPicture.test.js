import test from 'node:test';
import assert from 'node:assert/strict';
import { createDepthPictureUpdater } from '../../web/core/depthPicture.js';
import { fillDisplayPixels } from '../../web/core/depthMap.js';

const picture = (field) => new Uint32Array(fillDisplayPixels(field, new Uint8ClampedArray(field.length * 4)).buffer);

function keep(width) {
  const words = { data: null };
  const paints = [];
  return {
    words,
    paints,
    paint(x, y, w, h, block) {
      paints.push([x, y, w, h]);
      for (let r = 0; r < h; r += 1) words.data.set(block.subarray(r * w, (r + 1) * w), (y + r) * width + x);
    },
  };
}

test('the kept picture is the display picture, level steps included, for any black point and span', () => {
  // Floats on and next to every level step of a few ranges, so the lookup's mixed runs are exercised,
  // and at every level's middle.
  const scratch = new Float32Array(1);
  const bits = new Uint32Array(scratch.buffer);
  // One updater for every range, each field holding the last one's values that lie in its range, so
  // that levels looked up for one range must not be taken for the next; the last two ranges have
  // values below 0 and above 1.
  const updater = createDepthPictureUpdater();
  let last = [];
  for (const [lo, hi] of [[0, 1], [0.2, 0.3], [0.4, 0.4000001], [0.05, 0.95], [-0.5, 1.5], [-0.4, 1.2]]) {
    const values = [lo, hi, ...last.filter((v) => v >= lo && v <= hi)];
    for (let k = 0; k <= 255; k += 1) {
      values.push(lo + (k / 255) * (hi - lo));
      scratch[0] = lo + ((k + 0.5) / 255) * (hi - lo);
      for (let d = -3; d <= 3; d += 1) {
        const b = bits[0];
        bits[0] = b + d;
        if (scratch[0] >= lo && scratch[0] <= hi) values.push(scratch[0]);
        bits[0] = b;
      }
    }
    const field = Float32Array.from(values);
    last = field;
    const kept = keep(field.length);
    kept.words.data = new Uint32Array(field.length);
    updater.update(field, field.length, 1, null, kept.paint);
    assert.deepEqual(kept.words.data, picture(field), `range ${lo}..${hi}`);
  }
});

test('a change repaints its rectangle while the range holds, the whole picture once it moves', () => {
  const W = 150;
  const H = 90;
  const field = new Float32Array(W * H).map((_, i) => 0.1 + ((i * 7919) % 97) / 200);
  field[0] = 0;
  field[1] = 1;
  const kept = keep(W);
  kept.words.data = new Uint32Array(W * H);
  const updater = createDepthPictureUpdater();
  assert.equal(updater.update(field, W, H, null, kept.paint), null);
  const cases = [
    // [label, rectangle, value written into it, whole picture repainted]
    ['inside the range', { x0: 70, y0: 10, x1: 80, y1: 30 }, 0.5, false],
    ['nothing changed', { x0: 0, y0: 0, x1: -1, y1: -1 }, null, false],
    ['a new highest value', { x0: 100, y0: 60, x1: 100, y1: 60 }, 1.5, true],
    ['the highest value lowered again', { x0: 100, y0: 60, x1: 100, y1: 60 }, 0.5, true],
    ['the last lowest value raised', { x0: 0, y0: 0, x1: 0, y1: 0 }, 0.3, true],
  ];
  for (const [label, rect, value, whole] of cases) {
    for (let y = rect.y0; y <= rect.y1; y += 1) for (let x = rect.x0; x <= rect.x1; x += 1) field[y * W + x] = value;
    kept.paints.length = 0;
    const painted = updater.update(field, W, H, rect, kept.paint);
    assert.equal(painted === null, whole, label);
    if (!whole && value !== null) assert.deepEqual(kept.paints, [[rect.x0, rect.y0, rect.x1 - rect.x0 + 1, rect.y1 - rect.y0 + 1]], label);
    assert.deepEqual(kept.words.data, picture(field), label);
  }
});

test('a whole picture yields between tile rows and bands and ends as the picture at once does; one left unfinished is painted whole next', () => {
  const W = 700;
  const H = 900;
  const field = new Float32Array(W * H).map((_, i) => ((i * 7919) % 1013) / 1013);
  const kept = keep(W);
  kept.words.data = new Uint32Array(W * H);
  const updater = createDepthPictureUpdater();
  const steps = updater.updateSteps(field, W, H, null, kept.paint);
  const progress = [];
  let next;
  while (!(next = steps.next()).done) progress.push(next.value);
  assert.equal(next.value, null);
  assert.ok(progress.length > 10 && progress.every((p, i) => p > 0 && p <= 1 && (i === 0 || p > progress[i - 1])), progress.join(' '));
  assert.deepEqual(kept.words.data, picture(field));

  // A change within the range paints its rectangle without yielding.
  field[5 * W + 5] = 0.5;
  const small = updater.updateSteps(field, W, H, { x0: 5, y0: 5, x1: 5, y1: 5 }, kept.paint).next();
  assert.deepEqual([small.done, small.value], [true, { x0: 5, y0: 5, x1: 5, y1: 5 }]);
  assert.deepEqual(kept.words.data, picture(field));

  // Dropped after its first pieces, a whole paint leaves no picture to patch: the next update is whole.
  const other = field.map((v) => v * 0.5);
  const dropped = updater.updateSteps(other, W, H, null, kept.paint);
  for (let i = 0; i < 5; i += 1) dropped.next();
  dropped.return();
  kept.paints.length = 0;
  assert.equal(updater.update(other, W, H, { x0: 0, y0: 0, x1: 0, y1: 0 }, kept.paint), null);
  assert.deepEqual(kept.words.data, picture(other));
});

test('a change over a large rectangle is repainted in steps, to the picture the whole repaint gives', () => {
  const W = 1200;
  const H = 1000;
  const field = new Float32Array(W * H).map((_, i) => ((i * 7919) % 1013) / 1013);
  const kept = keep(W);
  kept.words.data = new Uint32Array(W * H);
  const updater = createDepthPictureUpdater();
  updater.update(field, W, H, null, kept.paint);
  // Within the range, so only the rectangle is repainted.
  const rect = { x0: 10, y0: 20, x1: W - 11, y1: H - 21 };
  for (let y = rect.y0; y <= rect.y1; y += 1) {
    for (let x = rect.x0; x <= rect.x1; x += 1) field[y * W + x] = 0.25 + 0.5 * field[y * W + x];
  }
  const steps = updater.updateSteps(field, W, H, rect, kept.paint);
  let pauses = 0;
  let next;
  while (!(next = steps.next()).done) pauses += 1;
  assert.deepEqual(next.value, rect);
  assert.ok(pauses > 4, `${pauses} pauses`);
  assert.deepEqual(kept.words.data, picture(field));
});
