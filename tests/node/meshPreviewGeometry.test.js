import test from 'node:test';
import assert from 'node:assert/strict';
import * as THREE from '../../web/vendor/three.module.js';
import {
  buildSlabArrays, chooseSegments, createSlabGeometry, debandDepthForMesh, enhanceMicroDetail, formatPreviewKey,
  resolveMaterialPreset, sampleDepth, slabNormalSteps, smoothDepthForMesh, updateSlabArrays, MATERIAL_PRESETS,
} from '../../web/core/meshPreviewGeometry.js';

const close = (actual, expected, tol = 1e-6) => Math.abs(actual - expected) <= tol;

function field(width, height, fill = 0) {
  return new Float32Array(width * height).fill(fill);
}

test('grid sizes, fast then refined, keep the 48-cell short side and the 32-cell floor', () => {
  const cases = [
    [1024, 1024, [320, 320], [720, 720]],
    [2048, 1024, [320, 160], [720, 360]],
    [1024, 2048, [160, 320], [360, 720]],
    [640, 480, [205, 154], [461, 346]],
    [500, 500, [160, 160], [360, 360]],
    [100, 100, [99, 99], [99, 99]],
    [20, 10, [32, 32], [32, 32]],
    [3000, 100, [320, 48], [720, 48]],
  ];
  for (const [w, h, fast, refined] of cases) {
    const f = chooseSegments(w, h, 'fast');
    const r = chooseSegments(w, h, 'refined');
    assert.deepEqual([f.segX, f.segY, r.segX, r.segY], [...fast, ...refined], `${w}×${h}`);
  }
});

test('binomial smoothing repeats edge values, clamps, and never writes its input', () => {
  const impulse = field(5, 5);
  impulse[12] = 1;
  const once = smoothDepthForMesh(impulse, 5, 5, 1);
  assert.deepEqual([once[12], once[11], once[6], once[0]], [4 / 16, 2 / 16, 1 / 16, 0]);
  assert.equal(impulse[12], 1);

  // The corner's clamped neighbours all read the corner itself: weights 1 + 2 + 2 + 4.
  const corner = field(3, 3);
  corner[0] = 1;
  assert.equal(smoothDepthForMesh(corner, 3, 3, 1)[0], 9 / 16);

  const hot = field(3, 3, 2);
  assert.ok(smoothDepthForMesh(hot, 3, 3, 1).every((v) => v === 1), 'results clamped to 1');

  // Passes alternate buffers: two passes equal smoothing the once-smoothed field.
  const twice = smoothDepthForMesh(impulse, 5, 5, 2);
  assert.deepEqual(Array.from(twice), Array.from(smoothDepthForMesh(once, 5, 5, 1)));
  assert.equal(twice[12], 36 / 256);
});

test('detail boost lifts small peaks, damps it near steep ranges and leaves flat detail alone', () => {
  const cases = [
    // centre value, expected centre after the boost
    { centre: 0.1, expected: 0.1 + (0.1 - 0.1 / 9) * 0.18 * (1 - 0.1 / 0.22) },
    { centre: 0.5, expected: 0.5 + (0.5 - 0.5 / 9) * 0.18 * 0.25 }, // damping floor
    { centre: 0.002, expected: 0.002 }, // |detail| below 0.0025
  ];
  for (const { centre, expected } of cases) {
    const f = field(5, 5);
    f[12] = centre;
    const out = enhanceMicroDetail(f, 5, 5, 0.18);
    assert.ok(close(out[12], expected), `centre ${centre}: ${out[12]} vs ${expected}`);
    assert.ok(out[11] >= 0 && out[0] === 0, 'negative results clamped, far pixels unchanged');
    assert.equal(f[12], Math.fround(centre));
  }
});

test('debanding pulls flat areas hard toward the local mean and barely touches steep ones', () => {
  const cases = [
    // spike height, pixel index, expected value: strength 0.38 at the flat centre,
    // 0.18 and 0.04 beside spikes whose gradient is 0.025 and 0.05
    { spike: 0.1, index: 12, expected: 0.1 + (0.1 / 9 - 0.1) * 0.38 },
    { spike: 0.05, index: 11, expected: (0.05 / 9) * 0.18 },
    { spike: 0.1, index: 11, expected: (0.1 / 9) * 0.04 },
  ];
  for (const { spike, index, expected } of cases) {
    const f = field(5, 5);
    f[12] = spike;
    assert.ok(close(debandDepthForMesh(f, 5, 5)[index], expected), `spike ${spike} at ${index}`);
  }
  const ramp = new Float32Array(25).map((_, i) => (i % 5) * 0.005);
  const out = debandDepthForMesh(ramp, 5, 5);
  assert.ok(close(out[12], ramp[12]), 'a linear ramp keeps its interior');
});

test('bilinear sampling, and a one-pixel side samples the first value', () => {
  const f = Float32Array.from([0, 1, 2, 3]);
  assert.equal(sampleDepth(f, 2, 2, 0.5, 0.5), 1.5);
  assert.equal(sampleDepth(f, 2, 2, 1, 0), 1);
  assert.equal(sampleDepth(f, 2, 2, -3, 9), 2);
  assert.equal(sampleDepth(Float32Array.from([0.4, 0.9]), 1, 2, 0.7, 0.7), Math.fround(0.4));
  assert.equal(sampleDepth(new Float32Array(0), 0, 0, 0.5, 0.5), 0);
});

function edgeUse(indices) {
  const directed = new Map();
  for (let t = 0; t < indices.length; t += 3) {
    for (let e = 0; e < 3; e += 1) {
      const key = `${indices[t + e]}>${indices[t + ((e + 1) % 3)]}`;
      directed.set(key, (directed.get(key) ?? 0) + 1);
    }
  }
  return directed;
}

test('the slab is closed: every edge joins two triangles with opposite windings, rect and circle', () => {
  for (const shape of ['rect', 'circle']) {
    const { indices, positions } = buildSlabArrays(field(64, 32, 0.5), 64, 32, { quality: 'fast', heightScale: 4, shape });
    const directed = edgeUse(indices);
    for (const [key, count] of directed) {
      const [a, b] = key.split('>');
      assert.equal(count, 1, `${shape}: edge ${key} used twice the same way`);
      assert.equal(directed.get(`${b}>${a}`), 1, `${shape}: edge ${key} is open`);
    }
    const used = new Set(indices);
    const zs = [...used].map((k) => positions[k * 3 + 2]);
    assert.ok(zs.includes(0) && zs.some((z) => close(z, 2)), `${shape}: top at depth × scale, bottom at 0`);
  }
});

test('a circle on a 2:1 map spans the plane\'s shorter side and drops cells that cross it', () => {
  const { indices, positions, segX, segY } = buildSlabArrays(field(64, 32, 0.5), 64, 32, { shape: 'circle' });
  let maxX = 0;
  let maxY = 0;
  for (const k of new Set(indices)) {
    maxX = Math.max(maxX, Math.abs(positions[k * 3]));
    maxY = Math.max(maxY, Math.abs(positions[k * 3 + 1]));
  }
  const cellX = 120 / segX;
  const cellY = 60 / segY;
  assert.ok(maxX <= 30 + 1e-4 && maxX > 30 - 2 * cellX, `x reach ${maxX}`);
  assert.ok(maxY <= 30 + 1e-4 && maxY > 30 - 2 * cellY, `y reach ${maxY}`);
});

test('the top follows the once-smoothed field in fast builds, the fully conditioned one in refined', () => {
  const w = 40;
  const h = 30;
  const f = new Float32Array(w * h).map((_, i) => ((i * 7919) % 101) / 100);
  for (const quality of ['fast', 'refined']) {
    const { positions, uvs, segX, segY } = buildSlabArrays(f, w, h, { quality, heightScale: 7.2 });
    const smoothed = smoothDepthForMesh(f, w, h, quality === 'fast' ? 1 : 4);
    const conditioned = quality === 'fast' ? smoothed : debandDepthForMesh(enhanceMicroDetail(smoothed, w, h), w, h);
    for (const k of [0, segX, 5 * (segX + 1) + 7, (segX + 1) * (segY + 1) - 1]) {
      const expected = sampleDepth(conditioned, w, h, uvs[k * 2], uvs[k * 2 + 1]) * 7.2;
      assert.ok(close(positions[k * 3 + 2], expected, 1e-5), `${quality} vertex ${k}`);
    }
    // Grid row 0 lies at the map's bottom row: v = 0 gives texture row fraction 1.
    assert.deepEqual([uvs[0], uvs[1], positions[1]], [0, 1, -45]);
  }
});

test('a field one pixel high gives a flat top at its first (smoothed) value', () => {
  const f = Float32Array.from([0.3, 0.3, 0.9, 0.9, 0.9]);
  const { positions, segX, segY } = buildSlabArrays(f, 5, 1, { heightScale: 10 });
  const tops = (segX + 1) * (segY + 1);
  for (let k = 0; k < tops; k += 1) assert.ok(close(positions[k * 3 + 2], 3), `vertex ${k}`);
});

test('out-of-range marking reads the raw composite at 0.985 and colours nothing else', () => {
  // 33 × 33 pixels give a 32-cell grid with one vertex per pixel.
  const f = field(33, 33, 0.2);
  const at = (x, y) => y * 33 + x;
  f[at(10, 10)] = 0.985;
  f[at(20, 20)] = 0.9849;
  f[at(5, 25)] = 1; // a lone peak: the smoothed surface is far lower, the vertex is still marked
  const base = MATERIAL_PRESETS.steel.color;
  const { colors, positions } = buildSlabArrays(f, 33, 33, { heightScale: 1, clipping: { threshold: 0.985, baseColor: base, markColor: 0xff2020 } });
  const perLayer = 33 * 33;
  const vertexOf = (x, y) => (32 - y) * 33 + x; // grid row 0 is the map's bottom row
  const red = (k) => colors[k * 3] === 1 && close(colors[k * 3 + 1], 0x20 / 255) && close(colors[k * 3 + 2], 0x20 / 255);
  const marked = [];
  for (let k = 0; k < perLayer * 2; k += 1) if (red(k)) marked.push(k);
  assert.deepEqual(marked.sort((a, b) => a - b), [vertexOf(10, 10), vertexOf(5, 25)].sort((a, b) => a - b));
  assert.ok(positions[vertexOf(5, 25) * 3 + 2] < 0.5);
  const k = vertexOf(20, 20);
  assert.deepEqual(Array.from(colors.subarray(k * 3, k * 3 + 3)), [0x98 / 255, 0xa1 / 255, 0xab / 255].map(Math.fround));
  assert.equal(buildSlabArrays(f, 33, 33, {}).colors, null);
});

test('the revision key and the preset table', () => {
  const base = { revision: '12:rect:brass', width: 1024, height: 768, heightScale: 7.2, materialPreset: 'brass' };
  assert.equal(formatPreviewKey({ ...base, clippingOverlayEnabled: true }), '12:rect:brass:1024x768:7.2:clip:0.985:brass');
  assert.equal(formatPreviewKey({ ...base, clippingOverlayEnabled: false }), '12:rect:brass:1024x768:7.2:clip:off');
  assert.equal(formatPreviewKey({ ...base, heightScale: 4 * 1.8, clippingOverlayEnabled: true, materialPreset: 'gold' }),
    '12:rect:brass:1024x768:7.2:clip:0.985:gold');
  assert.equal(resolveMaterialPreset('gold'), MATERIAL_PRESETS.brass);
  assert.equal(resolveMaterialPreset('toString'), MATERIAL_PRESETS.brass);
  assert.equal(resolveMaterialPreset('titanium').color, 0x7a8290);
});

const sameFloats = (a, b) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

test('the slab carries the normals the library itself would compute, bit for bit', () => {
  const f = new Float32Array(70 * 45).map((_, i) => ((i * 7919) % 113) / 112);
  for (const [shape, quality] of [['rect', 'fast'], ['circle', 'fast'], ['rect', 'refined']]) {
    const arrays = buildSlabArrays(f, 70, 45, { quality, heightScale: 7.2, shape });
    const geometry = createSlabGeometry(THREE, arrays);
    const own = Float32Array.from(geometry.getAttribute('normal').array);
    geometry.computeVertexNormals();
    assert.ok(sameFloats(own, geometry.getAttribute('normal').array), `${shape} ${quality}`);
  }
});

test('a kept fast slab updated after a change equals a fresh build of the changed field', () => {
  // Tight changes (one pixel, a thin line, a corner, the far edge) on grids coarser and finer than the map.
  const sizes = [[70, 45], [400, 210]];
  const changes = [
    { x0: 30, y0: 20, x1: 30, y1: 20 },
    { x0: 0, y0: 0, x1: 0, y1: 0 },
    { x0: 5, y0: 0, x1: 60, y1: 1 },
    { x0: 69, y0: 44, x1: 69, y1: 44 },
  ];
  for (const [w, h] of sizes) {
    for (const shape of ['rect', 'circle']) {
      const options = { quality: 'fast', heightScale: 5, shape, clipping: { threshold: 0.985, baseColor: 0x98a1ab, markColor: 0xff2020 } };
      const f = new Float32Array(w * h).map((_, i) => ((i * 104729) % 89) / 100);
      const kept = buildSlabArrays(f, w, h, options);
      for (const rect of changes) {
        for (let y = rect.y0; y <= rect.y1; y += 1) for (let x = rect.x0; x <= rect.x1; x += 1) f[y * w + x] = f[y * w + x] > 0.5 ? 0.1 : 0.99;
        updateSlabArrays(kept, f, rect);
        const fresh = buildSlabArrays(f, w, h, options);
        const label = `${w}×${h} ${shape} ${JSON.stringify(rect)}`;
        assert.ok(sameFloats(kept.positions, fresh.positions), `${label}: positions`);
        assert.ok(sameFloats(kept.normals, fresh.normals), `${label}: normals`);
        assert.ok(sameFloats(kept.colors, fresh.colors), `${label}: colours`);
      }
    }
  }
});

test('a fast slab built in steps, afresh, over a kept one or from the pixels it reads, equals the whole-field build', async () => {
  const { buildSlabArraysFrom, fastSlabSteps, gatherFastSlabPixelsSteps, slabLayout } = await import('../../web/core/meshPreviewGeometry.js');
  const { drainSteps } = await import('../../web/core/slicedRun.js');
  const wave = (w, h, k) => new Float32Array(w * h).map((_, i) => 0.5 + 0.45 * Math.sin(i / 13 + k) * Math.cos(i / (w * 7)));
  const marking = { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 };
  // Kept from one field and setting, then built for another: a new field, a new height scale, the
  // marking switched on, a circle kept for a circle, and kept slabs whose triangles cannot serve.
  const cases = [
    ['new field', [70, 45, {}], [70, 45, {}]],
    ['new height scale', [70, 45, { heightScale: 5 }], [70, 45, { heightScale: 9.5 }]],
    ['marking on', [400, 210, {}], [400, 210, { clipping: marking }]],
    ['circle over circle', [400, 210, { shape: 'circle' }], [400, 210, { shape: 'circle', heightScale: 3 }]],
    ['rect over circle', [70, 45, { shape: 'circle' }], [70, 45, {}]],
    ['new size', [70, 45, {}], [90, 45, {}]],
    ['one row', [5, 1, {}], [5, 1, { heightScale: 2 }]],
    ['one column', [1, 6, {}], [1, 6, {}]],
    // Grid samples a pixel or more apart, whose taps make runs with gaps between them.
    ['larger than the grid', [70, 45, {}], [3000, 1400, { clipping: marking }]],
  ];
  for (const [label, [kw, kh, kOptions], [w, h, extra]] of cases) {
    const options = { quality: 'fast', heightScale: 7.2, shape: 'rect', ...extra };
    const kept = buildSlabArrays(wave(kw, kh, 0), kw, kh, { quality: 'fast', heightScale: 7.2, ...kOptions });
    const f = wave(w, h, 1);
    const whole = buildSlabArraysFrom(slabLayout(w, h, options), f, null);
    const gathered = drainSteps(gatherFastSlabPixelsSteps(f, w, h, options));
    const builds = [
      ['afresh', drainSteps(fastSlabSteps(f, w, h, options))],
      ['over the kept one', drainSteps(fastSlabSteps(f, w, h, options, kept))],
      ['from its pixels', drainSteps(fastSlabSteps(gathered, w, h, options))],
    ];
    if (w * h > 1e6) assert.ok(gathered.values.length < (w * h) / 4, `${label}: only the pixels read are gathered`);
    for (const [how, arrays] of builds) {
      for (const key of ['positions', 'normals', 'colors', 'indices', 'uvs', 'cellStart']) {
        assert.ok(arrays[key] === whole[key] || sameFloats(arrays[key], whole[key]), `${label}, ${how}: ${key}`);
      }
    }
    const over = drainSteps(fastSlabSteps(f, w, h, options, kept));
    const shared = kw === w && kh === h && (kOptions.shape ?? 'rect') === options.shape;
    assert.equal(over.indices === kept.indices, shared, `${label}: triangles shared`);
    assert.ok(over.positions !== kept.positions && over.normals !== kept.normals, `${label}: the kept heights stay as they were`);
  }
});

test('the refined slab built row by row in steps equals the whole-field build', async () => {
  const { refinedSlabSteps } = await import('../../web/core/meshRefine.js');
  const { drainSteps } = await import('../../web/core/slicedRun.js');
  // Tall and thin, a single column, a grid finer than the map, and a circle on a wide map.
  for (const [w, h, shape] of [[70, 45, 'rect'], [3, 2, 'rect'], [2, 300, 'rect'], [1, 40, 'rect'], [33, 33, 'rect'], [400, 210, 'circle']]) {
    const f = new Float32Array(w * h).map((_, i) => ((i * 7919) % 113) / 112);
    const options = { heightScale: 7.2, shape, clipping: { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 } };
    const steps = refinedSlabSteps(f, w, h, options);
    const stepped = drainSteps(steps);
    const whole = buildSlabArrays(f, w, h, { ...options, quality: 'refined' });
    for (const key of ['positions', 'normals', 'colors', 'indices', 'uvs']) {
      assert.ok(sameFloats(stepped[key], whole[key]), `${w}×${h} ${shape}: ${key}`);
    }
  }
});

test('a refined build in many short steps still closes the slab, colours every bottom vertex and has the library\'s normals', async () => {
  const { refinedSlabSteps } = await import('../../web/core/meshRefine.js');
  const { drainSteps } = await import('../../web/core/slicedRun.js');
  // Big enough that every pass of the build is cut into many steps, with a step boundary inside each.
  const w = 200;
  const h = 190;
  const f = new Float32Array(w * h).map((_, i) => Math.min(1, 0.5 + 0.6 * Math.sin((i % w) / 23) * Math.cos(i / w / 19)));
  const clipping = { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 };
  for (const shape of ['rect', 'circle']) {
    const arrays = drainSteps(refinedSlabSteps(f, w, h, { heightScale: 7.2, shape, clipping }));
    const perLayer = (arrays.segX + 1) * (arrays.segY + 1);
    const directed = edgeUse(arrays.indices);
    for (const [key, uses] of directed) {
      const [a, b] = key.split('>');
      if (uses !== 1 || directed.get(`${b}>${a}`) !== 1) assert.fail(`${shape}: edge ${key} is used ${uses} times, its reverse ${directed.get(`${b}>${a}`)}`);
    }
    const base = [0xd2 / 255, 0xad / 255, 0x66 / 255].map(Math.fround);
    for (let k = perLayer; k < 2 * perLayer; k += 1) {
      if (arrays.colors[k * 3] !== base[0] || arrays.colors[k * 3 + 1] !== base[1] || arrays.colors[k * 3 + 2] !== base[2]) {
        assert.fail(`${shape}: bottom vertex ${k} is not in the base colour`);
      }
    }
    const marked = Array.from({ length: perLayer }, (_, k) => arrays.colors[k * 3] === 1);
    assert.ok(marked.includes(true) && marked.includes(false), `${shape}: the top is partly marked`);
    const geometry = createSlabGeometry(THREE, arrays);
    geometry.computeVertexNormals();
    assert.ok(sameFloats(arrays.normals, geometry.getAttribute('normal').array), `${shape}: normals`);
    // A kept array handed in is cleared first, whatever it held.
    assert.ok(sameFloats(drainSteps(slabNormalSteps(arrays.positions, arrays.indices, new Float32Array(arrays.normals.length).fill(3))), arrays.normals));
  }
});

test('picking tests only the cells under the ray and finds what a test of every triangle finds', async () => {
  const { installSlabPicking, slabTopHeights } = await import('../../web/core/slabPicking.js');
  const rand = (() => { let a = 7; return () => ((a = (a * 16807) % 2147483647) / 2147483647); })();
  for (const [w, h, shape, quality] of [[300, 200, 'rect', 'fast'], [200, 300, 'circle', 'refined'], [40, 40, 'rect', 'refined']]) {
    const f = new Float32Array(w * h).map((_, i) => 0.5 + 0.4 * Math.sin((i % w) / 9) * Math.cos(i / w / 7));
    const arrays = buildSlabArrays(f, w, h, { quality, heightScale: 7.2, shape });
    const geometry = createSlabGeometry(THREE, arrays);
    const material = new THREE.MeshStandardMaterial({ side: THREE.DoubleSide });
    const plain = new THREE.Mesh(geometry, material);
    const picking = new THREE.Mesh(geometry, material);
    installSlabPicking(THREE, picking);
    // The same slab once its arrays have gone to the graphics card: only the top heights are kept.
    const given = createSlabGeometry(THREE, arrays);
    given.userData.slab.heights = slabTopHeights(arrays.positions, arrays.segX, arrays.segY);
    for (const attribute of [given.index, ...Object.values(given.attributes)]) attribute.array = new attribute.array.constructor(0);
    geometry.computeBoundingBox();
    geometry.computeBoundingSphere();
    given.boundingBox = geometry.boundingBox.clone();
    given.boundingSphere = geometry.boundingSphere.clone();
    const fromHeights = new THREE.Mesh(given, material);
    installSlabPicking(THREE, fromHeights);
    const caster = new THREE.Raycaster();
    let hits = 0;
    for (let n = 0; n < 150; n += 1) {
      // Rays from all around, steep and grazing, through the slab, its walls and past it.
      const from = new THREE.Vector3((rand() - 0.5) * 300, (rand() - 0.5) * 300, rand() < 0.2 ? rand() * 6 : rand() * 150);
      const to = new THREE.Vector3((rand() - 0.5) * 130, (rand() - 0.5) * 130 * (h / w), rand() * 7);
      caster.set(from, to.clone().sub(from).normalize());
      const expected = caster.intersectObject(plain, false);
      const summary = (list) => list.map((hit) => [
        hit.distance, hit.faceIndex, hit.point.toArray(), hit.uv.toArray(), hit.normal.toArray(),
        [hit.face.a, hit.face.b, hit.face.c], hit.face.normal.toArray(), hit.object === plain,
      ]);
      for (const mesh of [picking, fromHeights]) {
        const actual = caster.intersectObject(mesh, false).map((hit) => ({ ...hit, object: hit.object === mesh ? plain : hit.object }));
        assert.deepEqual(summary(actual), summary(expected), `${w}×${h} ${shape} ${quality} ray ${n}${mesh === fromHeights ? ', from the heights' : ''}`);
      }
      hits += expected.length > 0 ? 1 : 0;
    }
    assert.ok(hits > 50, `${w}×${h} ${shape}: ${hits} rays hit`);
  }
});
