import test from 'node:test';
import assert from 'node:assert/strict';
import { applySculptOperation, appendSculptStroke, MAX_REPLAY_RADIUS, MAX_SCULPT_STROKES } from '../../web/operations/sculptOperation.js';
import { renderStack } from '../../web/core/stackEngine.js';
import { seededRandom } from './seededRandom.mjs';

// A literal, slow replay written from the brush rules, used as the oracle: whole-field snapshot for
// smoothing, every interpolated centre stamped, no tables.
function referenceReplay(field, width, height, strokes) {
  // A missing radius is 10; any other is max(1, round(radius)), held to the widest replayed brush.
  const radiusOf = (s) => (s.radius == null ? 10 : Math.min(MAX_REPLAY_RADIUS, Math.max(1, Math.round(s.radius))));
  const stampRef = (cx, cy, s) => {
    const r = radiusOf(s);
    const delta = Number.isFinite(s.delta) ? s.delta : 0;
    const mode = s.mode ?? 'push';
    const k = s.hardness === 'soft' ? 2.2 : s.hardness === 'hard' ? 0.6 : 1.5;
    const snapshot = mode === 'smooth' ? Float32Array.from(field) : null;
    const center = field[Math.min(height - 1, Math.max(0, cy)) * width + Math.min(width - 1, Math.max(0, cx))];
    for (let py = Math.max(0, cy - r); py <= Math.min(height - 1, cy + r); py += 1) {
      for (let px = Math.max(0, cx - r); px <= Math.min(width - 1, cx + r); px += 1) {
        const dist = Math.sqrt((px - cx) ** 2 + (py - cy) ** 2);
        if (dist > r) continue;
        const t = 1 - dist / r;
        const falloff = (t * t * (3 - 2 * t)) ** k;
        const v = field[py * width + px];
        if (s.surfaceAware === true) {
          const d = v - center;
          if (Number.isFinite(s.surfaceDepthThreshold) && Math.abs(d) > Math.max(0, s.surfaceDepthThreshold)) continue;
          const scale = Number.isFinite(s.surfaceDepthScale) ? Math.max(0, s.surfaceDepthScale) : Math.max(2, r * 0.75);
          if (Math.sqrt((px - cx) ** 2 + (py - cy) ** 2 + (d * scale) ** 2) > r) continue;
        }
        let next;
        if (mode === 'smooth') {
          const lr = Math.min(18, Math.max(3, Math.round(r * 0.35)));
          let sum = 0;
          let n = 0;
          for (let y = py - lr; y <= py + lr; y += 1) {
            for (let x = px - lr; x <= px + lr; x += 1) {
              if (x < 0 || y < 0 || x >= width || y >= height) continue;
              sum += snapshot[y * width + x];
              n += 1;
            }
          }
          next = v + (sum / n - v) * Math.min(1, Math.abs(delta) * 18 * falloff);
        } else {
          next = v + delta * falloff;
        }
        field[py * width + px] = Math.min(1, Math.max(0, next));
      }
    }
  };
  strokes.forEach((s, i) => {
    const prev = strokes[i - 1];
    if (i === 0 || s.strokeId == null || s.strokeId !== prev.strokeId) { stampRef(s.x, s.y, s); return; }
    const dx = s.x - prev.x;
    const dy = s.y - prev.y;
    const steps = Math.max(1, Math.floor(Math.sqrt(dx * dx + dy * dy) / (radiusOf(s) * 0.25)));
    for (let step = 0; step <= steps; step += 1) {
      const t = step / steps;
      stampRef(Math.round(prev.x + dx * t), Math.round(prev.y + dy * t), s);
    }
  });
  return field;
}

// A terraced field: steps of 0.2 make the surface gate matter, noise makes smoothing matter.
function terraceField(width, height, seed) {
  const rand = seededRandom(seed);
  return Float32Array.from({ length: width * height }, (_, i) => {
    const x = i % width;
    return Math.min(1, Math.floor(x / 9) * 0.2 * 0.5 + 0.1 + rand() * 0.05);
  });
}

const replay = (field, width, height, strokes) => {
  applySculptOperation(null, field, width, height, { id: 1, type: 'sculpt', enabled: true, strokes });
  return field;
};

const sum = (field) => field.reduce((a, b) => a + b, 0);

function assertFieldsClose(actual, expected, label, tolerance = 1e-6) {
  let worst = 0;
  let at = -1;
  for (let i = 0; i < expected.length; i += 1) {
    const e = Math.abs(actual[i] - expected[i]);
    if (!(e <= worst)) { worst = e; at = i; }
  }
  assert.ok(worst <= tolerance, `${label}: differs by ${worst} at index ${at}`);
}

test('stamps per continued sample: counted from the mass one lone stamp adds', () => {
  const W = 240;
  const H = 200;
  const sample = (over) => ({ strokeId: 1, x: 80, y: 100, delta: 0.0001, radius: 70, mode: 'push', hardness: 'medium', ...over });
  const cases = [
    // [label, strokes, expected stamps]
    ['press without movement', [sample()], 1],
    ['first move on the same pixel', [sample(), sample()], 3],
    ['r 70 at d 20: steps 1', [sample(), sample({ x: 100 })], 3],
    ['r 8 at d 20: steps 10', [sample({ radius: 8 }), sample({ radius: 8, x: 100 })], 12],
    ['a new stroke id never interpolates', [sample({ radius: 8 }), sample({ radius: 8, x: 100, strokeId: 2 })], 2],
    ['a missing stroke id is stamped alone', [sample({ radius: 8 }), sample({ radius: 8, x: 100, strokeId: undefined })], 2],
    ['a null stroke id is stamped alone', [sample({ radius: 8, strokeId: null }), sample({ radius: 8, x: 100, strokeId: null })], 2],
  ];
  for (const [label, strokes, expected] of cases) {
    const one = sum(replay(new Float32Array(W * H), W, H, [strokes[0]]));
    const count = sum(replay(new Float32Array(W * H), W, H, strokes)) / one;
    assert.equal(Math.round(count), expected, label);
    assert.ok(Math.abs(count - expected) < 1e-3, `${label}: ${count}`);
  }
});

test('falloff: 1 at the centre, 0 on the rim and beyond, shaped by the hardness exponent', () => {
  const W = 41;
  const smoothstepHalf = 0.5; // t = 0.5 at half the radius
  for (const [hardness, k] of [['soft', 2.2], ['medium', 1.5], ['hard', 0.6], ['unknown', 1.5], [undefined, 1.5]]) {
    const field = replay(new Float32Array(W * W), W, W, [{ x: 20, y: 20, delta: 0.5, radius: 10, hardness }]);
    const at = (x, y) => field[y * W + x];
    assert.equal(at(20, 20), 0.5, `${hardness} centre`);
    assert.ok(Math.abs(at(25, 20) - Math.fround(0.5 * smoothstepHalf ** k)) < 1e-7, `${hardness} half radius: ${at(25, 20)}`);
    assert.equal(at(30, 20), 0, `${hardness} rim`);
    assert.equal(at(26, 28), 0, `${hardness} rim on a diagonal (6, 8)`);
    assert.ok(at(26, 27) > 0, `${hardness} just inside the rim`);
    assert.equal(at(31, 20), 0, `${hardness} outside`);
  }
});

test('a centre near a corner gives a partial disc and reads its depth clamped into the field', () => {
  const W = 30;
  const field = replay(new Float32Array(W * W).fill(0.5), W, W, [{ x: -3, y: 0, delta: 0.2, radius: 8, surfaceAware: true }]);
  const expected = referenceReplay(new Float32Array(W * W).fill(0.5), W, W, [{ x: -3, y: 0, delta: 0.2, radius: 8, surfaceAware: true }]);
  assertFieldsClose(field, expected, 'corner');
  assert.ok(field[0] > 0.5 && field[4] > 0.5, 'columns inside the disc change');
  assert.equal(field[5], 0.5, 'column 5 lies on the rim');
});

test('surface gate: depth differences count as a third distance axis and a step limit cuts off', () => {
  const W = 31;
  const centre = 15;
  // Centre at 0.5; one test pixel per case at (centre + dx, centre) set to the given depth.
  const gate = { surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 20 };
  const cases = [
    // [label, dx, pixel depth, sample fields, touched]
    ['0.3125 above next to the centre', 1, 0.8125, gate, false],
    ['0.3125 above, gate off', 1, 0.8125, {}, true],
    ['0.3125 above, project sample (no surfaceAware)', 1, 0.8125, { surfaceDepthThreshold: 0.3 }, true],
    ['0.25 above at 8 px: 64 + 25 ≤ 100', 8, 0.75, gate, true],
    ['0.25 above at 9 px: 81 + 25 > 100', 9, 0.75, gate, false],
    ['0.25 above at 9 px, gate off', 9, 0.75, {}, true],
    ['non-finite threshold: 0.4375 above is reached next to the centre', 1, 0.9375, { ...gate, surfaceDepthThreshold: NaN }, true],
    ['non-finite threshold: at 8 px, 64 + 8.75² > 100', 8, 0.9375, { ...gate, surfaceDepthThreshold: NaN }, false],
    ['non-finite threshold, scale 0: depth no longer counts', 8, 0.9375, { ...gate, surfaceDepthThreshold: NaN, surfaceDepthScale: 0 }, true],
    ['non-finite scale: max(2, r × 0.75) = 7.5; 0.25 × 7.5 at 9 px stays inside', 9, 0.75, { ...gate, surfaceDepthScale: undefined }, true],
    ['negative threshold acts as 0', 1, 0.5625, { ...gate, surfaceDepthThreshold: -1 }, false],
  ];
  for (const [label, dx, depth, fields, touched] of cases) {
    const field = new Float32Array(W * W).fill(0.5);
    field[centre * W + centre + dx] = depth;
    const before = field[centre * W + centre + dx];
    replay(field, W, W, [{ x: centre, y: centre, delta: 0.04, radius: 10, hardness: 'hard', ...fields }]);
    assert.equal(field[centre * W + centre + dx] !== before, touched, label);
    assert.ok(field[centre * W + centre] > 0.5, `${label}: centre raised`);
  }
});

test('smoothing mixes toward the window mean by strength, whatever the sign of delta', () => {
  const W = 32;
  const base = terraceField(W, W, 7);
  const meanAround = (cx, cy, lr) => {
    let s = 0;
    let n = 0;
    for (let y = cy - lr; y <= cy + lr; y += 1) for (let x = cx - lr; x <= cx + lr; x += 1) {
      if (x >= 0 && y >= 0 && x < W && y < W) { s += base[y * W + x]; n += 1; }
    }
    return s / n;
  };
  // radius 10: mean radius max(3, round(3.5)) = 4; the centre's falloff is 1, so mix = min(1, |delta| × 18).
  const cases = [
    // [label, cx, cy, delta, mix at the centre]
    ['Strength 0.12 takes the mean', 16, 16, 0.12, 1],
    ['0.02 mixes 0.36', 16, 16, 0.02, 0.36],
    ['-0.02 (Shift) mixes the same', 16, 16, -0.02, 0.36],
    ['window clipped at a corner counts only field cells', 1, 1, 0.12, 1],
  ];
  for (const [label, cx, cy, delta, mix] of cases) {
    const field = replay(Float32Array.from(base), W, W, [{ x: cx, y: cy, delta, radius: 10, mode: 'smooth' }]);
    const v = base[cy * W + cx];
    const expected = Math.fround(v + (meanAround(cx, cy, 4) - v) * mix);
    assert.ok(Math.abs(field[cy * W + cx] - expected) < 1e-6, `${label}: ${field[cy * W + cx]} vs ${expected}`);
  }
});

test('values are clamped after every stamp: a raise at the top is lost, a later carve starts from 1', () => {
  const W = 21;
  const at = (field) => field[10 * W + 10];
  const cases = [
    // [label, start, deltas in order, expected centre]
    ['raise past 1 stops at 1', 0.95, [0.1], 1],
    ['then a carve lowers from 1', 0.95, [0.1, -0.1], 0.9],
    ['carve past 0 stops at 0, raise starts from 0', 0.05, [-0.1, 0.1], 0.1],
  ];
  for (const [label, start, deltas, expected] of cases) {
    const strokes = deltas.map((delta, i) => ({ strokeId: i + 1, x: 10, y: 10, delta, radius: 4, mode: delta < 0 ? 'pull' : 'push' }));
    assert.ok(Math.abs(at(replay(new Float32Array(W * W).fill(start), W, W, strokes)) - expected) < 1e-6, label);
  }
});

test('replay matches the literal brush rules for every tool, hardness and gate', () => {
  const W = 64;
  const H = 48;
  const rand = seededRandom(99);
  for (const mode of ['push', 'pull', 'smooth', 'grab']) {
    for (const hardness of ['soft', 'medium', 'hard']) {
      for (const surfaceAware of [true, undefined]) {
        const strokes = [];
        let strokeId = 1;
        for (let i = 0; i < 14; i += 1) {
          if (rand() < 0.3) strokeId += 1;
          const radius = [3, 8, 12, 20][Math.floor(rand() * 4)];
          strokes.push({
            strokeId, x: Math.floor(rand() * (W + 20)) - 10, y: Math.floor(rand() * (H + 20)) - 10,
            delta: (mode === 'pull' ? -1 : 1) * (0.005 + rand() * 0.115), radius, mode, hardness,
            surfaceAware, surfaceDepthThreshold: 0.3, surfaceDepthScale: Math.max(2, radius * 0.75),
          });
        }
        const label = `${mode}/${hardness}/${surfaceAware ? 'gated' : 'ungated'}`;
        const actual = replay(terraceField(W, H, 3), W, H, strokes);
        const expected = referenceReplay(terraceField(W, H, 3), W, H, strokes);
        assertFieldsClose(actual, expected, label);
      }
    }
  }
  // The widest brush on a field narrower than the brush.
  for (const mode of ['push', 'smooth']) {
    const strokes = [{ strokeId: 1, x: 10, y: 12, delta: 0.05, radius: 180, mode }, { strokeId: 1, x: 30, y: 12, delta: 0.05, radius: 180, mode }];
    assertFieldsClose(replay(terraceField(40, 24, 5), 40, 24, strokes), referenceReplay(terraceField(40, 24, 5), 40, 24, strokes), `radius 180 ${mode}`);
  }
});

test('the 5001st sample drops the first: its stamps vanish and the new first is stamped alone', () => {
  const W = 60;
  const operation = { id: 1, type: 'sculpt', enabled: true, strokes: [] };
  const first = { strokeId: 1, x: 5, y: 10, delta: 0.1, radius: 8 };
  const second = { strokeId: 1, x: 45, y: 10, delta: 0.1, radius: 8 };
  appendSculptStroke(operation, first);
  appendSculptStroke(operation, second);
  for (let i = 2; i < MAX_SCULPT_STROKES; i += 1) appendSculptStroke(operation, { strokeId: 2, x: 30, y: 40, delta: 0, radius: 8 });
  const at = (field, x, y) => field[y * W + x];

  const full = new Float32Array(W * W);
  applySculptOperation(null, full, W, W, operation);
  assert.equal(operation.strokes.length, 5000);
  assert.ok(at(full, 5, 10) > 0 && at(full, 25, 10) > 0, 'before the cap: the drag is interpolated');

  appendSculptStroke(operation, { strokeId: 3, x: 30, y: 40, delta: 0, radius: 8 });
  assert.equal(operation.strokes.length, 5000);
  assert.equal(operation.strokes[0], second);
  const capped = new Float32Array(W * W);
  applySculptOperation(null, capped, W, W, operation);
  assert.equal(at(capped, 5, 10), 0, 'the first sample is gone');
  assert.equal(at(capped, 25, 10), 0, 'the second is no longer interpolated from it');
  assert.ok(Math.abs(at(capped, 45, 10) - 0.1) < 1e-6, 'the second is stamped alone, once');
});

test('crafted samples cannot hang the replay or break the field', () => {
  const W = 40;
  const H = 30;
  const s = (x, y, over = {}) => ({ strokeId: 1, x, y, delta: 0.05, radius: 10, ...over });
  // Only the centres that reach the field matter, so the oracle replays a truncated stand-in of the segment.
  const nearStandIn = (prev, next, stepCount) => {
    const steps = Math.max(1, Math.floor(Math.hypot(next.x - prev.x, next.y - prev.y) / (10 * 0.25)));
    const field = new Float32Array(W * H);
    referenceReplay(field, W, H, [prev]);
    for (let i = 0; i <= stepCount; i += 1) {
      const t = i / steps;
      referenceReplay(field, W, H, [{ ...next, x: Math.round(prev.x + (next.x - prev.x) * t), y: Math.round(prev.y + (next.y - prev.y) * t), strokeId: undefined }]);
    }
    return field;
  };
  const far = [
    ['x 0 then 1e15', s(0, 15), s(1e15, 15), 30],
    ['1e15 then x 0, entering from far away', s(1e15, 15), s(0, 15), null],
    ['a far diagonal', s(0, 0), s(1e15, 7.5e14), 30],
  ];
  // A replay that walked every step of these segments would not end: the run's per-test timeout stops it.
  for (const [label, a, b, stepCount] of far) {
    const field = replay(new Float32Array(W * H), W, H, [a, b]);
    if (stepCount !== null) assertFieldsClose(field, nearStandIn(a, b, stepCount), label);
    else assert.ok(field[15 * W] > 0 && field[15 * W + W - 1] > 0, `${label}: the segment crosses the field`);
  }
  // A pair that stays far outside the field changes nothing.
  assert.equal(sum(replay(new Float32Array(W * H), W, H, [s(1e15, 0), s(2e15, 1e15)])), 0);

  const radii = [
    // [label, radius, behaves like]
    ['a NaN radius counts as 0: the smallest brush', NaN, 1],
    ['an infinite radius counts as 0', Infinity, 1],
    ['absent radius is 10', undefined, 10],
    ['radius 0 is the smallest brush', 0, 1],
    ['negative radius is the smallest brush', -40, 1],
    ['a radius below the slider replays as given', 3, 3],
    ['7.5 rounds to 8', 7.5, 8],
    ['fractional radius rounds', 12.5, 13],
    ['a radius past the slider replays as given', 230, 230],
    ['1e9 is the widest replayed brush', 1e9, MAX_REPLAY_RADIUS],
  ];
  for (const [label, radius, like] of radii) {
    const strokes = [s(12, 15, { radius }), s(20, 15, { radius })];
    const expected = referenceReplay(new Float32Array(W * H), W, H, strokes.map((x) => ({ ...x, radius: like })));
    assertFieldsClose(replay(new Float32Array(W * H), W, H, strokes), expected, label);
  }

  // A centre that is no finite number counts as 0, alone or as either end of a segment.
  const centres = [
    ['alone', [s(Infinity, 10, { strokeId: 1 }), s(20, NaN, { strokeId: 2 })], [s(0, 10, { strokeId: 1 }), s(20, 0, { strokeId: 2 })]],
    ['in a drag', [s(10, 10), s(NaN, 10), s(20, -Infinity)], [s(10, 10), s(0, 10), s(20, 0)]],
  ];
  for (const [label, strokes, like] of centres) {
    const field = replay(new Float32Array(W * H), W, H, strokes);
    assertFieldsClose(field, referenceReplay(new Float32Array(W * H), W, H, like), `non-finite centre ${label}`);
    assert.ok(field[10 * W] > 0, `${label}: stamped at 0`);
  }

  // A delta that is no finite number counts as 0, for every tool; the field stays finite and in 0..1.
  for (const delta of [NaN, Infinity, -Infinity, '0.1x', {}]) {
    for (const mode of ['push', 'smooth']) {
      const start = terraceField(W, H, 11);
      const out = replay(Float32Array.from(start), W, H, [s(12, 15, { delta, mode }), s(20, 15, { delta, mode, surfaceAware: true })]);
      assert.deepEqual(out, start, `delta ${String(delta)} ${mode}`);
    }
  }
  const poisoned = new Float32Array(W * H).fill(0.5);
  poisoned[15 * W + 14] = NaN;
  for (const mode of ['push', 'smooth']) {
    const out = replay(Float32Array.from(poisoned), W, H, [s(14, 15, { mode })]);
    assert.ok(out.every((v) => v >= 0 && v <= 1), `${mode}: every written value is finite and in 0..1`);
  }
});

test('the stack walk replays an enabled sculpt record into a copy of the base', () => {
  const W = 16;
  const base = new Float32Array(W * W).fill(0.25);
  const sculpt = (enabled) => ({ id: 1, type: 'sculpt', enabled, strokes: [{ strokeId: 1, x: 8, y: 8, delta: 0.1, radius: 4 }] });
  const out = renderStack(base, W, W, [sculpt(true)], 4);
  assert.ok(Math.abs(out[8 * W + 8] - 0.35) < 1e-6);
  assert.ok(base.every((v) => v === 0.25), 'the base is not written');
  assert.equal(renderStack(base, W, W, [sculpt(false)], 4)[8 * W + 8], 0.25);
});
