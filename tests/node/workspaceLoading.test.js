// The load routine: the new map's workspace is prepared beside the live one and installed in one step,
// so nothing of the workspace it replaces is written, a newer load wins, and the status shows progress.
import test from 'node:test';
import assert from 'node:assert/strict';
import { cleanupBackgroundDepthV1 } from '../../web/core/backgroundCleanup.module.js';
import { createWorkspaceBackgroundCleanupBridge } from '../../web/ui/workspaceBackgroundCleanupBridge.module.js';
import { createFieldPool, readyFieldsAhead } from '../../web/core/incrementalStack.js';
import { createDepthComposition } from '../../web/workspace/workspaceComposition.js';
import { createWorkspaceLoading } from '../../web/workspace/workspaceLoading.js';
import { appendSculptStroke } from '../../web/operations/sculptOperation.js';
import { createDriverVariables, createWorkspaceState } from '../../web/workspace/workspaceState.js';

// The page's image decoding, faked: a file named "<w>x<h>-<seed>[-bg<level>].png" decodes to a gray disc
// of that size on ground of that level (black without one), the disc's levels set by the seed.
const sizeOf = (name) => /^(\d+)x(\d+)/.exec(name).slice(1).map(Number);
globalThis.createImageBitmap = async (file) => {
  const [width, height] = sizeOf(file.name);
  return { width, height, name: file.name, close() {} };
};
globalThis.OffscreenCanvas = class {
  constructor(width, height) { Object.assign(this, { width, height }); }
  getContext() {
    let drawn = null;
    // The rows of the image a band was drawn from.
    let top = 0;
    return {
      clearRect() {},
      drawImage(bitmap, sx = 0, sy = 0) { drawn = bitmap; top = sy; },
      getImageData: (x, y, w, h) => {
        const seed = Number(/-(\d+)/.exec(drawn.name)[1]);
        const ground = Number(/-bg(\d+)/.exec(drawn.name)?.[1] ?? 0);
        const [width, height] = [drawn.width, drawn.height];
        const data = new Uint8ClampedArray(w * h * 4);
        for (let i = 0; i < w * h; i += 1) {
          const inside = Math.hypot((i % w) - width / 2, top + Math.floor(i / w) - height / 2) < Math.min(width, height) * 0.35;
          const g = inside ? 100 + ((seed * 7 + (i % 13)) % 150) : ground;
          data.set([g, g, g, 255], i * 4);
        }
        return { data };
      },
    };
  }
};

function setup() {
  const state = createWorkspaceState();
  const composition = createDepthComposition({ state });
  const elements = { baseHeightMm: { value: '' }, baseSurfaceRange: { value: '' }, zHeightMm: { value: '' }, blackSpacePercent: { value: '' }, blackSpaceNumber: { value: '' } };
  const statuses = [];
  const ctx = {
    state,
    elements,
    vars: createDriverVariables(),
    setStatus: (text) => statuses.push(text),
    renderAll: async () => {},
    syncBlackSpaceInputs: (p) => { elements.blackSpacePercent.value = elements.blackSpaceNumber.value = String(p); },
    syncTextHeightLimit: () => {},
    ...composition,
    ...createWorkspaceBackgroundCleanupBridge(),
  };
  return { state, loading: createWorkspaceLoading(ctx), ctx, composition, statuses };
}

const file = (name, marks = {}) => Object.assign(new File([new Uint8Array(8)], name, { type: 'image/png' }), marks);

// A twin of the state composed from scratch: what the composite must be.
function composedFromScratch(state) {
  const twin = { ...state, baseDepth: null, cachedDepth: null, depthDirty: true };
  const fresh = createDepthComposition({ state: twin });
  fresh.rebuildBaseDepth();
  return fresh.getCurrentDepth();
}

test('a load writes nothing of the workspace it replaces; a map the cleanup leaves as it was is one field', async () => {
  const { state, loading, ctx } = setup();
  const cases = [
    // [file, how the cleanup goes, whether the raw map is the cleaned one]
    ['48x32-1-bg30.png', 'cleaned', false],
    ['48x32-2-bg30.png', 'cleaned', false],
    // On black ground the cleanup changes nothing.
    ['48x32-3.png', 'cleaned', true],
    ['48x32-4-bg30.png', 'fallback', true],
    ['48x32-5-bg60.png', 'blank', true],
    ['40x40-6-bg30.png', 'cleaned', false],
  ];
  const passes = [ctx.runBackgroundCleanupForDepth, ctx.runBackgroundCleanupForDepthAsync];
  for (const [name, cleanup, shared] of cases) {
    const before = ['rawOriginalBaseDepth', 'cleanedOriginalBaseDepth', 'baseDepth', 'cachedDepth'].map((key) => state[key]).filter(Boolean);
    const copies = before.map((field) => field.slice());
    if (cleanup === 'fallback') {
      const fallback = ({ depth }) => ({ cleanedDepth: depth, metadata: null, usedFallback: true });
      ctx.runBackgroundCleanupForDepth = fallback;
      ctx.runBackgroundCleanupForDepthAsync = async (input) => fallback(input);
    }
    assert.equal(await loading.loadDepthMap(file(name, cleanup === 'blank' ? { __blankRelief: true } : {})), true, name);
    [ctx.runBackgroundCleanupForDepth, ctx.runBackgroundCleanupForDepthAsync] = passes;
    before.forEach((field, i) => assert.deepEqual(field, copies[i], `${name}: a field of the map before is as it was`));
    const { rawOriginalBaseDepth: raw, cleanedOriginalBaseDepth: cleaned, originalBaseWidth: width, originalBaseHeight: height } = state;
    for (const field of before) assert.notEqual(cleaned, field, `${name}: a field of its own`);
    assert.equal(cleaned === raw, shared, `${name}: one field for both`);
    if (cleanup === 'cleaned') {
      const expected = cleanupBackgroundDepthV1({ depth: raw, width, height });
      assert.deepEqual(cleaned, expected.depth, `${name}: the cleanup's values`);
      assert.equal(state.backgroundCleanupMetadata.backgroundPixels, expected.metadata.backgroundPixels, name);
    } else {
      assert.equal(state.backgroundCleanupMetadata, null, name);
    }
    assert.equal(state.baseDepth, cleaned, `${name}: at the defaults the base is the cleaned map itself`);
    assert.equal(state.depthDirty, false, `${name}: composed before it was installed`);
    assert.deepEqual(state.cachedDepth, composedFromScratch(state), `${name}: the composite`);
  }
});

test('the composite after a load, a brush and a scale change equals one composed from scratch; no map is written', async () => {
  const { state, loading, composition, ctx } = setup();
  const brush = () => {
    const record = { type: 'sculpt', enabled: true, strokes: [] };
    appendSculptStroke(record, { strokeId: 1, x: 20, y: 14, delta: 0.2, radius: 9, mode: 'push', hardness: 'medium' });
    state.operations = [record];
    composition.markDepthDirty();
  };
  const steps = [
    // [step, whether the base is the cleaned map]
    ['48x32-1-bg30.png', true],
    ['48x32-2-bg60.png', true],
    ['scale', false],
    ['48x32-3-bg30.png', false],
    ['48x32-4.png unraised', true],
    ['40x40-5-bg30.png', true],
  ];
  const raws = [];
  for (const [step, shared] of steps) {
    if (step === 'scale') {
      ctx.elements.baseHeightMm.value = '0.1';
      assert.equal(await composition.rebuildBaseDepthAsync({ ...composition.getBaseSettings(), baseHeight: 0.1 }), true);
      composition.markDepthDirty();
    } else {
      // As a project open does: the map without a render, then the same records again.
      if (step.endsWith(' unraised')) ctx.elements.baseHeightMm.value = '';
      await loading.loadDepthMap(file(step.split(' ')[0]), { skipRender: true });
    }
    const cleaned = state.cleanedOriginalBaseDepth.slice();
    if (!raws.some(([raw]) => raw === state.rawOriginalBaseDepth)) raws.push([state.rawOriginalBaseDepth, state.rawOriginalBaseDepth.slice()]);
    brush();
    assert.equal(state.baseDepth === state.cleanedOriginalBaseDepth, shared, `${step}: shared`);
    assert.deepEqual(composition.getCurrentDepth(), composedFromScratch(state), `${step}: the composite`);
    assert.deepEqual(state.cleanedOriginalBaseDepth, cleaned, `${step}: the cleaned map is not written`);
    for (const [raw, copy] of raws) assert.deepEqual(raw, copy, `${step}: no raw map is written`);
  }
});

test('a newer load wins: the older stops where it is, and until the newer installs the workspace stays as it was', async () => {
  const { state, loading, ctx, statuses } = setup();
  await loading.loadDepthMap(file('48x32-1-bg30.png'));
  const first = { name: state.originalFileName, base: state.baseDepth, composite: state.cachedDepth };
  // The cleanup of the first of the two loads below waits until the test lets it go.
  let release;
  let reached;
  const held = new Promise((resolve) => { release = resolve; });
  const cleaning = new Promise((resolve) => { reached = resolve; });
  const pass = ctx.runBackgroundCleanupForDepth;
  let calls = 0;
  ctx.runBackgroundCleanupForDepthAsync = async (input) => {
    calls += 1;
    if (calls === 1) {
      reached();
      await held;
    }
    return pass(input);
  };
  const older = loading.loadDepthMap(file('48x32-2-bg60.png'));
  await cleaning;
  assert.deepEqual([state.originalFileName, state.baseDepth, state.cachedDepth], [first.name, first.base, first.composite], 'nothing installed yet');
  assert.equal(await loading.loadDepthMap(file('40x40-3-bg30.png')), true);
  assert.equal(state.originalFileName, '40x40-3-bg30.png');
  release();
  assert.equal(await older, false, 'the older load is superseded');
  assert.equal(state.originalFileName, '40x40-3-bg30.png');
  assert.deepEqual([state.originalBaseWidth, state.originalBaseHeight], [40, 40]);
  assert.equal(statuses.at(-1), 'Loaded 40x40-3-bg30.png (40 × 40).');
  assert.ok(!statuses.includes('Loaded 48x32-2-bg60.png (48 × 32).'));
});

test("the live map's diagnostics stop while another map is read, and go on only where it stays in place", async () => {
  const { loading, ctx } = setup();
  const calls = [];
  ctx.cancelScheduledReliefDiagnostics = () => calls.push('stop');
  ctx.scheduleReliefDiagnostics = () => calls.push('go on');
  const cases = [
    // [label, the loads, calls]; a map that comes in has its diagnostics from its own render.
    ['a map that comes in', () => loading.loadDepthMap(file('48x32-1-bg30.png')), ['stop']],
    ['a file that cannot be read', () => assert.rejects(loading.loadDepthMap(file('not-an-image.png'))), ['stop', 'go on']],
    ['a load superseded by one that comes in', () => Promise.all([loading.loadDepthMap(file('48x32-2-bg60.png')), loading.loadDepthMap(file('40x40-3-bg30.png'))]), ['stop', 'stop']],
  ];
  for (const [label, loads, expected] of cases) {
    calls.length = 0;
    await loads();
    assert.deepEqual(calls, expected, label);
  }
});

test('the status line counts up while a map loads, through the render, and ends with "Loaded"', async () => {
  const cases = [
    // [a cleanup that reports how far it has got (as the off-thread one does), or one whose result
    // was ready when the read ended]
    ['reported', [0.25, 0.5, 1]],
    ['done where the map was read', []],
  ];
  for (const [label, reports] of cases) {
    const { loading, ctx, statuses } = setup();
    const pass = ctx.runBackgroundCleanupForDepth;
    ctx.runBackgroundCleanupForDepthAsync = async (input) => {
      for (const p of reports) input.onProgress(p);
      return pass(input);
    };
    // The render reports its picture half done, as a paint in turns does.
    ctx.renderAll = async ({ onProgress } = {}) => onProgress?.(0.5);
    await loading.loadDepthMap(file('48x32-7-bg30.png'));
    assert.equal(statuses[0], 'Loading depth map...', label);
    assert.equal(statuses.at(-1), 'Loaded 48x32-7-bg30.png (48 × 32).', label);
    const percents = statuses.slice(1, -1).map((text) => {
      const match = /^Loading depth map\.\.\. (\d+) %$/.exec(text);
      assert.ok(match, `${label}: ${text}`);
      return Number(match[1]);
    });
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), `${label}: never back`);
    // The read's end, and the render's half, each show before "Loaded".
    assert.ok(percents.includes(60) && percents.at(-1) > 75 && percents.at(-1) < 100, `${label}: ${percents.join(' ')}`);
  }
});

/** A PNG file whose header declares `declared` ([w, h]); the fake decoder reads the name, as above. */
function pngFile(name, [w, h]) {
  const head = new Uint8Array(33);
  head.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(head.buffer).setUint32(16, w);
  new DataView(head.buffer).setUint32(20, h);
  head.set([8, 0, 0, 0, 0], 24);
  return new File([head], name, { type: 'image/png' });
}

test('fields readied while the map is read leave its composite as one composed from scratch', async () => {
  const { state, loading, ctx } = setup();
  const cases = [
    // [file, declared size, margin %, base elevation]
    ['48x32-1-bg30.png', [48, 32], '', ''],
    ['48x32-2-bg30.png', [48, 32], '10', '0.1'],
    // A header that declares another size than the image has: nothing readied fits.
    ['40x40-3-bg30.png', [64, 64], '', ''],
    ['40x40-4-bg30.png', [64, 64], '20', ''],
  ];
  for (const [name, declared, margin, elevation] of cases) {
    ctx.elements.blackSpacePercent.value = margin;
    ctx.elements.baseHeightMm.value = elevation;
    assert.equal(await loading.loadDepthMap(pngFile(name, declared)), true, name);
    assert.deepEqual(state.cachedDepth, composedFromScratch(state), name);
    assert.equal(state.cachedDepth.length, state.width * state.height, name);
  }
});

test('a read begun ahead, taken early or once its size is known, prepares what a load of the file does', async () => {
  const { state, loading, ctx } = setup();
  ctx.elements.blackSpacePercent.value = '10';
  const counted = [];
  const count = ctx.preparationFieldCount;
  ctx.preparationFieldCount = (...args) => {
    counted.push(args.slice(0, 2).join('x'));
    return count(...args);
  };
  const decode = globalThis.createImageBitmap;
  try {
    for (const late of [false, true]) {
      const name = `48x32-${late ? 2 : 1}-bg30.png`;
      await loading.loadDepthMap(pngFile(name, [48, 32]));
      const loaded = composedFromScratch(state);
      // The decode starts once the header, and with it the declared size, has been read.
      let decoding;
      const started = new Promise((resolve) => { decoding = resolve; });
      globalThis.createImageBitmap = (...args) => { decoding(); return decode(...args); };
      counted.length = 0;
      const isCurrent = loading.beginWorkspaceChange();
      const reading = loading.readMapAhead(pngFile(name, [48, 32]), { isCurrent });
      if (late) await started;
      const prepared = await loading.prepareMapWorkspace(pngFile(name, [48, 32]), { isCurrent, reading });
      globalThis.createImageBitmap = decode;
      loading.installMapWorkspace(prepared);
      assert.deepEqual(counted, ['48x32'], `${name}: the declared size readies the fields once`);
      assert.deepEqual(state.cachedDepth, loaded, name);
    }
  } finally {
    globalThis.createImageBitmap = decode;
  }
});

test('the field pool takes its spare, then a readied field of the length, then a new one; a settle drops the readied', () => {
  const short = new Float32Array(6);
  const long = new Float32Array(8);
  const pool = createFieldPool({ reserve: [short, long] });
  assert.equal(pool.take(8), long);
  const fresh = pool.take(8);
  assert.ok(fresh !== long && fresh.length === 8);
  pool.give(fresh);
  assert.equal(pool.take(6), short, 'the spare has another length');
  pool.give(fresh);
  assert.equal(pool.take(8), fresh, 'the spare first');
  const settled = createFieldPool({ reserve: [short] });
  settled.clear();
  settled.settle();
  assert.notEqual(settled.take(6), short);
});

test('fields readied ahead are zeros, and are written no more once taken, in the middle of a turn too', async () => {
  const length = 5 << 16;
  for (const when of ['at once', 'a few promise callbacks in, within its first turn', 'once it is done']) {
    const ahead = readyFieldsAhead(length, 2);
    if (when === 'once it is done') await ahead.done;
    else if (when !== 'at once') for (let i = 0; i < 5; i += 1) await Promise.resolve();
    const fields = ahead.take();
    assert.ok(fields.every((field) => field.length === length && field.every((v) => v === 0)), `${when}: zeros`);
    for (const field of fields) field.fill(1);
    await ahead.done;
    assert.ok(fields.every((field) => field.every((v) => v === 1)), `${when}: nothing written after the take`);
    if (when === 'once it is done') assert.equal(fields.length, 2, 'both made');
  }
});
