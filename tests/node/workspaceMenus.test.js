import test from 'node:test';
import assert from 'node:assert/strict';
import {
  applyOperationSelection, findOperationByKey, getOperationSummary,
} from '../../web/workspace/workspaceOperationsStack.js';
import {
  createWorkspaceEditCommands, duplicateOperationRecord, getEditMenuAvailability,
} from '../../web/workspace/workspaceEditCommands.js';
import { createWorkspaceMenus, isUndoShortcut } from '../../web/workspace/workspaceMenus.js';
import { createDefaultAccordionGroupByPanel, createDriverVariables, createWorkspaceOperationIdFrom, createWorkspaceState } from '../../web/workspace/workspaceState.js';
import { shouldIgnoreUndoShortcut } from '../../web/workspace/workspaceSculpt.js';

const asset = (id, extra = {}) => ({
  id, type: 'depthAsset', enabled: true, cx: 0.25, cy: 0.75, scale: 0.3,
  imageData: { width: 3, height: 2, depth: new Float32Array([0, 0.5, 1, 1, 0.5, 0]), alpha: new Float32Array(6).fill(1), contentMask: new Float32Array(6).fill(1) },
  ...extra,
});
const text = (id, extra = {}) => ({ id, type: 'text', enabled: true, text: 'TEXT', x: 0.5, y: 0.25, ...extra });
const circular = (id, extra = {}) => ({ id, type: 'textCircular', enabled: true, text: 'ARC', cx: 0.5, cy: 0.5, radius: 0.22, ...extra });
const sculpt = (strokes) => ({ id: 1, type: 'sculpt', enabled: true, strokes });

test('every kind of stack entry gets its title and detail line', () => {
  const cases = [
    [sculpt([]), 'Sculpt', 'Ready'],
    [{ id: 1, type: 'sculpt' }, 'Sculpt', 'Ready'],
    [sculpt([{}]), 'Sculpt', '1 stroke'],
    [sculpt([{}, {}, {}]), 'Sculpt', '3 strokes'],
    [text('text-1'), 'Text', '"TEXT" · 0.50, 0.25'],
    [text('text-1', { text: '' }), 'Text', '"TEXT" · 0.50, 0.25'],
    [text('text-1', { text: 'ABCDEFGHIJKLMNOPQRSTUV', x: 0.126, y: 1 }), 'Text', '"ABCDEFGHIJKLMNOPQR" · 0.13, 1.00'],
    // 18 characters as shown: a character outside the basic plane is not cut in half.
    [text('text-1', { text: `${'A'.repeat(17)}😀B` }), 'Text', `"${'A'.repeat(17)}😀" · 0.50, 0.25`],
    [text('text-1', { text: '<b>x</b>' }), 'Text', '"<b>x</b>" · 0.50, 0.25'],
    [circular('text-2'), 'Circular Text', '"ARC" · 0.50, 0.50 · r 0.22'],
    [circular('text-2', { text: '' }), 'Circular Text', '"ARCTEXT" · 0.50, 0.50 · r 0.22'],
    [asset('asset-3'), 'Asset', '3x2 · 0.25, 0.75'],
    [{ id: 'improve-relief', type: 'improveRelief', amount: 0.08 * 3 }, 'Improve Relief', 'Amount 0.24'],
    [{ id: 'relief-cleanup', type: 'reliefCleanup', level: 'strong' }, 'Relief Cleanup', 'Strong'],
    [{ id: 'relief-cleanup', type: 'reliefCleanup', level: 7 }, 'Relief Cleanup', 'Normal'],
    [{ id: 'fit-relief-base', type: 'fitReliefToBase', amount: 0.2 }, 'Fit Relief to Base', 'Amount 0.20'],
    [{ id: 'recover-headroom', type: 'recoverHeadroom', amount: 0.36 }, 'Recover Engraving Space', 'Amount 0.36'],
  ];
  for (const [entry, name, meta] of cases) {
    const summary = getOperationSummary(entry);
    assert.deepEqual([summary.name, summary.meta], [name, meta], JSON.stringify(entry));
    assert.equal(summary.type, entry.type);
    assert.equal(summary.key, String(entry.id));
    assert.equal(summary.operationId, String(entry.id));
  }
  assert.equal(getOperationSummary(sculpt([])).key, '1', 'the sculpt record\'s number becomes a text key');
  assert.equal(getOperationSummary(null), null);
  assert.equal(getOperationSummary(undefined), null);
});

test('the selected entry is the first whose key matches; no key selects nothing', () => {
  const first = text('text-1');
  const twin = text('text-1', { x: 0.9 });
  const operations = [sculpt([{}]), first, twin];
  assert.equal(findOperationByKey(operations, '1'), operations[0]);
  assert.equal(findOperationByKey(operations, 'text-1'), first);
  for (const key of [null, undefined, '', 'text-9']) assert.equal(findOperationByKey(operations, key), null, String(key));
});

test('selecting an entry sets the selection, one active record and the group that shows it', () => {
  // [entry, active text, active asset, remembered text group, remembered assets group, panel sync]
  const cases = [
    [asset('asset-2'), null, 'asset-2', 'straight', 'asset', 'syncAssetControlsFromOperation'],
    [text('text-3'), 'text-3', null, 'straight', 'asset', 'syncTextControlsFromOperation'],
    [circular('text-4'), 'text-4', null, 'circular', 'asset', 'syncCircularTextControlsFromOperation'],
    [sculpt([{}]), null, null, 'straight', 'asset', null],
    [{ id: 'improve-relief', type: 'improveRelief', amount: 0.08 }, null, null, 'straight', 'asset', null],
  ];
  for (const [entry, activeText, activeAsset, textGroup, assetsGroup, sync] of cases) {
    const state = { ...createWorkspaceState(), activeTextOperationId: 'text-9', activeAssetOperationId: 'asset-9' };
    const groups = { ...createDefaultAccordionGroupByPanel(), assets: 'other' };
    const result = applyOperationSelection(state, groups, getOperationSummary(entry));
    const label = entry.type;
    assert.equal(state.selectedOperationKey, String(entry.id), label);
    assert.deepEqual([state.activeTextOperationId, state.activeAssetOperationId], [activeText, activeAsset], label);
    assert.equal(groups.text, textGroup, label);
    assert.equal(groups.assets, entry.type === 'depthAsset' ? assetsGroup : 'other', label);
    assert.equal(result, sync, label);
  }
});

test('Edit availability needs a map; Undo needs strokes, Duplicate a text or asset, Delete also takes the strokes', () => {
  const strokes = [sculpt([{}])];
  // [map, operations, selected, undo, duplicate, delete]
  const cases = [
    [false, strokes, text('text-1'), false, false, false],
    [false, strokes, sculpt([{}]), false, false, false],
    [true, [], null, false, false, false],
    [true, [sculpt([])], null, false, false, false],
    [true, strokes, null, true, false, false],
    [true, strokes, text('text-1'), true, true, true],
    [true, [], circular('text-1'), false, true, true],
    [true, [], asset('asset-1'), false, true, true],
    [true, strokes, strokes[0], true, false, true],
    [true, [], { id: 'relief-cleanup', type: 'reliefCleanup' }, false, false, false],
    [true, [], { id: 'improve-relief', type: 'improveRelief' }, false, false, false],
  ];
  for (const [hasMap, operations, selected, undo, duplicate, remove] of cases) {
    assert.deepEqual(getEditMenuAvailability({ hasMap, operations, selected }),
      { undo, redo: false, duplicate, delete: remove }, `${hasMap} ${selected?.type}`);
  }
});

/** The edit commands over a workspace record whose callbacks only log what they were asked. */
function editSetup(operations, selectedKey) {
  const state = { ...createWorkspaceState(), baseDepth: new Float32Array(4), operations, selectedOperationKey: selectedKey };
  const vars = { ...createDriverVariables(), nextTextOperationId: 7 };
  const calls = [];
  const item = () => ({ disabled: false });
  const ctx = {
    state,
    elements: { editMenuUndo: item(), editMenuRedo: item(), editMenuDuplicate: item(), editMenuDelete: item() },
    defaultAccordionGroupByPanel: createDefaultAccordionGroupByPanel(),
    getSelectedOperationEntry: () => findOperationByKey(state.operations, state.selectedOperationKey),
    createWorkspaceOperationId: (prefix) => createWorkspaceOperationIdFrom(vars, prefix),
  };
  for (const name of ['syncTextControlsFromOperation', 'syncCircularTextControlsFromOperation', 'syncAssetControlsFromOperation',
    'updateAccordionUI', 'updateActionButtons', 'markDepthDirty', 'queueRender', 'setStatus',
    'deleteSelectedTextOperation', 'deleteSelectedAssetOperation', 'clearSculptOperations']) {
    ctx[name] = (...args) => calls.push([name, ...args]);
  }
  return { state, ctx, calls, ...createWorkspaceEditCommands(ctx) };
}

test('Duplicate Selected appends an independent copy under a new id and makes it the selection', () => {
  for (const [entry, prefix, sync, group] of [
    [asset('asset-2'), 'asset', 'syncAssetControlsFromOperation', ['assets', 'asset']],
    [text('text-2', { x: 0.3 }), 'text', 'syncTextControlsFromOperation', ['text', 'straight']],
    [circular('text-2'), 'text', 'syncCircularTextControlsFromOperation', ['text', 'circular']],
  ]) {
    const { state, ctx, calls, duplicateSelectedOperation } = editSetup([sculpt([{}]), entry], 'text-9');
    state.selectedOperationKey = entry.id;
    state.activeTextOperationId = entry.type === 'depthAsset' ? 'text-5' : null;
    duplicateSelectedOperation();
    const copy = state.operations[2];
    const label = entry.type;
    assert.equal(state.operations.length, 3, label);
    assert.equal(copy.id, `${prefix}-7`, label);
    assert.deepEqual({ ...copy, id: entry.id }, entry, `${label}: every other value is kept`);
    assert.equal(state.selectedOperationKey, copy.id, label);
    assert.deepEqual([state.activeTextOperationId, state.activeAssetOperationId],
      entry.type === 'depthAsset' ? [null, copy.id] : [copy.id, null], label);
    assert.equal(ctx.defaultAccordionGroupByPanel[group[0]], group[1], label);
    assert.deepEqual(calls.map(([name]) => name), [sync, 'updateAccordionUI', 'updateActionButtons', 'markDepthDirty', 'queueRender'], label);
    assert.equal(calls[0][1], copy, `${label}: the controls show the copy`);
    assert.deepEqual(calls.at(-1), ['queueRender', 'Selected operation duplicated.']);
  }

  const original = asset('asset-1');
  const copy = duplicateOperationRecord(original, 'asset-2');
  copy.imageData.depth[1] = 0.9;
  copy.cx = 0.1;
  assert.equal(original.imageData.depth[1], 0.5, 'the image data is not shared');
  assert.equal(original.cx, 0.25);
  assert.equal(original.id, 'asset-1');
});

test('Duplicate does nothing without a map, a selection or a duplicable entry', () => {
  for (const [operations, key, map] of [
    [[text('text-1')], 'text-1', null],
    [[text('text-1')], null, new Float32Array(1)],
    [[text('text-1')], 'text-2', new Float32Array(1)],
    [[sculpt([{}])], '1', new Float32Array(1)],
    [[{ id: 'improve-relief', type: 'improveRelief', amount: 0.1 }], 'improve-relief', new Float32Array(1)],
  ]) {
    const { state, calls, duplicateSelectedOperation } = editSetup(operations, key);
    state.baseDepth = map;
    duplicateSelectedOperation();
    assert.equal(state.operations.length, 1, String(key));
    assert.deepEqual(calls, [], String(key));
  }
});

test('Duplicate refuses an asset copy that would take the assets past their total, which an open refuses', () => {
  // Only the sizes count: two images of 5793² are just past the total, two of 5792² within it.
  const image = (side) => ({ width: side, height: side, depth: new Float32Array(1), alpha: new Float32Array(1), contentMask: new Float32Array(1) });
  for (const [side, duplicated] of [[5793, false], [5792, true]]) {
    const { state, calls, duplicateSelectedOperation } = editSetup([asset('asset-1', { imageData: image(side) })], 'asset-1');
    duplicateSelectedOperation();
    assert.equal(state.operations.length, duplicated ? 2 : 1, `${side}²`);
    assert.deepEqual(calls.at(-1), duplicated
      ? ['queueRender', 'Selected operation duplicated.']
      : ['setStatus', 'Duplicate failed: the assets together would be over the limit of 67108864 pixels (8192 × 8192).'], `${side}²`);
  }
});

test('Delete Selected runs the owning panel\'s delete on the selected entry, made active first', () => {
  for (const [entry, command, active] of [
    [asset('asset-2'), 'deleteSelectedAssetOperation', [null, 'asset-2']],
    [text('text-2'), 'deleteSelectedTextOperation', ['text-2', null]],
    [circular('text-2'), 'deleteSelectedTextOperation', ['text-2', null]],
    [sculpt([{}]), 'clearSculptOperations', [null, null]],
  ]) {
    const { state, calls, deleteSelectedOperationFromEditMenu } = editSetup([text('text-1'), entry], String(entry.id));
    // A stale active record must not be the one removed.
    state.activeTextOperationId = 'text-1';
    deleteSelectedOperationFromEditMenu();
    assert.deepEqual(calls, [[command]], entry.type);
    assert.deepEqual([state.activeTextOperationId, state.activeAssetOperationId], active, entry.type);
  }
  for (const key of [null, 'relief-cleanup']) {
    const { calls, deleteSelectedOperationFromEditMenu } = editSetup([{ id: 'relief-cleanup', type: 'reliefCleanup', level: 'light' }], key);
    deleteSelectedOperationFromEditMenu();
    assert.deepEqual(calls, [], String(key));
  }
});

test('the Edit items follow the availability rule', () => {
  const { state, ctx, updateEditMenuAvailability } = editSetup([sculpt([{}]), text('text-1')], '1');
  updateEditMenuAvailability();
  const disabled = (els) => [els.editMenuUndo, els.editMenuRedo, els.editMenuDuplicate, els.editMenuDelete].map((el) => el.disabled);
  assert.deepEqual(disabled(ctx.elements), [false, true, true, false]);
  state.selectedOperationKey = 'text-1';
  updateEditMenuAvailability();
  assert.deepEqual(disabled(ctx.elements), [false, true, false, false]);
  state.baseDepth = null;
  updateEditMenuAvailability();
  assert.deepEqual(disabled(ctx.elements), [true, true, true, true]);
});

test('the undo shortcut: Ctrl or Cmd with Z alone, never a repeat', () => {
  const cases = [
    [{ ctrlKey: true, key: 'z' }, true],
    [{ metaKey: true, key: 'z' }, true],
    [{ ctrlKey: true, key: 'Z' }, true],
    [{ ctrlKey: true, key: 'z', repeat: true }, false],
    [{ ctrlKey: true, shiftKey: true, key: 'Z' }, false],
    [{ ctrlKey: true, altKey: true, key: 'z' }, false],
    [{ key: 'z' }, false],
    [{ ctrlKey: true, key: 'y' }, false],
    [{ ctrlKey: true }, false],
  ];
  for (const [event, expected] of cases) assert.equal(isUndoShortcut(event), expected, JSON.stringify(event));
});

test('the shortcut undoes only when there are strokes and the press is not in a field', () => {
  const element = (tagName, extra = {}) => ({ nodeType: 1, tagName, ...extra });
  // [operations, target, undone]
  const cases = [
    [[sculpt([{}])], element('CANVAS'), true],
    [[sculpt([{}])], element('INPUT'), false],
    [[sculpt([{}])], element('textarea'), false],
    [[sculpt([{}])], element('SELECT'), false],
    [[sculpt([{}])], element('DIV', { isContentEditable: true }), false],
    [[sculpt([])], element('CANVAS'), false],
    [[], element('CANVAS'), false],
  ];
  for (const [operations, target, undone] of cases) {
    let undos = 0;
    const ctx = { state: { ...createWorkspaceState(), operations }, elements: {}, shouldIgnoreUndoShortcut, undoLastStroke: () => { undos += 1; } };
    const event = { ctrlKey: true, key: 'z', target, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
    createWorkspaceMenus(ctx).handleUndoShortcut(event);
    const label = `${target.tagName} with ${operations[0]?.strokes?.length ?? 'no'} strokes`;
    assert.equal(undos, undone ? 1 : 0, label);
    assert.equal(event.defaultPrevented, undone, `${label}: the press is left to the web view unless it undoes`);
  }
});
