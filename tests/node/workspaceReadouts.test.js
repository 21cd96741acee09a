import test from 'node:test';
import assert from 'node:assert/strict';
import { createWorkspaceReadouts, READOUTS } from '../../web/workspace/workspaceReadouts.js';
import { createWorkspaceState } from '../../web/workspace/workspaceState.js';
import { createWorkspaceAssetTools } from '../../web/ui/workspaceAssetTools.module.js';

function fakeClassList() {
  const set = new Set();
  return { set, toggle: (name, on) => (on ? set.add(name) : set.delete(name)) };
}

/** Every readout and control the two functions touch, as plain records. */
function fakeElements() {
  const doc = { activeElement: null };
  const elements = {};
  const keys = [...READOUTS.flatMap(([readout, input]) => [readout, input]), 'blackSpaceNumber', 'undoStroke', 'clearSculpt',
    'improveRelief', 'reliefCleanupLight', 'reliefCleanupNormal', 'reliefCleanupStrong', 'reliefCleanupReset',
    'recoverHeadroom', 'fitReliefBase', 'exportFinalPng', 'exportFinalPng8', 'addBasicText', 'addCircularText',
    'loadAssetPng', 'deleteSelectedText', 'deleteSelectedAsset', 'sculptRadius'];
  for (const key of keys) elements[key] ??= { value: '', textContent: '', disabled: false, classList: fakeClassList(), ownerDocument: doc };
  return { elements, doc };
}

function setup() {
  const state = createWorkspaceState();
  const { elements, doc } = fakeElements();
  const refreshed = [];
  const ctx = {
    state, elements,
    getActiveAssetOperation: createWorkspaceAssetTools({ state, elements }).getActiveAssetOperation,
    updateEditMenuAvailability: () => refreshed.push('edit'),
    updateOperationsStack: () => refreshed.push('stack'),
  };
  return { state, elements, doc, refreshed, ...createWorkspaceReadouts(ctx) };
}

test('readout texts', () => {
  const cases = [
    // [control, value, readout, text]
    ['sculptTool', 'push', 'toolValue', 'Raise'],
    ['sculptTool', 'pull', 'toolValue', 'Carve'],
    ['sculptTool', 'smooth', 'toolValue', 'Smooth'],
    ['sculptTool', 'grab', 'toolValue', 'Grab'],
    ['sculptTool', 'other', 'toolValue', 'Raise'],
    ['sculptHardness', 'hard', 'hardnessValue', 'Hard'],
    ['sculptHardness', '', 'hardnessValue', 'Medium'],
    ['sculptRadius', '70', 'radiusValue', '70 px'],
    ['sculptRadius', '', 'radiusValue', '0 px'],
    ['sculptStrength', '0.05', 'strengthValue', '0.050'],
    ['zHeightMm', '12', 'zHeightValue', '12.0 mm'],
    ['baseHeightMm', '0', 'baseHeightValue', '0.00'],
    ['baseSurfaceRange', '1', 'baseSurfaceRangeValue', '1.00'],
    ['blackSpacePercent', '7', 'blackSpaceValue', '7%'],
    ['circularTextAngle', '-90', 'circularTextAngleReadout', '-90 deg'],
    ['circularTextAngle', '-89.5', 'circularTextAngleReadout', '-89 deg'],
    ['circularTextSpan', '180', 'circularTextSpanReadout', '180 deg'],
    ['textBasicValue', '', 'textBasicValueReadout', 'TEXT'],
    ['textBasicValue', '   ', 'textBasicValueReadout', 'TEXT'],
    ['textBasicValue', '  Hi there ', 'textBasicValueReadout', 'Hi there'],
    ['circularTextValue', ' ', 'circularTextValueReadout', 'ARCTEXT'],
    ['textBasicFeather', '0.04', 'textBasicFeatherReadout', '0.040'],
    ['textBasicHeightMm', '0.5', 'textBasicHeightMmReadout', '0.50 mm'],
    ['assetHeightMm', '2', 'assetHeightMmReadout', '2.00 mm'],
    ['assetX', '', 'assetXReadout', '0.00'],
  ];
  for (const [control, value, readout, text] of cases) {
    const r = setup();
    r.elements[control].value = value;
    r.updateControlReadouts();
    assert.equal(r.elements[readout].textContent, text, `${control} = ${JSON.stringify(value)}`);
  }
});

test('the margin box follows the slider only while it does not have the focus', () => {
  const r = setup();
  r.elements.blackSpacePercent.value = '12';
  r.elements.blackSpaceNumber.value = '4';
  r.doc.activeElement = r.elements.blackSpaceNumber;
  r.updateControlReadouts();
  assert.equal(r.elements.blackSpaceNumber.value, '4');
  r.doc.activeElement = null;
  r.updateControlReadouts();
  assert.equal(r.elements.blackSpaceNumber.value, '12');
});

const READY_ONLY = ['blackSpacePercent', 'blackSpaceNumber', 'improveRelief', 'reliefCleanupLight', 'reliefCleanupNormal',
  'reliefCleanupStrong', 'recoverHeadroom', 'fitReliefBase', 'exportFinalPng', 'zHeightMm', 'baseHeightMm',
  'baseSurfaceRange', 'addBasicText', 'addCircularText', 'loadAssetPng'];
const ASSET_CONTROLS = ['assetScale', 'assetHeightMm', 'assetX', 'assetY', 'deleteSelectedAsset'];

test('enabled states follow the map, the strokes, the selection and the cleanup level', () => {
  const map = (state) => { state.baseDepth = new Float32Array(4); };
  const cases = [
    // [label, prepare, enabled keys beyond none, active cleanup button]
    ['no map', () => {}, [], null],
    ['no map, strokes and a selection', (s) => {
      s.operations.push({ id: 1, type: 'sculpt', enabled: true, strokes: [{}] }, { id: 'text-1', type: 'text' });
      s.activeTextOperationId = 'text-1';
    }, [], null],
    ['map, empty list', map, READY_ONLY, null],
    ['map and a stroke', (s) => { map(s); s.operations.push({ id: 1, type: 'sculpt', enabled: true, strokes: [{}] }); },
      [...READY_ONLY, 'undoStroke', 'clearSculpt'], null],
    ['map, an empty sculpt record first and strokes in a second', (s) => {
      map(s);
      s.operations.push({ id: 1, type: 'sculpt', enabled: true, strokes: [] }, { id: 2, type: 'sculpt', enabled: true, strokes: [{}] });
    }, READY_ONLY, null],
    ['cleanup Normal', (s) => { map(s); s.operations.push({ id: 'relief-cleanup', type: 'reliefCleanup', enabled: true, level: 'normal' }); },
      [...READY_ONLY, 'reliefCleanupReset'], 'reliefCleanupNormal'],
    ['a disabled cleanup record', (s) => { map(s); s.operations.push({ id: 'relief-cleanup', type: 'reliefCleanup', enabled: false, level: 'strong' }); },
      READY_ONLY, null],
    ['a circular text selected', (s) => {
      map(s);
      s.operations.push({ id: 'text-1', type: 'textCircular' });
      s.activeTextOperationId = 'text-1';
    }, [...READY_ONLY, 'deleteSelectedText'], null],
    ['an active text id naming nothing', (s) => { map(s); s.activeTextOperationId = 'text-9'; }, READY_ONLY, null],
    ['a depth asset selected', (s) => {
      map(s);
      s.operations.push({ id: 'asset-2', type: 'depthAsset' });
      s.activeAssetOperationId = 'asset-2';
    }, [...READY_ONLY, ...ASSET_CONTROLS], null],
  ];
  const all = [...READY_ONLY, 'undoStroke', 'clearSculpt', 'reliefCleanupReset', 'deleteSelectedText', ...ASSET_CONTROLS];
  for (const [label, prepare, enabled, active] of cases) {
    const r = setup();
    for (const key of all) r.elements[key].disabled = enabled.includes(key); // start from the opposite state
    prepare(r.state);
    r.updateActionButtons();
    assert.deepEqual(all.filter((key) => !r.elements[key].disabled).sort(), [...enabled].sort(), label);
    assert.equal(r.elements.exportFinalPng8.disabled, false, `${label}: 8-bit export stays enabled`);
    for (const key of ['reliefCleanupLight', 'reliefCleanupNormal', 'reliefCleanupStrong']) {
      assert.equal(r.elements[key].classList.set.has('is-active'), key === active, `${label}: ${key}`);
    }
    assert.deepEqual(r.refreshed, ['edit', 'stack'], `${label}: Edit menu and stack view refreshed`);
  }
});
