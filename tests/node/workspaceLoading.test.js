// The load routine's fields: a new map of the size of the one it replaces is cleaned into that map's
// cleaned field, with the very values a new field would get, and never into a field that is also a raw map.
import test from 'node:test';
import assert from 'node:assert/strict';
import { cleanupBackgroundDepthV1 } from '../../web/core/backgroundCleanup.module.js';
import { createWorkspaceBackgroundCleanupBridge } from '../../web/ui/workspaceBackgroundCleanupBridge.module.js';
import { createDepthComposition } from '../../web/workspace/workspaceComposition.js';
import { createWorkspaceLoading } from '../../web/workspace/workspaceLoading.js';
import { createDriverVariables, createWorkspaceState } from '../../web/workspace/workspaceState.js';

// The page's image decoding, faked: a file named "<w>x<h>-<seed>.png" decodes to a gray disc on black of
// that size, its levels set by the seed.
const sizeOf = (name) => /^(\d+)x(\d+)/.exec(name).slice(1).map(Number);
globalThis.createImageBitmap = async (file) => {
  const [width, height] = sizeOf(file.name);
  return { width, height, name: file.name, close() {} };
};
globalThis.OffscreenCanvas = class {
  constructor(width, height) { Object.assign(this, { width, height }); }
  getContext() {
    let drawn = null;
    return {
      drawImage(bitmap) { drawn = bitmap; },
      getImageData: (x, y, w, h) => {
        const seed = Number(/-(\d+)/.exec(drawn.name)[1]);
        const data = new Uint8ClampedArray(w * h * 4);
        for (let i = 0; i < w * h; i += 1) {
          const inside = Math.hypot((i % w) - w / 2, Math.floor(i / w) - h / 2) < Math.min(w, h) * 0.35;
          const g = inside ? (40 + seed * 7 + (i % 13)) % 256 : 0;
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
  return { state, loading: createWorkspaceLoading(ctx), ctx };
}

const file = (name, marks = {}) => Object.assign(new File([new Uint8Array(8)], name, { type: 'image/png' }), marks);

test('a map of the size of the one it replaces is cleaned into that one\'s cleaned field', async () => {
  const { state, loading } = setup();
  await loading.loadDepthMap(file('48x32-1.png'));
  const first = state.cleanedOriginalBaseDepth;
  const cases = [
    // [file, whether the cleaned field before it is reused]
    ['48x32-2.png', true],
    ['48x32-3.png', true],
    ['40x40-4.png', false],
  ];
  for (const [name, reused] of cases) {
    const before = state.cleanedOriginalBaseDepth;
    await loading.loadDepthMap(file(name));
    const { rawOriginalBaseDepth: raw, cleanedOriginalBaseDepth: cleaned, originalBaseWidth: width, originalBaseHeight: height } = state;
    assert.equal(cleaned === before, reused, `${name}: reused`);
    assert.notEqual(cleaned, raw, name);
    assert.deepEqual(cleaned, cleanupBackgroundDepthV1({ depth: raw, width, height }).depth, `${name}: the values of a new field`);
    assert.deepEqual(state.baseDepth, cleaned, `${name}: the base at the defaults`);
  }
  assert.notEqual(first, state.cleanedOriginalBaseDepth);
});

test('a cleaned field that is also a raw map is never written into', async () => {
  const { state, loading, ctx } = setup();
  // A blank map and a fallback both leave the raw field as the cleaned one.
  for (const kept of ['blank', 'fallback']) {
    const pass = ctx.runBackgroundCleanupForDepth;
    if (kept === 'fallback') ctx.runBackgroundCleanupForDepth = ({ depth }) => ({ cleanedDepth: depth, metadata: null, usedFallback: true });
    await loading.loadDepthMap(kept === 'blank' ? file('48x32-5.png', { __blankRelief: true }) : file('48x32-5.png'));
    ctx.runBackgroundCleanupForDepth = pass;
    const raw = state.rawOriginalBaseDepth;
    assert.equal(state.cleanedOriginalBaseDepth, raw, kept);
    const copy = raw.slice();
    await loading.loadDepthMap(file('48x32-6.png'));
    assert.deepEqual(raw, copy, `${kept}: the raw map before is as it was`);
    assert.notEqual(state.cleanedOriginalBaseDepth, raw, kept);
  }
});
