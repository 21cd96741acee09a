import test from 'node:test';
import assert from 'node:assert/strict';
import {
  ALGORITHM_NAME,
  cleanupBackgroundDepthSteps,
  cleanupBackgroundDepthV1,
} from '../../web/core/backgroundCleanup.module.js';

const field = (w, h, fn) => Float32Array.from({ length: w * h }, (_, i) => fn(i % w, Math.floor(i / w)));
const inRect = (x, y, x0, y0, x1, y1) => x >= x0 && x <= x1 && y >= y0 && y <= y1;
const inDisc = (x, y) => Math.hypot(x - 9.5, y - 9.5) <= 5;

// 20 × 20 of 0 with a disc of 0.6 (80 pixels) and whatever `extra` paints.
function discMap(extra = () => undefined) {
  return field(20, 20, (x, y) => extra(x, y) ?? (inDisc(x, y) ? 0.6 : 0));
}

function run(depth, width, height) {
  const before = depth.slice();
  const result = cleanupBackgroundDepthV1({ depth, width, height });
  assert.deepEqual(depth, before, 'the input field is never written');
  return result;
}

// Every pixel either keeps its value with mask 0, or is 0 with mask 1.
function assertKeptExactly(result, depth, width, isKept) {
  for (let i = 0; i < depth.length; i += 1) {
    const kept = isKept(i % width, Math.floor(i / width));
    if (result.mask[i] !== (kept ? 0 : 1) || result.depth[i] !== (kept ? depth[i] : 0)) {
      assert.fail(`pixel (${i % width}, ${Math.floor(i / width)}): mask ${result.mask[i]}, value ${result.depth[i]}, expected ${kept ? 'kept' : 'removed'}`);
    }
  }
}

test('the disc fixture has the 80 pixels it is meant to', () => {
  assert.equal(discMap().filter((v) => v > 0).length, 80);
});

test('components are kept by the main component and the 12 % rule', () => {
  const cases = [
    {
      name: '3 × 3 square and a lone pixel are removed',
      paint: (x, y) => (inRect(x, y, 15, 14, 17, 16) ? 0.4 : x === 1 && y === 1 ? 0.6 : undefined),
      kept: inDisc,
      tolerance: 0.015,
    },
    {
      name: '4 × 4 square is kept beside the disc',
      paint: (x, y) => (inRect(x, y, 15, 15, 18, 18) ? 0.4 : undefined),
      kept: (x, y) => inDisc(x, y) || inRect(x, y, 15, 15, 18, 18),
      tolerance: 0.015,
    },
    {
      name: 'border bar raises the tolerance and is kept',
      paint: (x) => (x <= 1 ? 0.5 : undefined),
      kept: (x, y) => inDisc(x, y) || x <= 1,
      tolerance: 0.12,
    },
  ];
  for (const { name, paint, kept, tolerance } of cases) {
    const depth = discMap(paint);
    const result = run(depth, 20, 20);
    assertKeptExactly(result, depth, 20, kept);
    const preserved = depth.filter((_, i) => kept(i % 20, Math.floor(i / 20))).length;
    assert.deepEqual(result.metadata, {
      width: 20,
      height: 20,
      totalPixels: 400,
      backgroundPixels: 400 - preserved,
      preservedPixels: preserved,
      backgroundRatio: (400 - preserved) / 400,
      estimatedBackgroundValue: 0,
      tolerance,
      algorithm: ALGORITHM_NAME,
    }, name);
  }
  const first = run(discMap(cases[0].paint), 20, 20).metadata;
  assert.equal(first.backgroundPixels, 320);
  assert.equal(first.backgroundRatio, 0.8);
  assert.deepEqual(Object.keys(first), [
    'width', 'height', 'totalPixels', 'backgroundPixels', 'preservedPixels',
    'backgroundRatio', 'estimatedBackgroundValue', 'tolerance', 'algorithm',
  ]);
});

test('the main component is chosen by score, so a larger border bar does not set the 12 % bar', () => {
  // Bar along row 0 (80 px, all on the ring) scores about 63; the central 8 × 8
  // square (64 px) scores 80 and is the main one. The 3 × 3 passes 12 % of the
  // square (7.68) but would fail 12 % of the bar (9.6); the 2 × 2 fails both.
  const paint = (x, y) => {
    if (y === 0) return 0.7;
    if (inRect(x, y, 36, 16, 43, 23)) return 0.9;
    if (inRect(x, y, 5, 30, 7, 32)) return 0.4;
    if (inRect(x, y, 70, 30, 71, 31)) return 0.4;
    return 0;
  };
  const depth = field(80, 40, paint);
  const result = run(depth, 80, 40);
  assert.equal(result.metadata.tolerance, 0.12);
  assertKeptExactly(result, depth, 80, (x, y) => y === 0 || inRect(x, y, 36, 16, 43, 23) || inRect(x, y, 5, 30, 7, 32));
});

test('background-level pixels enclosed by foreground are preserved', () => {
  const hole = (x, y) => inRect(x, y, 9, 9, 10, 10);
  const cases = [
    { name: 'hole in the disc', width: 20, height: 20, depth: discMap((x, y) => (hole(x, y) ? 0 : undefined)), kept: inDisc },
    {
      // Only the 1-pixel ring seeds the fill: a hole inside the 2-pixel band stays.
      name: 'hole inside the border band',
      width: 200,
      height: 200,
      depth: field(200, 200, (x, y) => (x === 52 && y === 1 ? 0 : inRect(x, y, 50, 0, 54, 4) ? 0.8 : 0)),
      kept: (x, y) => inRect(x, y, 50, 0, 54, 4),
    },
  ];
  for (const { name, width, height, depth, kept } of cases) {
    const result = run(depth, width, height);
    assert.equal(result.metadata.tolerance, 0.015, name);
    assertKeptExactly(result, depth, width, kept);
  }
});

test('the border band is 1, 2 or 3 pixels by the shorter side', () => {
  // Rings at distance 0, 1, 2 from the border hold 0, 0.3, 0.6: a 1-pixel band
  // sees only 0, a 2-pixel band gains spread, a 3-pixel band moves the median.
  const ringMap = (w, h) => field(w, h, (x, y) => [0, 0.3, 0.6, 0.9][Math.min(x, y, w - 1 - x, h - 1 - y, 3)]);
  const cases = [
    [149, 400, 0, 0.015],
    [400, 150, 0, 0.12],
    [249, 300, 0, 0.12],
    [300, 250, Math.fround(0.3), 0.12],
  ];
  for (const [w, h, level, tolerance] of cases) {
    const { estimatedBackgroundValue, tolerance: found } = run(ringMap(w, h), w, h).metadata;
    assert.deepEqual([estimatedBackgroundValue, found], [level, tolerance], `${w} × ${h}`);
  }
});

test('a uniform map is all exterior background', () => {
  const depth = new Float32Array(30 * 20).fill(0.37);
  const result = run(depth, 30, 20);
  assert.ok(result.depth.every((v) => v === 0));
  assert.ok(result.mask.every((v) => v === 1));
  assert.deepEqual(result.metadata, {
    width: 30,
    height: 20,
    totalPixels: 600,
    backgroundPixels: 600,
    preservedPixels: 0,
    backgroundRatio: 1,
    estimatedBackgroundValue: Math.fround(0.37),
    tolerance: 0.015,
    algorithm: ALGORITHM_NAME,
  });
});

test('input that cannot be cleaned comes back uncleaned and never throws', () => {
  const strip = Float32Array.of(0.1, 0.2, 0.3, 0.4, 0.5);
  const cases = [
    // [name, input, expected depth values, metadata width, height, totalPixels]
    ['1 pixel wide', { depth: strip, width: 1, height: 5 }, [...strip], 1, 5, 5],
    ['1 pixel high', { depth: strip, width: 5, height: 1 }, [...strip], 5, 1, 5],
    ['wrong length', { depth: new Float32Array(10).fill(0.5), width: 4, height: 3 }, new Array(12).fill(0), 4, 3, 12],
    ['Float64Array', { depth: new Float64Array(12).fill(0.5), width: 4, height: 3 }, new Array(12).fill(0), 4, 3, 12],
    ['plain array', { depth: new Array(12).fill(0.5), width: 4, height: 3 }, new Array(12).fill(0), 4, 3, 12],
    ['fractional width', { depth: new Float32Array(10).fill(0.5), width: 2.5, height: 4 }, new Array(10).fill(0.5), 0, 4, 10],
    ['NaN width', { depth: new Float32Array(4), width: NaN, height: 2 }, [], 0, 2, 0],
    ['negative width', { depth: new Float32Array(4), width: -2, height: 2 }, [], -2, 2, 0],
    ['string sizes', { depth: new Float32Array(4), width: '2', height: '2' }, new Array(4).fill(0), 0, 0, 4],
    ['size too large to allocate', { depth: new Float32Array(4), width: 1e6, height: 1e6 }, [], 1e6, 1e6, 1e12],
    ['no input at all', undefined, [], 0, 0, 0],
  ];
  for (const [name, input, values, width, height, totalPixels] of cases) {
    const result = cleanupBackgroundDepthV1(input);
    assert.ok(result.depth instanceof Float32Array, name);
    assert.notEqual(result.depth, input?.depth, `${name}: a new field`);
    assert.deepEqual([...result.depth], values.map(Math.fround), name);
    assert.deepEqual(result.mask, new Uint8Array(values.length), name);
    assert.deepEqual(result.metadata, {
      width,
      height,
      totalPixels,
      backgroundPixels: 0,
      preservedPixels: totalPixels,
      backgroundRatio: 0,
      estimatedBackgroundValue: 0,
      tolerance: 0,
      algorithm: ALGORITHM_NAME,
    }, name);
  }
});

// Straightforward per-pixel version of the pass, to check the run-based walks.
function referenceCleanup(depth, w, h) {
  const n = w * h;
  const t = Math.min(3, Math.max(1, Math.round(Math.min(w, h) * 0.01)));
  const band = [];
  for (let i = 0; i < n; i += 1) {
    const x = i % w;
    const y = Math.floor(i / w);
    if (x < t || y < t || x >= w - t || y >= h - t) band.push(depth[i]);
  }
  band.sort((a, b) => a - b);
  const q = (r) => {
    const p = r * (band.length - 1);
    const lo = Math.floor(p);
    return p === lo ? band[lo] : band[lo] + (band[lo + 1] - band[lo]) * (p - lo);
  };
  const level = q(0.5);
  const tol = Math.min(0.12, Math.max(0.015, Math.max(0, q(0.9) - q(0.1)) * 1.35));
  const isCandidate = (i) => Math.abs(depth[i] - level) <= tol;
  const exterior = new Uint8Array(n);
  const stack = [];
  for (let i = 0; i < n; i += 1) {
    const x = i % w;
    const y = Math.floor(i / w);
    if ((x === 0 || y === 0 || x === w - 1 || y === h - 1) && isCandidate(i)) { exterior[i] = 1; stack.push(i); }
  }
  while (stack.length) {
    const p = stack.pop();
    const x = p % w;
    const y = Math.floor(p / w);
    for (const [nx, ny] of [[x - 1, y], [x + 1, y], [x, y - 1], [x, y + 1]]) {
      const qi = ny * w + nx;
      if (nx >= 0 && ny >= 0 && nx < w && ny < h && !exterior[qi] && isCandidate(qi)) { exterior[qi] = 1; stack.push(qi); }
    }
  }
  const label = new Int32Array(n);
  const comps = [];
  for (let i = 0; i < n; i += 1) {
    if (exterior[i] || label[i]) continue;
    const c = { id: comps.length + 1, area: 0, sx: 0, sy: 0, ring: 0 };
    comps.push(c);
    label[i] = c.id;
    stack.push(i);
    while (stack.length) {
      const p = stack.pop();
      const x = p % w;
      const y = Math.floor(p / w);
      c.area += 1; c.sx += x; c.sy += y;
      if (x === 0 || y === 0 || x === w - 1 || y === h - 1) c.ring += 1;
      for (let dy = -1; dy <= 1; dy += 1) {
        for (let dx = -1; dx <= 1; dx += 1) {
          const nx = x + dx;
          const ny = y + dy;
          const qi = ny * w + nx;
          if (nx >= 0 && ny >= 0 && nx < w && ny < h && !exterior[qi] && !label[qi]) { label[qi] = c.id; stack.push(qi); }
        }
      }
    }
  }
  const cx = (w - 1) / 2;
  const cy = (h - 1) / 2;
  const maxD = Math.max(1, Math.hypot(cx, cy));
  for (const c of comps) {
    const centrality = 1 - Math.min(1, Math.max(0, Math.hypot(c.sx / c.area - cx, c.sy / c.area - cy) / maxD));
    c.score = c.area + centrality * c.area * 0.25 - (c.ring / c.area) * c.area * 0.35;
  }
  const ranked = [...comps].sort((a, b) => b.score - a.score || b.area - a.area);
  const keep = new Set(ranked.filter((c, k) => k === 0 || c.area >= 0.12 * ranked[0].area).map((c) => c.id));
  const mask = new Uint8Array(n);
  for (let i = 0; i < n; i += 1) mask[i] = keep.has(label[i]) ? 0 : 1;
  return { mask, level, tol };
}

test('random maps match a per-pixel reference of the pass', () => {
  let s = 12345;
  const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
  const levels = [0, 0.01, 0.3, 0.6, 1];
  for (let trial = 0; trial < 300; trial += 1) {
    const w = 2 + Math.floor(rnd() * 90);
    const h = 2 + Math.floor(rnd() * 50);
    const f1 = rnd() * 0.5;
    const f2 = rnd() * 0.5;
    const noise = rnd() * 0.1;
    // Wavy blobs (long runs, holes, border contact) plus sparse specks.
    const depth = field(w, h, (x, y) => {
      if (rnd() < noise) return levels[Math.floor(rnd() * levels.length)];
      return Math.sin(x * f1 + y * 0.2) * Math.cos(y * f2 - x * 0.1) > 0.3 ? 0.6 : 0;
    });
    const result = run(depth, w, h);
    const ref = referenceCleanup(depth, w, h);
    const label = `trial ${trial}: ${w} × ${h}`;
    assert.equal(result.metadata.estimatedBackgroundValue, ref.level, label);
    assert.equal(result.metadata.tolerance, ref.tol, label);
    assert.deepEqual(result.mask, ref.mask, label);
    assertKeptExactly(result, depth, w, (x, y) => ref.mask[y * w + x] === 0);
  }
});

/** Runs the pass's generator with a step of `stepPixels`; its result and the progress it yielded. */
function runInSteps(input, stepPixels) {
  const steps = cleanupBackgroundDepthSteps(input, { stepPixels });
  const progress = [];
  for (;;) {
    const { done, value } = steps.next();
    if (done) return { result: value, progress };
    progress.push(value);
  }
}

test('paused after any number of pixels, the pass gives what it gives at once, with progress rising from 0 to 1', () => {
  // Specks and blobs enough that the walks pause inside components, between them and at their first pixels.
  let s = 777;
  const rnd = () => ((s = (Math.imul(s, 1103515245) + 12345) >>> 0) / 4294967296);
  for (const [w, h, step] of [[61, 43, 1], [61, 43, 2], [97, 31, 5], [120, 90, 64], [700, 520, 1 << 12]]) {
    const depth = field(w, h, (x, y) => {
      if (rnd() < 0.03) return rnd() < 0.5 ? 0.9 : 0;
      return Math.sin(x * 0.31 + y * 0.02) * Math.cos(y * 0.27 - x * 0.03) > 0.2 ? 0.6 : 0.02;
    });
    const label = `${w} × ${h}, step ${step}`;
    const { result, progress } = runInSteps({ depth, width: w, height: h }, step);
    assert.ok(progress.length > 8, `${label}: ${progress.length} pauses`);
    assert.ok(progress.every((p, i) => p >= 0 && p <= 1 && (i === 0 || p >= progress[i - 1])), `${label}: progress only rises`);
    const whole = run(depth, w, h);
    assert.deepEqual([result.depth, result.mask, result.metadata], [whole.depth, whole.mask, whole.metadata], label);
    assert.deepEqual(result.mask, referenceCleanup(depth, w, h).mask, label);
  }
});

test('a 2048 × 2048 serpentine is filled and labelled without recursion', () => {
  // Vertical corridors one pixel wide, joined alternately at the bottom and the
  // top: millions of pixels (and of row runs) in one chain, far beyond any
  // call stack. 'snake' is a foreground snake on background; 'corridor' is a
  // background snake, entered from the frame at one point, inside foreground.
  const S = 2048;
  const inSnake = (x, y) => {
    if (y < 4 || y > S - 5 || x < 4 || x > S - 6) return false;
    if (x % 2 === 0) return true;
    const k = (x - 5) / 2;
    return y === (k % 2 === 0 ? S - 5 : 4);
  };
  const maps = {
    snake: field(S, S, (x, y) => (inSnake(x, y) ? 0.8 : 0)),
    corridor: field(S, S, (x, y) => {
      if (x < 3 || y < 3 || x >= S - 3 || y >= S - 3) return 0;
      return inSnake(x, y) || (x === 4 && y === 3) ? 0 : 0.8;
    }),
  };
  for (const [name, depth] of Object.entries(maps)) {
    const result = cleanupBackgroundDepthV1({ depth, width: S, height: S });
    const foreground = depth.reduce((count, v) => count + (v > 0 ? 1 : 0), 0);
    assert.equal(result.metadata.preservedPixels, foreground, name);
    for (let i = 0; i < depth.length; i += 1) {
      if (result.mask[i] !== (depth[i] > 0 ? 0 : 1)) assert.fail(`${name}: pixel ${i % S}, ${Math.floor(i / S)}`);
    }
    assert.deepEqual(result.depth, depth, name);
  }
});

test('fields handed in for the result and the marks are written over entirely and give what new fields give', () => {
  const cases = [
    ['disc with a removed square and pixel', discMap((x, y) => (inRect(x, y, 15, 14, 17, 16) ? 0.4 : x === 1 && y === 1 ? 0.6 : undefined)), 20, 20],
    ['uniform map, all removed', new Float32Array(64).fill(0.4), 8, 8],
    ['noise on a ramp', field(37, 23, (x, y) => ((x * 7 + y * 13) % 11) / 10 + (x > 30 ? 0.5 : 0)), 37, 23],
  ];
  for (const [name, depth, width, height] of cases) {
    const expected = run(depth, width, height);
    // Stale values everywhere, as the map that a load replaces leaves them.
    const into = new Float32Array(depth.length).fill(NaN).map((v, i) => (i % 3 ? v : 0.7));
    const mask = new Uint8Array(depth.length).map((_, i) => i % 5);
    const result = cleanupBackgroundDepthV1({ depth, width, height, into, mask });
    assert.equal(result.depth, into, `${name}: written into the field handed in`);
    assert.equal(result.mask, mask, `${name}: marked in the mask handed in`);
    assert.deepEqual([result.depth, result.mask, result.metadata], [expected.depth, expected.mask, expected.metadata], name);
  }
  // A field or mask of another length, or the input's own storage, is not used.
  const depth = discMap();
  for (const into of [new Float32Array(10), depth, new Float32Array(depth.buffer)]) {
    const mask = new Uint8Array(depth.length + 1);
    const result = cleanupBackgroundDepthV1({ depth, width: 20, height: 20, into, mask });
    assert.notEqual(result.depth.buffer, into.buffer);
    assert.notEqual(result.mask, mask);
    assert.deepEqual([result.depth, result.mask], [run(depth, 20, 20).depth, run(depth, 20, 20).mask]);
  }
});

test('asked to, a pass that changes no value gives its input back; one that changes any gives a new field', () => {
  const cases = [
    // [name, map, whether the pass changes a value]
    ['disc on 0', discMap(), false],
    ['disc on 0 with a lone pixel removed', discMap((x, y) => (x === 1 && y === 1 ? 0.6 : undefined)), true],
    ['disc on ground of 0.01', discMap((x, y) => (inDisc(x, y) ? undefined : 0.01)), true],
    ['disc on -0', discMap((x, y) => (inDisc(x, y) ? undefined : -0)), true],
  ];
  for (const [name, depth, changes] of cases) {
    const expected = run(depth, 20, 20);
    const before = depth.slice();
    const result = cleanupBackgroundDepthV1({ depth, width: 20, height: 20, shareUnchanged: true });
    assert.equal(result.depth === depth, !changes, name);
    assert.deepEqual([result.depth, result.mask, result.metadata], [expected.depth, expected.mask, expected.metadata], name);
    assert.deepEqual(depth, before, `${name}: the input is not written`);
  }
});
