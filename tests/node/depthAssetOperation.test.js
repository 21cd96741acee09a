import test from 'node:test';
import assert from 'node:assert/strict';
import {
  applyDepthAssetOperation,
  applyDepthAssetOperationSteps,
  createDepthAssetImage,
  createDepthAssetOperation,
  featherMask,
  loadDepthAssetFromFile,
  placeDepthAssetsAheadSteps,
} from '../../web/operations/depthAssetOperation.js';
import { renderStack } from '../../web/core/stackEngine.js';
import { drainSteps } from '../../web/core/slicedRun.js';
import { seededRandom } from './seededRandom.mjs';

// RGBA bytes from a per-pixel function returning [gray, alpha] or [r, g, b, alpha].
function rgba(width, height, pixel) {
  const bytes = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const v = pixel(x, y);
      const [r, g, b, a] = v.length === 2 ? [v[0], v[0], v[0], v[1]] : v;
      bytes.set([r, g, b, a], (y * width + x) * 4);
    }
  }
  return bytes;
}

const image = (width, height, pixel, options) => createDepthAssetImage(rgba(width, height, pixel), width, height, options);

// A 20 × 20 disc of radius 6 with a one-pixel antialiased rim blending into the background.
function disc(inside, outside) {
  return (x, y) => {
    const r = Math.hypot(x - 9.5, y - 9.5);
    if (r <= 6) return [inside, 255];
    if (r >= 7) return [outside, 255];
    return [Math.round(inside + (outside - inside) * (r - 6)), 255];
  };
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const at = (img, field, x, y) => img[field][y * img.width + x];
const bytesOf = (field) => Buffer.from(field.buffer, field.byteOffset, field.byteLength);

test('decoding: the stamp is cut out against the corners and stretched over its useful range', () => {
  const dark = image(20, 20, disc(40, 220));
  assert.equal(at(dark, 'contentMask', 0, 0), 0, 'background');
  assert.equal(at(dark, 'depth', 0, 0), 0);
  assert.equal(at(dark, 'contentMask', 9, 9), 1, 'disc');
  assert.equal(at(dark, 'depth', 9, 9), 0, 'a uniformly dark interior is the lowest useful value');
  const rim = [3, 4, 5, 6].filter((x) => at(dark, 'contentMask', x, 9) > 0.12 && disc(40, 220)(x, 9)[0] > 40);
  assert.ok(rim.length > 0 && rim.every((x) => at(dark, 'depth', x, 9) > 0), 'the lighter rim stands above the interior');

  const light = image(20, 20, disc(220, 40));
  assert.equal(at(light, 'depth', 9, 9), 1, 'a light disc on dark stands at full depth');
  assert.equal(at(light, 'contentMask', 0, 0), 0);

  // A shaded bar (grays 100..200 across) on a dark ground: brighter stands higher, 0 and 1 at the ends.
  const shaded = image(40, 10, (x, y) => (y >= 3 && y <= 6 && x >= 4 && x <= 35 ? [100 + Math.round(((x - 4) / 31) * 100), 255] : [10, 255]));
  const row = Array.from({ length: 32 }, (_, i) => at(shaded, 'depth', i + 4, 4));
  assert.equal(row[0], 0);
  assert.equal(row[31], 1);
  assert.ok(row.every((v, i) => i === 0 || v >= row[i - 1]), 'depth rises with the gray');
  assert.equal(at(shaded, 'contentMask', 0, 0), 0);

  // A narrow range (grays 120..130) is stretched between its own minimum and maximum.
  const narrow = image(30, 10, (x, y) => (y >= 3 && y <= 6 && x >= 5 && x <= 24 ? [120 + (x % 2) * 10, 255] : [10, 255]));
  assert.deepEqual([at(narrow, 'depth', 5, 4), at(narrow, 'depth', 6, 4)], [1, 0], 'gray 130 at 1, gray 120 at 0');
});

test('decoding: a uniform image has no stamp, and applying it changes nothing', () => {
  const uniform = image(12, 12, () => [128, 255]);
  assert.ok(uniform.contentMask.every((v) => v === 0));
  assert.ok(uniform.depth.every((v) => v === 0));
  const field = new Float32Array(50 * 50).fill(0.4);
  const op = createDepthAssetOperation({ id: 'asset-1', imageData: uniform, cx: 0.5, cy: 0.5, scale: 0.5, intensity: 1 });
  applyDepthAssetOperation(null, field, 50, 50, op, 4);
  assert.ok(field.every((v) => v === Math.fround(0.4)));
});

test('decoding: transparent corners make the background white; alpha counts past max(8, 1 %) soft pixels', () => {
  // A visible centre square on a transparent ground: its left half white, its right half gray 100; the
  // first `soft` white pixels (row by row) at alpha 128.
  const square = (width, soft) => {
    const lo = Math.floor(width / 4);
    const hi = width - lo - 1;
    const mid = Math.floor(width / 2);
    let softLeft = soft;
    return image(width, width, (x, y) => {
      if (x < lo || x > hi || y < lo || y > hi) return [90, 0];
      if (x >= mid) return [100, 255];
      if (softLeft > 0) { softLeft -= 1; return [255, 128]; }
      return [255, 255];
    });
  };
  const weight = (alpha8) => clamp((alpha8 / 255 - 0.02) / 0.98, 0, 1);
  const cases = [
    // [label, width, partly transparent pixels, alpha counts]
    ['20², 8 soft pixels: at max(8, 4) it does not count', 20, 8, false],
    ['20², 9 soft pixels: it counts', 20, 9, true],
    ['40², 16 soft pixels: at 1 % (16) it does not count', 40, 16, false],
    ['40², 17 soft pixels: it counts', 40, 17, true],
  ];
  for (const [label, width, soft, counts] of cases) {
    const img = square(width, soft);
    const lo = Math.floor(width / 4);
    assert.equal(img.contentMask[0], 0, `${label}: transparent corner`);
    assert.equal(at(img, 'contentMask', width - lo - 2, lo + 1), 1, `${label}: gray 100 differs from white`);
    assert.equal(at(img, 'contentMask', lo, lo), counts ? Math.fround(0.35 * weight(128)) : 0, `${label}: soft white`);
    assert.equal(at(img, 'contentMask', lo + 1, width - lo - 2), counts ? Math.fround(0.35 * weight(255)) : 0, `${label}: opaque white`);
  }
});

test('decoding: the preserve path keeps gray as depth and every visible pixel as the stamp', () => {
  const img = image(3, 1, (x) => [[200, 128], [60, 255], [255, 0]][x], { preserve: true });
  assert.deepEqual(Array.from(img.depth), [200 / 255, 60 / 255, 0].map(Math.fround));
  assert.deepEqual(Array.from(img.contentMask), [1, 1, 0]);
  assert.deepEqual(Array.from(img.alpha), [128 / 255, 1, 0].map(Math.fround));

  const hidden = image(4, 4, () => [255, 0], { preserve: true });
  assert.ok(hidden.depth.every((v) => v === 0));
  assert.ok(hidden.contentMask.every((v) => v === 1), 'a wholly transparent image is all stamp');
  const field = new Float32Array(30 * 30).fill(0.25);
  applyDepthAssetOperation(null, field, 30, 30, createDepthAssetOperation({ id: 'a', imageData: hidden, cx: 0.5, cy: 0.5, scale: 1, intensity: 1 }), 4);
  assert.ok(field.every((v) => v === 0.25), 'and changes nothing');
});

test('the factory clamps, defaults and normalises in its own field order', () => {
  const imageData = image(2, 2, () => [255, 255], { preserve: true });
  const op = createDepthAssetOperation({
    id: 'asset-3', imageData, cx: -1, cy: 2, scale: 9, rotation: -400, mode: 'emboss', intensity: 3, feather: 1, assetSmooth: -1,
  });
  assert.deepEqual(Object.keys(op), ['id', 'type', 'enabled', 'imageData', 'cx', 'cy', 'scale', 'rotation', 'mode', 'intensity', 'feather', 'assetSmooth', 'autoMatch']);
  assert.equal(op.imageData, imageData);
  assert.deepEqual(
    [op.type, op.enabled, op.cx, op.cy, op.scale, op.rotation, op.mode, op.intensity, op.feather, op.assetSmooth, op.autoMatch],
    ['depthAsset', true, 0, 1, 1.4, -360, 'relief', 1, 0.15, 0, true],
  );
  const defaults = createDepthAssetOperation({ id: 'asset-4', imageData, cx: 0.5, cy: 0.5, scale: 0.01, rotation: 45, mode: 'engrave', intensity: 0.5, autoMatch: false });
  assert.deepEqual([defaults.scale, defaults.mode, defaults.feather, defaults.assetSmooth, defaults.autoMatch], [0.03, 'engrave', 0.04, 0.25, false]);
  assert.equal('heightMm' in defaults, false);
});

// A stamp of depth 1 and mask 1 everywhere, by the preserve path.
const solid = (width, height) => image(width, height, () => [255, 255], { preserve: true });

function changedBox(before, after, width) {
  let x0 = Infinity; let y0 = Infinity; let x1 = -1; let y1 = -1; let count = 0;
  const values = new Set();
  for (let i = 0; i < after.length; i += 1) {
    if (Object.is(after[i], before[i])) continue;
    values.add(after[i]);
    const x = i % width;
    const y = Math.floor(i / width);
    x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    count += 1;
  }
  return { width: x1 - x0 + 1, height: y1 - y0 + 1, x0, y0, count, values: [...values] };
}

test('placement: the longer side is scale × the shorter field side, turned about the centre', () => {
  const cases = [
    // [label, image w, h, field W, H, scale, rotation, cx, cy, drawn width, drawn height, changed pixels]
    ['2:1 at 0.3 on 1000 × 800', 20, 10, 1000, 800, 0.3, 0, 0.5, 0.5, 240, 120, 240 * 120],
    ['the same turned by 90°', 20, 10, 1000, 800, 0.3, 90, 0.5, 0.5, 120, 240, 240 * 120],
    ['1:2 stands upright', 10, 20, 1000, 800, 0.3, 0, 0.5, 0.5, 120, 240, 240 * 120],
    ['scale 1.4 is cut off by the field', 8, 8, 100, 50, 1.4, 0, 0.5, 0.5, 70, 50, 70 * 50],
    ['a one-pixel-wide image keeps both halves', 1, 4, 100, 100, 0.5, 0, 0.5, 0.5, 12, 50, 12 * 50],
    ['a one-pixel-high image keeps both halves', 4, 1, 100, 100, 0.5, 0, 0.5, 0.5, 50, 12, 50 * 12],
    ['a single pixel', 1, 1, 100, 100, 0.2, 0, 0.5, 0.5, 20, 20, 400],
  ];
  for (const [label, iw, ih, W, H, scale, rotation, cx, cy, dw, dh, count] of cases) {
    const before = new Float32Array(W * H).fill(0.5);
    const after = Float32Array.from(before);
    const op = createDepthAssetOperation({ id: 'a', imageData: solid(iw, ih), cx, cy, scale, rotation, intensity: 1, feather: 0.04 });
    op.heightMm = 1;
    applyDepthAssetOperation(null, after, W, H, op, 4);
    const box = changedBox(before, after, W);
    assert.deepEqual([box.width, box.height, box.count, box.values], [dw, dh, count, [0.75]], label);
  }
});

test('height: heightMm over zHeightMm times intensity, raised or lowered and held to 0..1', () => {
  const cases = [
    // [label, start, mode, heightMm, zHeightMm, intensity, centre after]
    ['relief 0.5 of 4 mm', 0.5, 'relief', 0.5, 4, 1, 0.625],
    ['engrave 0.5 of 4 mm', 0.5, 'engrave', 0.5, 4, 1, 0.375],
    ['engrave stops at 0', 0.1, 'engrave', 0.5, 4, 1, 0],
    ['relief stops at 1', 0.95, 'relief', 0.5, 4, 1, 1],
    ['a missing height is 0.5 mm', 0.5, 'relief', undefined, 4, 1, 0.625],
    ['a zHeightMm of 0 counts as 1 mm', 0.25, 'relief', 0.5, 0, 1, 0.75],
    ['intensity scales the change', 0.5, 'relief', 0.5, 4, 0.6, 0.575],
    ['height 0 changes nothing', 0.5, 'relief', 0, 4, 1, 0.5],
    ['intensity 0 changes nothing', 0.5, 'relief', 0.5, 4, 0, 0.5],
    ['a height that is no number changes nothing', 0.5, 'relief', 'tall', 4, 1, 0.5],
  ];
  for (const [label, start, mode, heightMm, zHeightMm, intensity, expected] of cases) {
    const field = new Float32Array(40 * 40).fill(start);
    const op = createDepthAssetOperation({ id: 'a', imageData: solid(4, 4), cx: 0.5, cy: 0.5, scale: 0.5, mode, intensity });
    if (heightMm !== undefined) op.heightMm = heightMm;
    applyDepthAssetOperation(null, field, 40, 40, op, zHeightMm);
    assert.equal(field[20 * 40 + 20], Math.fround(expected), label);
    assert.equal(field[0], Math.fround(start), `${label}: outside the stamp`);
  }
});

test('records that place nothing leave the depth alone; the stack applies the rest', () => {
  const imageData = solid(4, 4);
  const make = (over) => ({ ...createDepthAssetOperation({ id: 'a', imageData, cx: 0.5, cy: 0.5, scale: 0.5, intensity: 1 }), ...over });
  for (const [label, op] of [
    ['disabled', make({ enabled: false })],
    ['no image', make({ imageData: null })],
    ['a drawn side of 0.0001 px or less', make({ imageData: solid(200000, 1) })],
  ]) {
    const field = new Float32Array(20 * 20).fill(0.5);
    applyDepthAssetOperation(null, field, 20, 20, op, 4);
    assert.ok(field.every((v) => v === 0.5), label);
  }
  const base = new Float32Array(20 * 20).fill(0.5);
  const out = renderStack(base, 20, 20, [make({})], 4);
  assert.equal(out[10 * 20 + 10], 0.625, 'renderStack reaches the asset applier');
  assert.ok(base.every((v) => v === 0.5), 'and leaves the base alone');
});

// --- literal references, written from the rules without any shortcut --------------------------------

// Each row blurred on its own, windows clipped to the row: the window sum slides along in doubles (the
// entering cell added, then the leaving one taken off) and restarts at 0 when the window holds no
// non-zero cell; each blurred cell is rounded to 32 bits.
function referenceRowBlur(field, width, height, rb) {
  const out = new Float32Array(width * height);
  for (let y = 0; y < height; y += 1) {
    const cell = (x) => (x >= 0 && x < width ? field[y * width + x] : 0);
    let sum = 0;
    for (let x = 0; x < rb; x += 1) sum += cell(x);
    for (let x = 0; x < width; x += 1) {
      sum += cell(x + rb);
      sum -= cell(x - rb - 1);
      const lo = Math.max(0, x - rb);
      const hi = Math.min(width - 1, x + rb);
      let empty = true;
      for (let i = lo; i <= hi; i += 1) if (cell(i) !== 0) empty = false;
      if (empty) sum = 0;
      out[y * width + x] = sum / (hi - lo + 1);
    }
  }
  return out;
}

const transpose = (field, width, height) => Float32Array.from({ length: width * height }, (_, i) => field[(i % height) * width + Math.floor(i / height)]);

function referenceFeather(mask, width, height, radius) {
  const rb = clamp(Math.round(radius), 0, 24);
  if (rb <= 0) return mask;
  const rows = referenceRowBlur(mask, width, height, rb);
  const out = transpose(referenceRowBlur(transpose(rows, width, height), height, width, rb), height, width);
  const peak = out.reduce((a, b) => Math.max(a, b), 0);
  if (peak > 0 && peak < 1) {
    const lift = Math.min(2, 1 / peak);
    for (let i = 0; i < out.length; i += 1) out[i] = clamp(out[i] * lift, 0, 1);
  }
  return out;
}

function referenceApply(working, W, H, op, zHeightMm) {
  const img = op.imageData;
  const base = Math.min(W, H) * clamp(op.scale, 0.03, 1.4);
  const aspect = img.width / Math.max(1, img.height);
  const dw = aspect >= 1 ? base : base * aspect;
  const dh = aspect >= 1 ? base / Math.max(0.0001, aspect) : base;
  if (dw <= 0.0001 || dh <= 0.0001) return;
  const cx = clamp(op.cx, 0, 1) * W;
  const cy = clamp(op.cy, 0, 1) * H;
  const t = (clamp(op.rotation, -360, 360) * Math.PI) / 180;
  const corners = [[-1, -1], [1, -1], [-1, 1], [1, 1]].map(([a, b]) => [
    cx + Math.cos(t) * (a * dw / 2) - Math.sin(t) * (b * dh / 2),
    cy + Math.sin(t) * (a * dw / 2) + Math.cos(t) * (b * dh / 2),
  ]);
  const xs = corners.map((c) => c[0]);
  const ys = corners.map((c) => c[1]);
  const depth = new Float32Array(W * H);
  const mask = new Float32Array(W * H);
  for (let y = Math.max(0, Math.floor(Math.min(...ys)) - 1); y <= Math.min(H - 1, Math.ceil(Math.max(...ys)) + 1); y += 1) {
    for (let x = Math.max(0, Math.floor(Math.min(...xs)) - 1); x <= Math.min(W - 1, Math.ceil(Math.max(...xs)) + 1); x += 1) {
      const dx = x + 0.5 - cx;
      const dy = y + 0.5 - cy;
      const lx = Math.cos(t) * dx + Math.sin(t) * dy;
      const ly = -Math.sin(t) * dx + Math.cos(t) * dy;
      if (Math.abs(lx) > dw / 2 || Math.abs(ly) > dh / 2) continue;
      const sx = ((lx + dw / 2) / dw) * Math.max(1, img.width - 1);
      const sy = ((ly + dh / 2) / dh) * Math.max(1, img.height - 1);
      const px = (v, n) => Math.min(n - 1, v);
      depth[y * W + x] = clamp(img.depth[px(Math.round(sy), img.height) * img.width + px(Math.round(sx), img.width)], 0, 1);
      const x0 = px(Math.floor(sx), img.width);
      const y0 = px(Math.floor(sy), img.height);
      const fx = sx - x0;
      const fy = sy - y0;
      const m = (xx, yy) => img.contentMask[px(yy, img.height) * img.width + px(xx, img.width)];
      const upper = m(x0, y0) * (1 - fx) + m(x0 + 1, y0) * fx;
      const lower = m(x0, y0 + 1) * (1 - fx) + m(x0 + 1, y0 + 1) * fx;
      mask[y * W + x] = clamp(upper * (1 - fy) + lower * fy, 0, 1);
    }
  }
  if (!mask.some((v) => v > 0.001)) return;
  const fr = Math.min(24, Math.round(Math.min(dw, dh) * clamp(op.feather ?? 0.04, 0, 0.15)));
  const soft = referenceFeather(mask, W, H, fr);
  const strength = clamp(op.intensity, 0, 1);
  const delta = (op.heightMm ?? 0.5) / (zHeightMm || 1);
  for (let i = 0; i < working.length; i += 1) {
    const m = Math.max(mask[i], soft[i]);
    if (m <= 0) continue;
    const influence = strength * m * depth[i];
    const v = working[i];
    working[i] = clamp(op.mode === 'relief' ? v + delta * influence : v - delta * influence, 0, 1);
  }
}

test('featherMask: box blur with shrinking border windows and a peak lifted by at most 2', () => {
  const rand = seededRandom(3);
  const noisy = Float32Array.from({ length: 17 * 11 }, () => (rand() < 0.3 ? rand() : 0));
  // Rows 4 to 3 + rows of a w × h mask set to 1.
  const band = (w, h, rows) => Float32Array.from({ length: w * h }, (_, i) => (Math.floor(i / w) >= 4 && Math.floor(i / w) < 4 + rows ? 1 : 0));
  const cases = [
    // [label, mask, width, height, radius, check]
    ['radius 0 gives the mask itself', noisy, 17, 11, 0, (out, m) => assert.equal(out, m)],
    ['radius 0.4 rounds to 0', noisy, 17, 11, 0.4, (out, m) => assert.equal(out, m)],
    ['an all-ones mask stays 1 up to the border', new Float32Array(9 * 7).fill(1), 9, 7, 3, (out) => assert.ok(out.every((v) => v === 1))],
    ['a blurred peak of 0.6 is lifted to 1', band(11, 11, 3), 11, 11, 2, (out) => assert.equal(Math.max(...out), 1)],
    ['a blurred peak of 0.4 is only doubled, to 0.8', band(11, 11, 2), 11, 11, 2, (out) => assert.equal(Math.max(...out), Math.fround(Math.fround(0.4) * 2))],
    ['radius 30 acts as 24', noisy, 17, 11, 30, (out) => assert.ok(bytesOf(out).equals(bytesOf(referenceFeather(noisy, 17, 11, 24))))],
  ];
  for (const [label, mask, w, h, radius, check] of cases) {
    const out = featherMask(mask, w, h, radius);
    check(out, mask);
    if (out !== mask) assert.ok(bytesOf(out).equals(bytesOf(referenceFeather(mask, w, h, radius))), `${label}: matches the literal blur`);
    assert.ok(mask === out || mask.every((v, i) => v === Float32Array.from(mask)[i]), `${label}: input untouched`);
  }
  for (const radius of [1, 2, 5, 9, 24]) {
    const w = 60;
    const h = 45;
    const mask = Float32Array.from({ length: w * h }, () => (rand() < 0.5 ? rand() : 0));
    assert.ok(bytesOf(featherMask(mask, w, h, radius)).equals(bytesOf(referenceFeather(mask, w, h, radius))), `noise at radius ${radius}`);
  }
});

test('apply gives, to the bit, what the literal placement, full-field blur and blend give, placed ahead or not', () => {
  const W = 97;
  const H = 71;
  const rand = seededRandom(11);
  const start = Float32Array.from({ length: W * H }, (_, i) => 0.2 + ((i % W) / W) * 0.5 + rand() * 0.1);
  const discImage = image(20, 20, disc(230, 30));
  // Alpha 140 throughout: the mask stays near 0.53, so the blurred peak is lifted toward 1.
  const halfClear = image(16, 16, (x, y) => [x < 2 || y < 2 || x > 13 || y > 13 ? 0 : (x + y) % 2 ? 255 : 128, 140]);
  const shaded = image(24, 8, (x, y) => (y > 1 && y < 6 && x > 1 && x < 22 ? [80 + x * 7, 255] : [0, 255]));
  const cases = [
    // [label, image, record fields]
    ['upright disc', discImage, { cx: 0.5, cy: 0.5, scale: 0.6, feather: 0.15 }],
    ['disc turned 30°', discImage, { cx: 0.45, cy: 0.55, scale: 0.6, rotation: 30, feather: 0.1 }],
    ['disc turned -135°, engraved at intensity 0.6', discImage, { cx: 0.5, cy: 0.5, scale: 0.5, rotation: -135, mode: 'engrave', intensity: 0.6 }],
    ['disc turned a full 360°', discImage, { cx: 0.5, cy: 0.5, scale: 0.5, rotation: 360, feather: 0.15 }],
    ['disc turned 90°', discImage, { cx: 0.3, cy: 0.6, scale: 0.4, rotation: 90, feather: 0.15 }],
    ['disc against the top-left corner', discImage, { cx: 0.02, cy: 0.03, scale: 0.7, feather: 0.15 }],
    ['disc against the bottom-right corner, turned', discImage, { cx: 1, cy: 0.98, scale: 0.7, rotation: 12, feather: 0.15 }],
    ['disc larger than the field', discImage, { cx: 0.6, cy: 0.4, scale: 1.4, feather: 0.15 }],
    ['no feather', discImage, { cx: 0.5, cy: 0.5, scale: 0.6, feather: 0 }],
    ['3:1 shaded bar', shaded, { cx: 0.5, cy: 0.5, scale: 0.9, feather: 0.15 }],
    ['3:1 shaded bar turned 75°', shaded, { cx: 0.5, cy: 0.5, scale: 0.9, rotation: 75, feather: 0.15 }],
    ['thin 8:1 line whose blurred peak is lifted', solid(8, 1), { cx: 0.5, cy: 0.5, scale: 0.5, feather: 0.15 }],
    ['one-pixel-wide column, turned', solid(1, 6), { cx: 0.5, cy: 0.5, scale: 0.8, rotation: 20, feather: 0.15 }],
    // A band 2 px from the field's left edge: the blur peaks left of the placement box, and so does the lift.
    ['left-edge band near the field border', image(40, 40, (x) => [255, x <= 3 ? 255 : 0], { preserve: true }), { cx: 20.11 / 97, cy: 0.5, scale: 0.5, feather: 0.15 }],
    ['half-transparent stamp', halfClear, { cx: 0.5, cy: 0.5, scale: 0.6, feather: 0.15 }],
    ['half-transparent stamp turned 45°', halfClear, { cx: 0.5, cy: 0.5, scale: 0.6, rotation: 45, feather: 0.15 }],
    ['soft-edged preserve stamp', image(9, 9, (x, y) => [40 + x * 20, Math.max(0, 255 - Math.round(Math.hypot(x - 4, y - 4) * 60))], { preserve: true }), { cx: 0.5, cy: 0.5, scale: 0.6, feather: 0.15 }],
  ];
  for (const [label, imageData, fields] of cases) {
    const op = createDepthAssetOperation({ id: 'asset-1', imageData, mode: 'relief', intensity: 1, rotation: 0, ...fields });
    op.heightMm = 1.5;
    const expected = Float32Array.from(start);
    referenceApply(expected, W, H, op, 4);
    assert.ok(!bytesOf(expected).equals(bytesOf(start)), `${label}: the case changes the depth`);
    for (const ahead of [false, true]) {
      const ours = Float32Array.from(start);
      if (ahead) drainSteps(placeDepthAssetsAheadSteps([op], W, H));
      applyDepthAssetOperation(null, ours, W, H, op, 4);
      let first = -1;
      for (let i = 0; i < ours.length && first < 0; i += 1) if (!Object.is(ours[i], expected[i])) first = i;
      assert.equal(first, -1, `${label}${ahead ? ', placed ahead' : ''}: first differing pixel ${first} (${ours[first]} vs ${expected[first]})`);
    }
  }

  // A placement made ahead serves one application, and only with the record's placement as it was.
  const op = createDepthAssetOperation({ id: 'asset-1', imageData: discImage, mode: 'relief', intensity: 1, cx: 0.5, cy: 0.5, scale: 0.6 });
  drainSteps(placeDepthAssetsAheadSteps([op], W, H));
  op.cx = 0.4;
  const moved = Float32Array.from(start);
  applyDepthAssetOperation(null, moved, W, H, op, 4);
  const expected = Float32Array.from(start);
  referenceApply(expected, W, H, op, 4);
  assert.ok(bytesOf(moved).equals(bytesOf(expected)), 'moved after it was placed ahead');
});

test('applications paused between their steps and interleaved give the one-call result, their records edited meanwhile', () => {
  // 640 × 480: each stamp spans a few hundred rows, so its placement and blur pause many times.
  const W = 640;
  const H = 480;
  const start = Float32Array.from({ length: W * H }, (_, i) => 0.15 + ((i * 7919) % 61) / 200);
  const discImage = image(20, 20, disc(230, 30));
  const cases = [
    ['upright disc', discImage, { cx: 0.45, cy: 0.5, scale: 0.9, feather: 0.15 }],
    ['turned bar, engraved', image(24, 8, (x, y) => (y > 1 && y < 6 ? [80 + x * 7, 255] : [0, 255])), { cx: 0.55, cy: 0.5, scale: 1.2, rotation: 35, mode: 'engrave', feather: 0.1 }],
    ['lifted thin line', solid(8, 1), { cx: 0.5, cy: 0.4, scale: 0.9, rotation: 80, feather: 0.15 }],
    ['no feather', discImage, { cx: 0.5, cy: 0.6, scale: 0.8, feather: 0 }],
  ];
  const runs = cases.map(([label, imageData, fields]) => {
    const op = Object.assign(createDepthAssetOperation({ id: 'asset-1', imageData, mode: 'relief', intensity: 0.8, ...fields }), { heightMm: 1.5 });
    const expected = Float32Array.from(start);
    applyDepthAssetOperation(null, expected, W, H, op, 4);
    const working = Float32Array.from(start);
    return { label, op, expected, working, steps: applyDepthAssetOperationSteps(null, working, W, H, op, 4), pauses: 0, done: false };
  });
  for (let open = runs.length; open > 0;) {
    for (const run of runs) {
      if (run.done) continue;
      if (run.steps.next().done) { run.done = true; open -= 1; } else run.pauses += 1;
      // An edit while the placement is paused is the next composition's: this one keeps the record it began with.
      if (run.pauses === 1) Object.assign(run.op, { mode: run.op.mode === 'relief' ? 'engrave' : 'relief', cx: 0.3, intensity: 0.2, feather: 0.05, heightMm: 3 });
    }
  }
  for (const { label, expected, working, pauses } of runs) {
    assert.ok(pauses > 1, `${label}: ${pauses} pauses`);
    assert.ok(bytesOf(working).equals(bytesOf(expected)), `${label}: the same bits`);
  }
});

test('an asset file declaring a size above the map limit is refused before it is decoded', async () => {
  // Only a PNG signature and an IHDR of 9000 × 9000: nothing here could be decoded.
  const head = new Uint8Array(33);
  head.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(head.buffer).setUint32(16, 9000);
  new DataView(head.buffer).setUint32(20, 9000);
  const file = new File([head], 'huge.png', { type: 'image/png' });
  await assert.rejects(loadDepthAssetFromFile(file), (error) => error.tooLarge === true && /^9000 × 9000 pixels is over the limit/.test(error.reason));
});
