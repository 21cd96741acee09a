import test from 'node:test';
import assert from 'node:assert/strict';
import {
  applyTextMask, applyTextOperation, createTextCircularOperation, createTextOperation, drawTextMask, expandMask,
  featherMask, layoutCircularText, LOCAL_ENGRAVE_BLACK_THRESHOLD, LOCAL_ENGRAVE_FLOOR, LOCAL_ENGRAVE_SUPPORT_STRENGTH,
  textMaskFromImageData,
} from '../../web/operations/textOperation.js';
import { STACK_APPLIERS } from '../../web/core/stackEngine.js';

const f32 = Math.fround;

// Literal whole-field oracles written from the mask rules: direct window sums, no running sums, no boxes.
function oracleFeather(mask, w, h, radius) {
  const rb = Math.min(24, Math.max(0, Math.round(radius)));
  if (rb <= 0) return mask;
  const temp = new Float32Array(mask.length);
  const out = new Float32Array(mask.length);
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      const lo = Math.max(0, x - rb);
      const hi = Math.min(w - 1, x + rb);
      let sum = 0;
      for (let i = lo; i <= hi; i += 1) sum += mask[y * w + i];
      temp[y * w + x] = sum / (hi - lo + 1);
    }
  }
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      const lo = Math.max(0, y - rb);
      const hi = Math.min(h - 1, y + rb);
      let sum = 0;
      for (let i = lo; i <= hi; i += 1) sum += temp[i * w + x];
      out[y * w + x] = sum / (hi - lo + 1);
    }
  }
  const peak = out.reduce((m, v) => Math.max(m, v), 0);
  if (peak > 0 && peak < 1) for (let i = 0; i < out.length; i += 1) out[i] = Math.min(1, Math.max(0, out[i] * Math.min(2, 1 / peak)));
  return out;
}

function oracleExpand(mask, w, h, radius) {
  const r = Math.min(20, Math.max(1, Math.round(radius)));
  const out = new Float32Array(mask.length);
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      let m = -Infinity;
      for (let yy = Math.max(0, y - r); yy <= Math.min(h - 1, y + r); yy += 1) {
        for (let xx = Math.max(0, x - r); xx <= Math.min(w - 1, x + r); xx += 1) m = Math.max(m, mask[yy * w + xx]);
      }
      out[y * w + x] = m;
    }
  }
  return out;
}

// The depth step as the rules state it, on whole fields.
function oracleApply(working, w, h, op, zHeightMm, mask, fontPx) {
  const fr = Math.min(24, Math.round(fontPx * Math.min(0.15, Math.max(0, op.feather ?? 0.04))));
  const soft = oracleFeather(mask, w, h, fr);
  const strength = Math.min(1, Math.max(0, op.intensity));
  const delta = (op.heightMm ?? 0.5) / (zHeightMm || 1);
  let support = null;
  if (op.mode === 'engrave') {
    const r2 = Math.max(1, Math.round(fr * 0.5));
    support = oracleFeather(oracleExpand(soft, w, h, r2), w, h, r2);
  }
  let plateau = 0.5;
  if (op.mode === 'overlayFlat') {
    let sum = 0;
    let n = 0;
    for (let i = 0; i < soft.length; i += 1) if (soft[i] > 0.25) { sum += working[i]; n += 1; }
    if (n > 0) plateau = sum / n;
  }
  const out = Float32Array.from(working);
  for (let i = 0; i < out.length; i += 1) {
    let v = working[i];
    if (support && support[i] > 0 && v <= LOCAL_ENGRAVE_BLACK_THRESHOLD) {
      v = Math.max(v, LOCAL_ENGRAVE_FLOOR * support[i] * LOCAL_ENGRAVE_SUPPORT_STRENGTH);
    }
    const m = soft[i];
    if (m > 0) {
      const influence = strength * m;
      if (op.mode === 'relief') v += delta * influence;
      else if (op.mode === 'engrave') v -= delta * influence;
      else if (op.mode === 'overlayFlat') v += (plateau + delta * influence - v) * m;
    }
    out[i] = Math.min(1, Math.max(0, v));
  }
  return out;
}

/** RGBA read-back of a float mask (alpha = round(m × 255)), and the float mask it stands for. */
function readBack(mask) {
  const rgba = new Uint8ClampedArray(mask.length * 4);
  const alphaMask = new Float32Array(mask.length);
  mask.forEach((m, i) => {
    const a = Math.round(m * 255);
    rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = a > 0 ? 255 : 0;
    rgba[i * 4 + 3] = a;
    alphaMask[i] = a / 255;
  });
  return { rgba, alphaMask };
}

let seed = 12345;
const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;

/** A field of w × h with a few soft-edged blocks, like letters. */
function letterMask(w, h, blocks) {
  const mask = new Float32Array(w * h);
  for (const [x0, y0, x1, y1] of blocks) {
    for (let y = y0; y <= y1; y += 1) {
      for (let x = x0; x <= x1; x += 1) mask[y * w + x] = x === x0 || x === x1 || y === y0 || y === y1 ? 0.5 : 1;
    }
  }
  return mask;
}

const textOp = (over = {}) => ({ type: 'text', enabled: true, text: 'T', intensity: 0.6, feather: 0, heightMm: 0.5, ...over });

test('factories clamp their ranges, fill their defaults and copy text and mode as given', () => {
  const low = createTextOperation({ id: 'text-1', text: ' hi ', mode: 'odd', fontFamily: '', intensity: -1, x: -2, y: 3, size: 0.001, feather: 1 });
  assert.deepEqual(low, {
    id: 'text-1', type: 'text', enabled: true, text: ' hi ', mode: 'odd', fontFamily: 'Arial',
    intensity: 0, x: 0, y: 1, size: 0.02, feather: 0.15,
  });
  assert.equal(createTextOperation({ size: 2, feather: null }).size, 0.95);
  assert.equal(createTextOperation({ feather: undefined }).feather, 0.04);
  assert.equal('heightMm' in createTextOperation({ heightMm: 3 }), false);

  const circular = createTextCircularOperation({
    id: 'text-2', text: 'ARC', mode: 'engrave', fontFamily: 'Impact', intensity: 2, cx: 0.3, cy: -1, radius: 0.9,
    fontSize: 0.01, direction: 'CCW', baseline: 'under',
  });
  assert.deepEqual(circular, {
    id: 'text-2', type: 'textCircular', enabled: true, text: 'ARC', mode: 'engrave', fontFamily: 'Impact', intensity: 1,
    cx: 0.3, cy: 0, radius: 0.48, fontSize: 0.02, letterSpacing: 0.06, startAngle: -90, direction: 'cw', baseline: 'outside',
    feather: 0.04,
  });
  const given = createTextCircularOperation({ letterSpacing: 0.9, startAngle: -400, direction: 'ccw', baseline: 'inside', radius: 0 });
  assert.deepEqual([given.letterSpacing, given.startAngle, given.direction, given.baseline, given.radius], [0.3, -360, 'ccw', 'inside', 0.02]);
});

test('featherMask: radius rounding to 0 returns the input itself; otherwise it matches the literal blur', () => {
  const mask = letterMask(9, 7, [[2, 2, 5, 4]]);
  assert.equal(featherMask(mask, 9, 7, 0), mask);
  assert.equal(featherMask(mask, 9, 7, 0.4), mask);
  assert.equal(featherMask(mask, 9, 7, -3), mask);
  // Random fields, sizes smaller and larger than the window, radii past the cap of 24.
  for (let trial = 0; trial < 40; trial += 1) {
    const w = 1 + Math.floor(random() * 60);
    const h = 1 + Math.floor(random() * 40);
    const field = Float32Array.from({ length: w * h }, () => (random() < 0.3 ? random() : 0));
    const radius = random() * 30;
    const out = featherMask(field, w, h, radius);
    assert.notEqual(out, field);
    assert.deepEqual(out, oracleFeather(field, w, h, radius), `${w} × ${h}, radius ${radius}`);
  }
});

test('featherMask: windows shrink at the border, and a low peak is lifted by at most 2', () => {
  // 1 × 7 row, radius 1: the first cell averages two cells, not three with a zero.
  assert.deepEqual(Array.from(featherMask(Float32Array.of(1, 1, 1, 1, 0, 0, 0), 7, 1, 1)), [1, 1, 1, f32(2 / 3), f32(1 / 3), 0, 0]);
  // Three ones in eleven at radius 2 peak at 0.6: scaled by 1 / 0.6, so the peak is back at (about) 1.
  const three = featherMask(Float32Array.of(0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0), 11, 1, 2);
  assert.ok(Math.abs(three[5] - 1) < 1e-6, `peak ${three[5]}`);
  assert.ok(Math.abs(three[3] - 0.4 / 0.6) < 1e-6, `shoulder ${three[3]}`);
  // Two ones peak at 0.4: only doubled, to 0.8.
  const two = featherMask(Float32Array.of(0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0), 11, 1, 2);
  assert.ok(Math.abs(Math.max(...two) - 0.8) < 1e-6, `peak ${Math.max(...two)}`);
});

test('featherMask: every cell beyond the blur reach of the non-zero cells is exactly 0', () => {
  // Values of mixed magnitudes, whose sums are not exact in 32-bit floats.
  const w = 90;
  const h = 70;
  const field = new Float32Array(w * h);
  for (let y = 20; y < 40; y += 1) for (let x = 10; x < 50; x += 1) field[y * w + x] = [0.1, 1e-7, 0.9999, 0.333][(x * 7 + y) % 4];
  const out = featherMask(field, w, h, 9);
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      const inReach = x >= 1 && x <= 58 && y >= 11 && y <= 48;
      if (!inReach) assert.equal(out[y * w + x], 0, `(${x}, ${y})`);
      else if (x >= 10 && x < 50 && y >= 20 && y < 40) assert.ok(out[y * w + x] > 0);
    }
  }
});

test('expandMask: square maximum of radius 1 to 20, clipped to the field', () => {
  for (const [w, h, radius] of [[1, 1, 3], [5, 4, 0], [30, 20, 2.6], [17, 33, 7], [12, 9, 25], [64, 3, 20]]) {
    const field = Float32Array.from({ length: w * h }, () => (random() < 0.15 ? random() : 0));
    const out = expandMask(field, w, h, radius);
    assert.notEqual(out, field);
    assert.deepEqual(out, oracleExpand(field, w, h, radius), `${w} × ${h}, radius ${radius}`);
  }
});

test('textMaskFromImageData: the bounding box of the pixels with alpha above 0', () => {
  const rgba = new Uint8ClampedArray(6 * 4 * 4);
  const set = (x, y, a, rgb = 255) => rgba.set([rgb, rgb, rgb, a], (y * 6 + x) * 4);
  set(1, 1, 10);
  set(4, 2, 255);
  set(5, 3, 0, 200); // colour without alpha is not covered
  const mask = textMaskFromImageData(rgba, 6, 4, 12);
  assert.deepEqual([mask.bounds, mask.fontPx], [{ minX: 1, minY: 1, maxX: 4, maxY: 2 }, 12]);
  assert.equal(textMaskFromImageData(new Uint8ClampedArray(6 * 4 * 4), 6, 4, 12).bounds, null);
});

test('each mode changes a fully covered pixel by height / relief height × intensity, held to 0..1', () => {
  const w = 12;
  const h = 10;
  const mask = letterMask(w, h, [[2, 2, 9, 7]]);
  const { rgba } = readBack(mask);
  const centre = 5 * w + 5;
  const cases = [
    // [mode, zHeightMm, heightMm, intensity, start depth, expected depth at a fully covered pixel]
    ['relief', 4, 0.5, 0.6, 0.5, 0.5 + 0.075],
    ['engrave', 4, 0.5, 0.6, 0.5, 0.5 - 0.075],
    ['engrave', 4, 0.5, 0.6, 0.05, 0],
    ['relief', 4, 0.5, 0.6, 0.97, 1],
    ['relief', 0, 0.5, 1, 0.2, 0.7], // a relief height of 0 counts as 1 mm
    ['relief', undefined, 0.25, 1, 0.2, 0.45],
    ['relief', 4, undefined, 1, 0.2, 0.325], // a missing height counts as 0.5 mm
    ['wobble', 4, 0.5, 1, 0.3, 0.3],
  ];
  for (const [mode, z, heightMm, intensity, start, expected] of cases) {
    const working = new Float32Array(w * h).fill(start);
    applyTextMask(working, w, h, textOp({ mode, heightMm, intensity }), z, textMaskFromImageData(rgba, w, h, 20));
    assert.equal(working[centre], f32(expected), `${mode} z ${z} height ${heightMm}`);
    assert.equal(working[0], f32(start), 'a pixel outside the text keeps its depth');
  }
});

test('overlayFlat makes a plateau at the mean depth under the text plus the height', () => {
  const w = 16;
  const h = 8;
  const ramp = Float32Array.from({ length: w * h }, (_, i) => (i % w) / w);
  const full = readBack(letterMask(w, h, [[4, 2, 11, 5]]).map((m) => (m > 0 ? 1 : 0)));
  // The mean of columns 4..11 of the ramp is 7.5 / 16.
  for (const [intensity, top] of [[0.6, 7.5 / 16 + 0.125 * 0.6], [0, 7.5 / 16]]) {
    const working = Float32Array.from(ramp);
    applyTextMask(working, w, h, textOp({ mode: 'overlayFlat', intensity }), 4, textMaskFromImageData(full.rgba, w, h, 20));
    for (let x = 4; x <= 11; x += 1) assert.ok(Math.abs(working[3 * w + x] - top) < 1e-6, `x ${x}: ${working[3 * w + x]}`);
  }
  // No mask value above 0.25: the plateau base is 0.5, blended by the faint mask.
  const faint = readBack(new Float32Array(w * h).fill(0).map((_, i) => (i === 3 * w + 6 ? 0.2 : 0)));
  const working = Float32Array.from(ramp);
  applyTextMask(working, w, h, textOp({ mode: 'overlayFlat', intensity: 0 }), 4, textMaskFromImageData(faint.rgba, w, h, 20));
  const m = faint.alphaMask[3 * w + 6];
  assert.equal(working[3 * w + 6], f32(ramp[3 * w + 6] + (0.5 - ramp[3 * w + 6]) * m));
});

test('the depth step equals the whole-field rules, and leaves everything past its reach untouched', () => {
  const w = 150;
  const h = 90;
  const mask = letterMask(w, h, [[40, 30, 60, 55], [70, 35, 80, 60], [95, 30, 118, 42]]);
  const { rgba, alphaMask } = readBack(mask);
  // Black ground on the left and a slope to the right, or a plate above the black threshold.
  const slope = Float32Array.from({ length: w * h }, (_, i) => Math.max(0, ((i % w) - 60) / 100));
  const plate = slope.map((v) => 0.3 + v / 2);
  const cases = [
    // [mode, feather, font px, intensity, ground]: the feather radius is round(font px × feather)
    ['engrave', 0.15, 160, 0.6, slope], // radius 24, growth 12
    ['engrave', 0, 100, 1, slope], // no blur, growth still 1
    ['engrave', 0.04, 100, 0.5, slope],
    ['engrave', 0.04, 100, 0.5, plate], // no near-black ground to lift
    ['relief', 0.1, 50, 0.8, slope],
    ['overlayFlat', 0.08, 100, 0.3, slope],
  ];
  for (const [mode, feather, fontPx, intensity, ground] of cases) {
    const op = textOp({ mode, feather, intensity, heightMm: 1.5 });
    const working = Float32Array.from(ground);
    applyTextMask(working, w, h, op, 4, textMaskFromImageData(rgba, w, h, fontPx));
    assert.deepEqual(working, oracleApply(ground, w, h, op, 4, alphaMask, fontPx), `${mode} feather ${feather}`);
    const fr = Math.min(24, Math.round(fontPx * feather));
    const reach = fr + (mode === 'engrave' ? 2 * Math.max(1, Math.round(fr / 2)) : 0);
    for (let y = 0; y < h; y += 1) {
      for (let x = 0; x < w; x += 1) {
        if (x >= 40 - reach && x <= 118 + reach && y >= 30 - reach && y <= 60 + reach) continue;
        assert.equal(working[y * w + x], ground[y * w + x], `${mode}: (${x}, ${y}) lies past the reach`);
      }
    }
  }
});

test('engraving lifts near-black ground around the letters by at most the floor', () => {
  const w = 40;
  const h = 30;
  const { rgba } = readBack(letterMask(w, h, [[15, 10, 24, 19]]));
  const working = new Float32Array(w * h);
  working[11 * w + 13] = 0.3;
  applyTextMask(working, w, h, textOp({ mode: 'engrave', feather: 0 }), 4, textMaskFromImageData(rgba, w, h, 100));
  // Without feather the support still grows and blurs by one pixel: two pixels out it is faint.
  const rim = working[10 * w + 13];
  assert.ok(rim > 0 && rim <= LOCAL_ENGRAVE_FLOOR, `rim ${rim}`);
  assert.equal(working[12 * w + 17], 0, 'under the letter the depth is cut to the floor of 0');
  assert.equal(working[11 * w + 13], f32(0.3), 'ground above the black threshold is not lifted');
  assert.equal(working[10 * w + 11], 0, 'past the growth nothing changes');
});

test('layoutCircularText: radius, font limits, refit, and where each direction puts the text', () => {
  const measure = (_char, px) => px * 0.6;
  const base = { text: 'ABCDE', cx: 0.5, cy: 0.5, radius: 0.25, fontSize: 0.2, letterSpacing: 0, startAngle: -90, direction: 'cw', baseline: 'outside' };

  // A tiny circle on 1024²: R0 = 20.48, round(3.69) = 4, raised to 8 px.
  assert.equal(layoutCircularText({ ...base, radius: 0.02, fontSize: 0.18 }, 1024, 1024, measure).fontPx, 8);
  // The font never passes max(16, round(0.28 × short side)).
  assert.equal(layoutCircularText({ ...base, radius: 0.48, fontSize: 0.75 }, 200, 100, measure).fontPx, 28);

  // Clockwise from -90: centred on the top, left to right, upright in the middle.
  const top = layoutCircularText(base, 400, 400, measure);
  assert.equal(top.fontPx, 20);
  assert.ok(Math.abs(top.radius - (100 + 0.34 * 20)) < 1e-9);
  const xs = top.glyphs.map((g) => g.x);
  assert.deepEqual(xs, [...xs].sort((a, b) => a - b));
  assert.ok(Math.abs(top.glyphs[2].x - 200) < 1e-9 && top.glyphs[2].y < 200);
  assert.ok(Math.abs(top.glyphs[2].rotation) < 1e-9);
  for (const g of top.glyphs) assert.ok(Math.abs(Math.hypot(g.x - 200, g.y - 200) - top.radius) < 1e-9);

  // Counter-clockwise from 90: centred on the bottom, still left to right and upright.
  const bottom = layoutCircularText({ ...base, direction: 'ccw', startAngle: 90 }, 400, 400, measure);
  const bx = bottom.glyphs.map((g) => g.x);
  assert.deepEqual(bx, [...bx].sort((a, b) => a - b));
  assert.ok(Math.abs(bottom.glyphs[2].x - 200) < 1e-9 && bottom.glyphs[2].y > 200);
  assert.ok(Math.abs(bottom.glyphs[2].rotation) < 1e-9);

  // Inside the circle: the radius shrinks by 0.34 of the font and the glyphs turn a half turn.
  const inside = layoutCircularText({ ...base, baseline: 'inside' }, 400, 400, measure);
  assert.ok(Math.abs(inside.radius - (100 - 0.34 * 20)) < 1e-9);
  assert.ok(Math.abs(inside.glyphs[2].rotation - Math.PI) < 1e-9);

  // Too long for 0.92 of the circle: one refit, never below 0.65 of the size, and it may overlap.
  const long = { ...base, text: 'X'.repeat(40), radius: 0.1, fontSize: 0.5 };
  const fit = layoutCircularText(long, 400, 400, measure);
  assert.equal(fit.fontPx, 13); // round(20 × 0.65): 40 glyphs of 12 px need far more than the circle
  const turned = (fit.glyphs.length * 0.6 * fit.fontPx) / fit.radius;
  assert.ok(turned > 2 * Math.PI, 'the text runs past a full turn');

  assert.deepEqual(layoutCircularText({ ...base, text: '   ' }, 400, 400, measure).glyphs, []);
});

test('blank, disabled and unknown-mode texts change nothing and draw nothing', () => {
  // Node has no canvas: any of these reaching the drawing would throw.
  const field = Float32Array.of(0.1, 0.2, 0.3, 0.4);
  for (const op of [
    textOp({ text: '', mode: 'relief' }), textOp({ text: '   ', mode: 'relief' }),
    { ...textOp({ text: ' \t ', mode: 'engrave' }), type: 'textCircular' }, textOp({ enabled: false, mode: 'relief' }),
    textOp({ text: 'A', mode: 'emboss' }), textOp({ text: undefined, mode: 'relief' }),
  ]) {
    const working = Float32Array.from(field);
    applyTextOperation(null, working, 2, 2, op, 4);
    assert.deepEqual(working, field);
  }
  assert.throws(() => applyTextOperation(null, Float32Array.from(field), 2, 2, textOp({ mode: 'relief' }), 4), /2D canvas/);
  assert.equal(STACK_APPLIERS.text, applyTextOperation);
  assert.equal(STACK_APPLIERS.textCircular, applyTextOperation);
});

test('drawing: the font is bold at the computed size, control characters leave the family, a refused name falls back', () => {
  // A stand-in canvas: it refuses a font whose family holds "Bad" (as the real one refuses broken names),
  // and reads back a covered block where each glyph was drawn.
  const calls = [];
  globalThis.OffscreenCanvas = class {
    constructor(width, height) { this.width = width; this.height = height; }
    getContext() {
      const { width, height } = this;
      let font = '10px sans-serif';
      let transform = [0, 0];
      return {
        get font() { return font; },
        set font(value) { if (!/Bad|[\n\r]/.test(value)) font = value; },
        measureText: (text) => ({ width: text.length * 10 }),
        setTransform: (_a, _b, _c, _d, e, f) => { transform = [e, f]; },
        rotate: () => {},
        clearRect: () => {},
        fillText: (text, x, y) => calls.push({ text, font, at: [Math.round(transform[0] + x), Math.round(transform[1] + y)] }),
        getImageData: () => {
          const data = new Uint8ClampedArray(width * height * 4);
          for (const { at: [x, y] } of calls) data.set([255, 255, 255, 255], (y * width + x) * 4);
          return { data };
        },
      };
    }
  };
  try {
    const straight = (fontFamily) => ({ type: 'text', text: 'Hi', x: 0.25, y: 0.5, size: 0.2, fontFamily });
    const cases = [
      ['Georgia', '700 20px "Georgia"'],
      ['Times\n New\u0000 Roman', '700 20px "Times New Roman"'],
      ['My "Quoted" \\ Face', '700 20px "My \\"Quoted\\" \\\\ Face"'],
      ['', '700 20px "Arial"'],
      ['Bad Face', '700 20px "Arial"'],
    ];
    for (const [family, font] of cases) {
      calls.length = 0;
      drawTextMask(100, 120, straight(family));
      const mask = drawTextMask(100, 120, straight(family)); // the same font again, on the kept surface
      assert.deepEqual(calls, [{ text: 'Hi', font, at: [25, 60] }, { text: 'Hi', font, at: [25, 60] }], JSON.stringify(family));
      assert.deepEqual([mask.fontPx, mask.bounds], [20, { minX: 25, minY: 60, maxX: 25, maxY: 60 }]);
    }
    calls.length = 0;
    const ring = drawTextMask(400, 400, { type: 'textCircular', text: ' AB ', cx: 0.5, cy: 0.5, radius: 0.25, fontSize: 0.2, letterSpacing: 0, startAngle: -90 });
    assert.deepEqual(calls.map((c) => c.text), ['A', 'B']);
    assert.ok(calls.every((c) => c.at[1] < 200 && c.font === '700 20px "Arial"'));
    assert.equal(ring.fontPx, 20);
  } finally {
    delete globalThis.OffscreenCanvas;
  }
});
