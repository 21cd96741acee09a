// The load routine's fields: a new map of the size of the one it replaces is cleaned into that map's
// cleaned field, with the very values a new field would get, and never into a field that is also a raw map.
import test from 'node:test';
import assert from 'node:assert/strict';
import { cleanupBackgroundDepthV1 } from '../../web/core/backgroundCleanup.module.js';
import { createWorkspaceBackgroundCleanupBridge } from '../../web/ui/workspaceBackgroundCleanupBridge.module.js';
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
  const ctx = {
    state,
    elements: { baseHeightMm: { value: '' }, baseSurfaceRange: { value: '' }, zHeightMm: { value: '' }, blackSpacePercent: { value: '' } },
    vars: createDriverVariables(),
    setStatus: () => {},
    rebuildBaseDepth: composition.rebuildBaseDepth,
    renderAll: async () => {},
    syncBlackSpaceInputs: () => {},
    syncTextHeightLimit: () => {},
    ...createWorkspaceBackgroundCleanupBridge(),
  };
  return { state, loading: createWorkspaceLoading(ctx), ctx, composition };
}

const file = (name, marks = {}) => Object.assign(new File([new Uint8Array(8)], name, { type: 'image/png' }), marks);

test('a map of the size of the one it replaces is cleaned into that one\'s cleaned field', async () => {
  const { state, loading } = setup();
  await loading.loadDepthMap(file('48x32-1-bg30.png'));
  const first = state.cleanedOriginalBaseDepth;
  const cases = [
    // [file, whether the cleaned field before it is reused, whether the raw map is the cleaned one]
    ['48x32-2-bg30.png', true, false],
    ['48x32-3-bg60.png', true, false],
    // On black ground the cleanup changes nothing: one field serves as both.
    ['48x32-4.png', true, true],
    ['48x32-5-bg30.png', false, false],
    ['40x40-6-bg30.png', false, false],
  ];
  for (const [name, reused, shared] of cases) {
    const before = state.cleanedOriginalBaseDepth;
    await loading.loadDepthMap(file(name));
    const { rawOriginalBaseDepth: raw, cleanedOriginalBaseDepth: cleaned, originalBaseWidth: width, originalBaseHeight: height } = state;
    assert.equal(cleaned === before, reused && !shared, `${name}: reused`);
    assert.equal(cleaned === raw, shared, `${name}: one field for both`);
    const expected = cleanupBackgroundDepthV1({ depth: raw, width, height });
    assert.deepEqual(cleaned, expected.depth, `${name}: the values of a new field`);
    assert.equal(state.backgroundCleanupMetadata.backgroundPixels, expected.metadata.backgroundPixels, name);
    assert.deepEqual(state.baseDepth, cleaned, `${name}: the base at the defaults`);
  }
  assert.notEqual(first, state.cleanedOriginalBaseDepth);
});

test('a cleaned field that is also a raw map is never written into', async () => {
  const { state, loading, ctx } = setup();
  // A blank map, a fallback and a map on black ground all leave the raw field as the cleaned one.
  for (const kept of ['blank', 'fallback', 'black ground']) {
    const pass = ctx.runBackgroundCleanupForDepth;
    if (kept === 'fallback') ctx.runBackgroundCleanupForDepth = ({ depth }) => ({ cleanedDepth: depth, metadata: null, usedFallback: true });
    const name = kept === 'black ground' ? '48x32-5.png' : '48x32-5-bg30.png';
    await loading.loadDepthMap(file(name, kept === 'blank' ? { __blankRelief: true } : {}));
    ctx.runBackgroundCleanupForDepth = pass;
    const raw = state.rawOriginalBaseDepth;
    assert.equal(state.cleanedOriginalBaseDepth, raw, kept);
    const copy = raw.slice();
    await loading.loadDepthMap(file('48x32-6-bg30.png'));
    assert.deepEqual(raw, copy, `${kept}: the raw map before is as it was`);
    assert.notEqual(state.cleanedOriginalBaseDepth, raw, kept);
  }
});

test('at the defaults the base is the cleaned map itself, and a load that cleans into it composes afresh', async () => {
  const { state, loading, composition, ctx } = setup();
  // A twin state composed from scratch: what the composite must be.
  const fromScratch = () => {
    const twin = { ...state, baseDepth: null, cachedDepth: null, depthDirty: true };
    const fresh = createDepthComposition({ state: twin });
    fresh.rebuildBaseDepth();
    return fresh.getCurrentDepth();
  };
  const brush = () => {
    const record = { type: 'sculpt', enabled: true, strokes: [] };
    appendSculptStroke(record, { strokeId: 1, x: 20, y: 14, delta: 0.2, radius: 9, mode: 'push', hardness: 'medium' });
    state.operations = [record];
    composition.markDepthDirty();
  };
  const steps = [
    // [step, whether the base is the cleaned map]
    ['48x32-1-bg30.png', true],
    // Same size: cleaned into the field that was the base a moment ago.
    ['48x32-2-bg60.png', true],
    ['scale', false],
    ['48x32-3-bg30.png', true],
    ['48x32-4.png', true],
    // Raised, so the base is made afresh: never in the field of the map before, which was its raw map too.
    ['48x32-6-bg30.png raised', false],
    ['40x40-5-bg30.png', true],
  ];
  const raws = [];
  for (const [step, shared] of steps) {
    if (step.endsWith(' raised')) {
      ctx.elements.baseHeightMm.value = '0.1';
      await loading.loadDepthMap(file(step.split(' ')[0]), { skipRender: true });
    } else if (step === 'scale') {
      ctx.elements.baseHeightMm.value = '0.1';
      state.baseHeight = 0.1;
      composition.rebuildBaseDepth();
      composition.markDepthDirty();
    } else {
      // As a project open does: the map without a render, then the same records again.
      ctx.elements.baseHeightMm.value = '';
      await loading.loadDepthMap(file(step), { skipRender: true });
    }
    const cleaned = state.cleanedOriginalBaseDepth.slice();
    if (!raws.some(([raw]) => raw === state.rawOriginalBaseDepth)) raws.push([state.rawOriginalBaseDepth, state.rawOriginalBaseDepth.slice()]);
    brush();
    assert.equal(state.baseDepth === state.cleanedOriginalBaseDepth, shared, `${step}: shared`);
    assert.deepEqual(composition.getCurrentDepth(), fromScratch(), `${step}: the composite`);
    assert.deepEqual(state.cleanedOriginalBaseDepth, cleaned, `${step}: the cleaned map is not written`);
    for (const [raw, copy] of raws) assert.deepEqual(raw, copy, `${step}: no raw map is written`);
  }
});
