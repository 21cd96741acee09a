import test from 'node:test';
import assert from 'node:assert/strict';
import { containRect, createWorkspaceScaleControls, normalizeMarginPercent } from '../../web/workspace/workspaceScaleControls.js';
import { createWorkspaceState } from '../../web/workspace/workspaceState.js';
import { fillDisplayPixels } from '../../web/core/depthMap.js';

const control = (value = '') => ({ value: String(value) });

/** A driver context of fakes that records what the scale controls ask of it. */
function fakeWorkspace({ map = null, strokes = 0 } = {}) {
  const calls = [];
  const state = createWorkspaceState();
  if (map) {
    // The controls only test that a map is there; its size comes from the width and height.
    state.cleanedOriginalBaseDepth = new Float32Array(1);
    state.originalBaseWidth = map.width;
    state.originalBaseHeight = map.height;
    state.baseDepth = new Float32Array(1);
    state.width = map.width;
    state.height = map.height;
  }
  if (strokes) state.operations.push({ id: 1, type: 'sculpt', enabled: true, strokes: Array.from({ length: strokes }, () => ({ x: 1, y: 1 })) });
  const record = (name) => (...args) => calls.push([name, ...args]);
  const ctx = {
    state,
    elements: { blackSpacePercent: control(0), blackSpaceNumber: control(0), zHeightMm: control(4), baseHeightMm: control(0), baseSurfaceRange: control(1) },
    updateControlReadouts: record('updateControlReadouts'),
    getBaseSettings: () => ({ baseMarginPercent: state.baseMarginPercent, baseHeight: state.baseHeight, baseSurfaceRange: state.baseSurfaceRange }),
    // The composition's rebuild: held until `hold` resolves, then installed with its settings unless refused.
    hold: null,
    async rebuildBaseDepthAsync(settings, { accept = () => true } = {}) {
      calls.push(['rebuildBaseDepth', settings.baseMarginPercent]);
      if (ctx.hold) await ctx.hold;
      if (!accept()) return false;
      Object.assign(state, settings);
      state.baseDepth = new Float32Array(1);
      return true;
    },
    markDepthDirty: record('markDepthDirty'),
    queueRender: record('queueRender'),
    setStatus: record('setStatus'),
    syncTextHeightLimit: record('syncTextHeightLimit'),
  };
  return { ctx, state, calls, controls: createWorkspaceScaleControls(ctx) };
}

const names = (calls) => calls.map(([name]) => name);

test('margin values: no number reads 0, fractions round halves up, the range is 0..50', () => {
  const cases = [[7, 7], ['12', 12], [12.5, 13], ['12.49', 12], [75, 50], ['75', 50], [-3, 0], ['abc', 0], ['', 0], [null, 0], [undefined, 0], [Infinity, 50], [NaN, 0]];
  for (const [input, expected] of cases) assert.equal(normalizeMarginPercent(input), expected, String(input));
  const { ctx, controls } = fakeWorkspace();
  controls.syncBlackSpaceInputs('75');
  assert.deepEqual([ctx.elements.blackSpacePercent.value, ctx.elements.blackSpaceNumber.value], ['50', '50']);
});

test('setting the margin: stored without a map, refused while strokes exist or when the field would be too large', async () => {
  const cases = [
    // [label, workspace, percent, margin after, status, rebuilt]
    ['no map: only the setting changes', {}, 20, 20, null, false],
    ['with a map: rebuilt and rendered', { map: { width: 80, height: 60 } }, 10, 10, 'Black space updated.', true],
    ['strokes exist', { map: { width: 80, height: 60 }, strokes: 3 }, 10, 0, 'Clear Sculpt operation before changing black space.', false],
    ['padded side over 16384', { map: { width: 12000, height: 4 } }, 25, 0, /^Black space not changed: .*16384/, false],
    ['padded field over 8192 × 8192 pixels', { map: { width: 7000, height: 7000 } }, 10, 0, /^Black space not changed: .*67108864/, false],
  ];
  for (const [label, setup, percent, after, status, rebuilt] of cases) {
    const { ctx, state, calls, controls } = fakeWorkspace(setup);
    const base = state.baseDepth;
    await controls.applyBlackSpacePercent(percent);
    assert.equal(state.baseMarginPercent, after, label);
    assert.deepEqual([ctx.elements.blackSpacePercent.value, ctx.elements.blackSpaceNumber.value], [String(after), String(after)], `${label}: inputs`);
    const statusCall = calls.find(([name]) => name === 'setStatus' || name === 'queueRender');
    if (status === null) assert.equal(statusCall, undefined, label);
    else if (status instanceof RegExp) assert.match(statusCall[1], status, label);
    else assert.equal(statusCall[1], status, label);
    assert.equal(names(calls).includes('rebuildBaseDepth'), rebuilt, `${label}: rebuilt`);
    assert.equal(names(calls).includes('markDepthDirty'), rebuilt, `${label}: marked dirty`);
    if (!rebuilt) assert.equal(state.baseDepth, base, `${label}: base kept`);
  }
});

test('a base rebuild that throws leaves the margin and the inputs as they were', async () => {
  const { ctx, state, calls, controls } = fakeWorkspace({ map: { width: 80, height: 60 } });
  state.baseMarginPercent = 5;
  ctx.rebuildBaseDepthAsync = async () => { throw new RangeError('Array buffer allocation failed'); };
  await controls.applyBlackSpacePercent(30);
  assert.equal(state.baseMarginPercent, 5);
  assert.equal(ctx.elements.blackSpacePercent.value, '5');
  assert.deepEqual(calls.find(([name]) => name === 'setStatus'), ['setStatus', 'Black space not changed: Array buffer allocation failed']);
  assert.ok(!names(calls).includes('markDepthDirty'));
});

test('strokes made while the margin\'s base is rebuilt refuse it when it would be installed', async () => {
  const { ctx, state, calls, controls } = fakeWorkspace({ map: { width: 80, height: 60 } });
  let release;
  ctx.hold = new Promise((resolve) => { release = resolve; });
  const applying = controls.applyBlackSpacePercent(20);
  assert.equal(ctx.elements.blackSpaceNumber.value, '20', 'the inputs follow at once');
  state.operations.push({ id: 1, type: 'sculpt', enabled: true, strokes: [{ x: 3, y: 4 }] });
  release();
  await applying;
  assert.equal(state.baseMarginPercent, 0);
  assert.deepEqual([ctx.elements.blackSpacePercent.value, ctx.elements.blackSpaceNumber.value], ['0', '0']);
  assert.deepEqual(calls.filter(([name]) => name === 'setStatus'), [['setStatus', 'Clear Sculpt operation before changing black space.']]);
  assert.ok(!names(calls).includes('markDepthDirty'));
});

test('relief height: re-limits the text heights always, renders only with a map', () => {
  for (const [label, map, rendered] of [['without a map', null, false], ['with a map', { width: 8, height: 8 }, true]]) {
    const { ctx, state, calls } = fakeWorkspace({ map });
    const controls = createWorkspaceScaleControls(ctx);
    ctx.elements.zHeightMm.value = '1';
    controls.applyReliefHeight();
    assert.equal(state.zHeightMm, 1, label);
    assert.ok(names(calls).includes('syncTextHeightLimit'), label);
    assert.equal(names(calls).includes('queueRender'), rendered, label);
    ctx.elements.zHeightMm.value = '';
    controls.applyReliefHeight();
    assert.equal(state.zHeightMm, 1, `${label}: empty keeps the present value`);
  }
});

test('the 2D view keeps the picture’s aspect, centred', () => {
  const cases = [
    // [w, h, W, H, expected]
    [1000, 500, 400, 400, { x: 0, y: 100, width: 400, height: 200 }],
    [500, 1000, 400, 400, { x: 100, y: 0, width: 200, height: 400 }],
    [800, 600, 400, 300, { x: 0, y: 0, width: 400, height: 300 }],
    [100, 100, 301, 200, { x: 50.5, y: 0, width: 200, height: 200 }],
  ];
  for (const [w, h, W, H, expected] of cases) assert.deepEqual(containRect(w, h, W, H), expected, `${w}×${h} in ${W}×${H}`);
});

/** Canvases that keep their pixels, and the picture last shown in the 2D view. */
function installCanvasFakes() {
  const made = [];
  const shown = [];
  class FakeImageData {
    constructor(a, b, c) {
      if (typeof a === 'number') Object.assign(this, { data: new Uint8ClampedArray(a * b * 4), width: a, height: b, blank: true });
      else Object.assign(this, { data: a, width: b, height: c });
    }
  }
  const canvas = () => {
    const self = { width: 0, height: 0, pixels: null, puts: [] };
    const context = {
      putImageData(image, x, y) {
        if (!self.pixels || self.pixels.length !== self.width * self.height * 4) self.pixels = new Uint8ClampedArray(self.width * self.height * 4);
        self.puts.push(image.blank ? 'blank' : 'picture');
        for (let row = 0; row < image.height && y + row < self.height; row += 1) {
          self.pixels.set(image.data.subarray(row * image.width * 4, (row + 1) * image.width * 4), ((y + row) * self.width + x) * 4);
        }
      },
      clearRect() {}, fillRect() {},
      drawImage(source) { shown.push(source); },
    };
    self.getContext = () => context;
    self.getBoundingClientRect = () => ({ width: 90, height: 60 });
    made.push(self);
    return self;
  };
  globalThis.ImageData = FakeImageData;
  globalThis.document = { createElement: canvas };
  return { made, shown, view: canvas(), restore() { delete globalThis.ImageData; delete globalThis.document; } };
}

test('a canvas readied while a map is read becomes its picture, and is written blank no more once it is', async () => {
  const fakes = installCanvasFakes();
  // A clock that stands still: no turn ever runs out, so the readying and the picture's painting go on
  // side by side in promise callbacks, the closest they can come.
  const { now } = performance;
  performance.now = () => 0;
  try {
    const { ctx, controls } = fakeWorkspace();
    ctx.elements.liveDepthCanvas = fakes.view;
    // Four blank bands of the readying; taken after one, a few promise callbacks in, and after all.
    const [width, height] = [512, 2048];
    for (const hops of [1, 6, Infinity]) {
      const depth = Float32Array.from({ length: width * height }, (_, i) => ((i * 7) % 251) / 250);
      const readying = controls.preparePictureAhead(width, height);
      if (hops === Infinity) await readying;
      else for (let i = 0; i < hops; i += 1) await Promise.resolve();
      const spare = fakes.made.at(-1);
      await controls.drawContainedDepthMap(depth, width, height);
      await readying;
      assert.equal(fakes.shown.at(-1), spare, `${hops}: the readied canvas is the picture`);
      assert.deepEqual(spare.pixels, fillDisplayPixels(depth, new Uint8ClampedArray(width * height * 4)), `${hops}: the picture's pixels`);
      assert.ok(!spare.puts.slice(spare.puts.indexOf('picture')).includes('blank'), `${hops}: ${spare.puts.join(' ')}`);
      // A picture of another size in between, so that the next round readies a canvas again.
      await controls.drawContainedDepthMap(new Float32Array(4).fill(0.5), 2, 2);
    }
  } finally {
    performance.now = now;
    fakes.restore();
  }
});
