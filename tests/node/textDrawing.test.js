// Texts drawn over their own box, the bounded store of drawn texts, and text applications run in
// paused steps, all against the reference: a whole-field drawing applied afresh every time.
import test from 'node:test';
import assert from 'node:assert/strict';
import { installCanvasStandIn } from './textCanvasStandIn.mjs';
import {
  applyTextMask, applyTextOperation, applyTextOperationSteps, clearTextShapes, createTextCircularOperation,
  createTextOperation, drawTextBox, drawTextMask, TEXT_CACHE_BYTES_PER_CELL, textCacheUse, textOperationBounds,
} from '../../web/operations/textOperation.js';
import { renderStack } from '../../web/core/stackEngine.js';

const { metrics, calls } = installCanvasStandIn();

const straight = (over = {}) => Object.assign(createTextOperation({ id: 'text-1', text: 'HELLO', mode: 'relief', x: 0.5, y: 0.5, size: 0.2, intensity: 1, ...over }), { heightMm: 1 });
const ring = (over = {}) => Object.assign(createTextCircularOperation({ id: 'text-2', text: 'ROUND', mode: 'relief', cx: 0.5, cy: 0.5, radius: 0.3, fontSize: 0.3, intensity: 1, ...over }), { heightMm: 1 });

function fromScratch(working, width, height, op, zHeightMm) {
  applyTextMask(working, width, height, op, zHeightMm, drawTextMask(width, height, op));
}

const ground = (width, height) => Float32Array.from({ length: width * height }, (_, i) => Math.max(0, ((i % width) - 30) / 200) + ((i * 7919) % 13) / 500);
const sameBits = (a, b) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

test('a text drawn over its box gives the covered pixels of the whole-field drawing', () => {
  const [W, H] = [300, 200];
  const cases = [
    // [label, record, canvas metrics, what is read back: 'box' (its letters only) or 'whole']
    ['in the middle', straight(), {}, 'box'],
    ['cut by the left edge', straight({ x: 0.02 }), {}, 'box'],
    ['cut by the bottom right corner', straight({ x: 0.97, y: 0.98 }), {}, 'box'],
    ['larger than the field', straight({ size: 0.95 }), {}, 'box'],
    ['round the top left corner', straight({ x: 0, y: 0, size: 0.05, text: 'A' }), {}, 'box'],
    ['circular', ring(), {}, 'box'],
    ['a canvas that gives no ink box', straight(), { none: true }, 'whole'],
    ['a canvas that reports too little ink', straight({ x: 0.4 }), { scale: 0.5 }, 'whole'],
  ];
  for (const [label, op, canvasMetrics, where] of cases) {
    Object.assign(metrics, { scale: 1, none: false }, canvasMetrics);
    const reference = drawTextMask(W, H, op);
    const drawn = drawTextBox(W, H, op);
    assert.equal(drawn.fontPx, reference.fontPx, label);
    assert.deepEqual(drawn.bounds, reference.bounds, label);
    if (!reference.bounds) continue;
    const { minX, minY, maxX, maxY } = reference.bounds;
    const bw = maxX - minX + 1;
    for (let y = minY; y <= maxY; y += 1) {
      for (let x = minX; x <= maxX; x += 1) {
        if (drawn.alpha[(y - minY) * bw + x - minX] !== reference.rgba[(y * W + x) * 4 + 3]) assert.fail(`${label}: (${x}, ${y})`);
      }
    }
    const { read } = drawn.frame;
    const size = [read.x1 - read.x0 + 1, read.y1 - read.y0 + 1];
    if (where === 'whole') assert.deepEqual([read.x0, read.y0, ...size], [0, 0, W, H], label);
    else assert.ok(size[0] * size[1] < W * H, `${label}: read back over ${size.join(' × ')}`);
  }
  Object.assign(metrics, { scale: 1, none: false });
});

test('the kept shapes stay within their byte budget, and one drawn again gives the same depth', () => {
  const [W, H] = [160, 120];
  clearTextShapes();
  // 25 texts each covering most of the field: together far past the budget of 16 bytes a cell.
  const ops = Array.from({ length: 25 }, (_, i) => straight({ id: `text-${i + 1}`, text: 'ZOE', size: 0.95, x: 0.3 + (i % 5) * 0.1, mode: ['relief', 'engrave', 'overlayFlat'][i % 3] }));
  const base = ground(W, H);
  const expected = Float32Array.from(base);
  for (const op of [...ops.filter((o) => o.mode !== 'overlayFlat'), ...ops.filter((o) => o.mode === 'overlayFlat')]) fromScratch(expected, W, H, op, 4);

  calls.fillText = 0;
  const first = renderStack(base, W, H, ops, 4);
  assert.equal(calls.fillText, 25, 'each text is drawn once');
  const use = textCacheUse();
  assert.equal(use.budget, TEXT_CACHE_BYTES_PER_CELL * W * H);
  assert.ok(use.bytes > 0 && use.bytes <= use.budget, `${use.bytes} bytes kept of ${use.budget}`);
  assert.ok(sameBits(first, expected), 'the composite is the reference one');

  // The texts used longest ago were let go and are drawn again; the last ones are kept.
  calls.fillText = 0;
  const second = renderStack(base, W, H, ops, 4);
  assert.ok(calls.fillText > 0 && calls.fillText <= 25, `${calls.fillText} drawn again`);
  assert.ok(sameBits(second, expected), 'drawn again, the same bits');
  assert.ok(textCacheUse().bytes <= use.budget);

  // A text that was let go still knows its bounds without a drawing.
  const bounds = textOperationBounds(ops[0], W, H);
  calls.fillText = 0;
  for (const op of ops) textOperationBounds(op, W, H);
  assert.equal(calls.fillText, 0);
  assert.deepEqual(textOperationBounds(ops[0], W, H), bounds);

  // Within the budget, a text composed again is not drawn again.
  const one = [ops[3]];
  renderStack(base, W, H, one, 4);
  calls.fillText = 0;
  renderStack(base, W, H, one, 4);
  assert.equal(calls.fillText, 0);
});

test('text applications paused between their steps give the one-call result, whatever runs or changes meanwhile', () => {
  const [W, H] = [1400, 840];
  clearTextShapes();
  // Near-black ground everywhere: the engraving makes and reads its support.
  const base = Float32Array.from({ length: W * H }, (_, i) => ((i * 7919) % 13) / 400);
  const cases = [
    straight({ text: 'WIDE', size: 0.4, mode: 'engrave', feather: 0.15 }),
    straight({ text: 'FLAT', size: 0.5, y: 0.4, mode: 'overlayFlat', feather: 0.1 }),
    ring({ text: 'AROUND THE RING', mode: 'relief', feather: 0.12 }),
  ];
  const expected = cases.map((op) => {
    const field = Float32Array.from(base);
    fromScratch(field, W, H, op, 4);
    return field;
  });
  const runs = cases.map((op) => ({ field: Float32Array.from(base), steps: null, pauses: 0, op }));
  for (const run of runs) run.steps = applyTextOperationSteps(null, run.field, W, H, run.op, 4);
  let meanwhile = false;
  for (let open = runs.length; open > 0;) {
    for (const run of runs) {
      if (!run.steps) continue;
      const { done, value } = run.steps.next();
      if (done) {
        run.steps = null;
        open -= 1;
        continue;
      }
      run.pauses += 1;
      // The others are edited while their drawing is paused: that edit is the next composition's.
      if (run !== runs[0] && run.pauses === 1) Object.assign(run.op, { text: 'OTHER', mode: 'engrave', intensity: 0.3, heightMm: 2.5, feather: 0.02 });
      // Once the first record's softened mask is made, the record is given another letter (a shape of
      // the same size, whose arrays could serve again) and another feather, and composed elsewhere.
      if (run === runs[0] && value >= 0.7 && !meanwhile) {
        meanwhile = true;
        const elsewhere = Float32Array.from(base);
        for (const change of [{ text: 'WIDF' }, { feather: 0.05 }]) {
          Object.assign(run.op, change);
          applyTextOperation(null, elsewhere, W, H, run.op, 4);
        }
      }
    }
  }
  assert.ok(meanwhile);
  runs.forEach((run, i) => {
    assert.ok(run.pauses > 1, `${run.op.mode}: ${run.pauses} pauses`);
    assert.ok(sameBits(run.field, expected[i]), `${run.op.type} ${run.op.mode}: the same bits`);
  });
});
