import test, { afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createWorkspaceAssetTools } from '../../web/ui/workspaceAssetTools.module.js';
import { createWorkspaceState, createDefaultAccordionGroupByPanel } from '../../web/workspace/workspaceState.js';

// The page's image decoding, faked: every file decodes to 4 × 4 opaque gray 200, except "broken.png".
// `decodeGate`, when set, holds the decoding until it resolves.
let decodeGate = null;
globalThis.createImageBitmap = async (file) => {
  if (decodeGate) await decodeGate;
  if (file.name === 'broken.png') throw new Error('The source image cannot be decoded.');
  return { width: 4, height: 4, close() {} };
};
globalThis.OffscreenCanvas = class {
  constructor(width, height) { Object.assign(this, { width, height }); }
  getContext() {
    return {
      drawImage() {},
      getImageData: (x, y, w, h) => ({ data: new Uint8ClampedArray(w * h * 4).fill(200).map((v, i) => (i % 4 === 3 ? 255 : v)) }),
    };
  }
};
afterEach(() => { decodeGate = null; });

const png = (name, marks = {}) => Object.assign(new File([new Uint8Array(40)], name, { type: 'image/png' }), marks);

function setup({ map = true } = {}) {
  const state = createWorkspaceState();
  if (map) Object.assign(state, { baseDepth: new Float32Array(16), width: 4, height: 4 });
  const slider = (value) => ({ value });
  const elements = { assetScale: slider('0.30'), assetHeightMm: slider('0.5'), assetX: slider('0.50'), assetY: slider('0.50') };
  const calls = [];
  const statuses = [];
  let nextId = 1;
  const tools = createWorkspaceAssetTools({
    state,
    elements,
    queueRender: (label) => calls.push(`render:${label}`),
    markDepthDirty: () => calls.push('dirty'),
    updateActionButtons: () => calls.push('buttons'),
    updateControlReadouts: () => calls.push('readouts'),
    setInteractionMode: (mode) => calls.push(`mode:${mode}`),
    defaultAccordionGroupByPanel: createDefaultAccordionGroupByPanel(),
    createOperationId: (prefix) => `${prefix}-${nextId++}`,
    setStatus: (text) => statuses.push(text),
  });
  const sliders = () => [elements.assetScale.value, elements.assetHeightMm.value, elements.assetX.value, elements.assetY.value];
  return { state, elements, calls, statuses, tools, sliders };
}

const image = { width: 2, height: 2, depth: new Float32Array(4), alpha: new Float32Array(4), contentMask: new Float32Array(4) };

test('a new asset takes the sliders, 0.5 mm whatever the height slider shows, and becomes active and selected', () => {
  const { state, elements, calls, tools } = setup();
  assert.equal(setup({ map: false }).tools.createAssetOperation(image), null, 'no map');
  assert.equal(tools.createAssetOperation(null), null, 'no image');
  Object.assign(elements.assetScale, { value: '0.8' });
  Object.assign(elements.assetHeightMm, { value: '3' });
  Object.assign(elements.assetX, { value: '' }); // an empty slider falls back
  state.activeTextOperationId = 'text-7';
  const op = tools.createAssetOperation(image);
  assert.deepEqual(
    [op.id, op.type, op.imageData, op.cx, op.cy, op.scale, op.rotation, op.mode, op.intensity, op.feather, op.assetSmooth, op.autoMatch, op.heightMm],
    ['asset-1', 'depthAsset', image, 0.5, 0.5, 0.8, 0, 'relief', 1, 0.04, 0.25, true, 0.5],
  );
  assert.equal('preserveDepthAsset' in op, false);
  assert.deepEqual(state.operations, [op]);
  assert.deepEqual([state.activeAssetOperationId, state.selectedOperationKey, state.activeTextOperationId], ['asset-1', 'asset-1', null]);
  assert.deepEqual(calls, ['buttons', 'dirty', 'render:Asset added.']);
  assert.equal(tools.getActiveAssetOperation(), op);
  const second = tools.createAssetOperation(image);
  assert.deepEqual([second.id, state.operations.length, tools.getActiveAssetOperation()], ['asset-2', 2, second]);
});

test('the sliders write all four fields, clamped; without an active asset only the readouts refresh', () => {
  const { state, elements, calls, tools } = setup();
  tools.updateActiveAssetOperationFromControls('Asset scaled.');
  assert.deepEqual(calls, ['readouts']);
  const op = tools.createAssetOperation(image);
  op.heightMm = 6; // from a project file
  calls.length = 0;
  Object.assign(elements.assetScale, { value: '0.01' });
  Object.assign(elements.assetY, { value: '1.5' });
  tools.updateActiveAssetOperationFromControls('Asset scaled.');
  assert.deepEqual([op.cx, op.cy, op.scale, op.heightMm], [0.5, 1, 0.03, 0.5]);
  Object.assign(elements.assetHeightMm, { value: '9' });
  tools.updateActiveAssetOperationFromControls();
  assert.equal(op.heightMm, 4);
  assert.deepEqual(calls, ['readouts', 'buttons', 'dirty', 'render:Asset scaled.', 'readouts', 'buttons', 'dirty', 'render:Asset updated.']);
  state.activeAssetOperationId = 'text-1'; // names no asset
  calls.length = 0;
  tools.updateActiveAssetOperationFromControls();
  assert.deepEqual(calls, ['readouts']);
});

test('a point moves the active asset and the sliders follow; without one nothing happens', () => {
  const { state, calls, tools, sliders } = setup();
  tools.updateAssetOperationPositionFromPoint({ u: 0.2, v: 0.3 }, 'Asset placed.');
  assert.deepEqual([calls, state.operations], [[], []], 'a point never creates an asset');
  const op = tools.createAssetOperation(image);
  state.selectedOperationKey = null;
  calls.length = 0;
  tools.updateAssetOperationPositionFromPoint(null);
  assert.deepEqual(calls, []);
  tools.updateAssetOperationPositionFromPoint({ u: 1.25, v: 0.25 }, 'Asset placed.');
  assert.deepEqual([op.cx, op.cy, state.selectedOperationKey], [1, 0.25, op.id]);
  assert.deepEqual(sliders(), ['0.3', '0.5', '1', '0.25']);
  assert.deepEqual(calls, ['readouts', 'buttons', 'dirty', 'render:Asset placed.']);
  tools.updateAssetOperationPositionFromPoint({ u: 0.5, v: 0.5 });
  assert.equal(calls.at(-1), 'render:Asset moved.');
});

test('syncing the sliders: missing fields take the start values, a stored 0 stays 0', () => {
  const { tools, sliders, calls } = setup();
  tools.syncAssetControlsFromOperation();
  assert.deepEqual(calls, [], 'no active asset, nothing to show');
  tools.syncAssetControlsFromOperation({ id: 'asset-9', type: 'depthAsset', cx: 0, heightMm: 0 });
  assert.deepEqual(sliders(), ['0.3', '0', '0', '0.5']);
  assert.deepEqual(calls, ['readouts']);
});

test('deleting removes only the active asset, clears its selection and keeps the sliders', () => {
  const { state, calls, tools, sliders } = setup();
  tools.deleteSelectedAssetOperation();
  assert.deepEqual(calls, []);
  const text = { id: 'text-5', type: 'text' };
  state.operations.push(text);
  const op = tools.createAssetOperation(image);
  tools.updateAssetOperationPositionFromPoint({ u: 0.1, v: 0.9 });
  const list = state.operations;
  calls.length = 0;
  tools.deleteSelectedAssetOperation();
  assert.deepEqual(state.operations, [text]);
  assert.notEqual(state.operations, list, 'a new list');
  assert.deepEqual([state.activeAssetOperationId, state.selectedOperationKey], [null, null]);
  assert.deepEqual(calls, ['buttons', 'dirty', 'render:Selected asset deleted.']);
  assert.deepEqual(sliders(), ['0.3', '0.5', '0.1', '0.9']);
  assert.equal(op.id, 'asset-1');

  const other = tools.createAssetOperation(image);
  state.selectedOperationKey = 'text-5';
  tools.deleteSelectedAssetOperation();
  assert.deepEqual([state.operations.includes(other), state.selectedOperationKey], [false, 'text-5'], 'another selection stays');
});

test('loading a file: decoded, added, shown and in Assets mode; the preserve marker is kept', async () => {
  const { state, elements, calls, statuses, tools } = setup();
  Object.assign(elements.assetHeightMm, { value: '3' });
  const plain = await tools.loadAssetFromFile(png('stamp.png'));
  assert.deepEqual([plain.id, 'preserveDepthAsset' in plain, plain.imageData.width], ['asset-1', false, 4]);
  assert.ok(plain.imageData.contentMask.every((v) => v === 0), 'a uniform image is cut away against its corners');
  assert.equal(elements.assetHeightMm.value, '0.5', 'the height slider shows the new 0.5 mm');
  assert.deepEqual(calls, ['buttons', 'dirty', 'render:Asset added.', 'readouts', 'mode:assets']);

  const kept = await tools.loadAssetFromFile(png('library.png', { __preserveDepthAsset: true }));
  assert.equal(kept.preserveDepthAsset, true);
  assert.ok(kept.imageData.contentMask.every((v) => v === 1), 'decoded on the preserve path');
  assert.deepEqual(state.operations.map((op) => op.id), ['asset-1', 'asset-2']);
  const again = await tools.loadAssetFromFile(png('stamp.png'));
  assert.equal(again.id, 'asset-3', 'the same file twice makes two records');
  assert.deepEqual(statuses, []);
});

test('loading does nothing without a file or a map, and a failure says so and changes nothing', async (t) => {
  const errors = t.mock.method(console, 'error', () => {});
  const noMap = setup({ map: false });
  assert.equal(await noMap.tools.loadAssetFromFile(png('stamp.png')), null);
  const { state, calls, statuses, tools } = setup();
  assert.equal(await tools.loadAssetFromFile(undefined), null);
  assert.deepEqual([noMap.statuses, statuses, calls], [[], [], []], 'silently');

  assert.equal(await tools.loadAssetFromFile(png('broken.png')), null);
  assert.deepEqual(statuses, ['Asset load failed.']);
  assert.equal(errors.mock.calls[0].arguments[0], 'Asset load failed:');

  // A header declaring 9000 × 9000 is refused before any decoding, with the reason.
  const head = new Uint8Array(33);
  head.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(head.buffer).setUint32(16, 9000);
  new DataView(head.buffer).setUint32(20, 9000);
  assert.equal(await tools.loadAssetFromFile(new File([head], 'huge.png')), null);
  assert.equal(statuses[1], 'Asset load failed: 9000 × 9000 pixels is over the limit of 67108864 pixels (8192 × 8192).');
  assert.deepEqual([state.operations, calls], [[], []]);

  // Assets already held fill the total: one more pixel is refused, and nothing changes.
  const held = { id: 'asset-0', type: 'depthAsset', imageData: { width: 8192, height: 8192 } };
  state.operations.push(held);
  assert.equal(await tools.loadAssetFromFile(png('stamp.png')), null);
  assert.equal(statuses[2], 'Asset load failed: the assets together would be over the limit of 67108864 pixels (8192 × 8192).');
  assert.deepEqual([state.operations, calls], [[held], []]);
  state.operations.length = 0;

  // The map goes while the image decodes: the record is made against the state as it is then.
  let release;
  decodeGate = new Promise((resolve) => { release = resolve; });
  const pending = tools.loadAssetFromFile(png('stamp.png'));
  state.baseDepth = null;
  release();
  assert.equal(await pending, null);
  assert.deepEqual(state.operations, []);
});
