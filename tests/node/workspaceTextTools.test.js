import test from 'node:test';
import assert from 'node:assert/strict';
import {
  createWorkspaceTextTools, estimateCircularLetterSpacing, estimateCircularSpanDegrees,
} from '../../web/ui/workspaceTextTools.module.js';
import { createWorkspaceState, createDefaultAccordionGroupByPanel, createDriverVariables, createWorkspaceOperationIdFrom } from '../../web/workspace/workspaceState.js';

// Controls as plain records holding their value as text; the snapping of real sliders is the browser's
// (the browser test covers it), so these fakes keep what is written.
function fakeControl(value, extra = {}) {
  const classes = new Set();
  const attributes = {};
  return {
    value: String(value),
    ...extra,
    classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)), contains: (name) => classes.has(name) },
    setAttribute: (name, v) => { attributes[name] = v; },
    getAttribute: (name) => attributes[name],
  };
}

function setup() {
  const elements = {
    zHeightMm: fakeControl(4),
    textBasicValue: fakeControl('TEXT'), textBasicFont: fakeControl('Arial'), textBasicMode: fakeControl('relief'),
    textBasicModeRelief: fakeControl(''), textBasicModeEngrave: fakeControl(''), textBasicModeOverlay: fakeControl(''),
    textBasicSize: fakeControl(0.12), textBasicIntensity: fakeControl(0.6), textBasicFeather: fakeControl(0.04),
    textBasicHeightMm: fakeControl(0.5, { max: '4' }), textBasicX: fakeControl(0.5), textBasicY: fakeControl(0.5),
    circularTextValue: fakeControl('ARCTEXT'), circularTextFont: fakeControl('Arial'), circularTextMode: fakeControl('relief'),
    circularTextModeRelief: fakeControl(''), circularTextModeEngrave: fakeControl(''), circularTextModeOverlay: fakeControl(''),
    circularTextSize: fakeControl(0.18), circularTextIntensity: fakeControl(0.6), circularTextFeather: fakeControl(0.04),
    circularTextHeightMm: fakeControl(0.5, { max: '4' }), circularTextX: fakeControl(0.5), circularTextY: fakeControl(0.5),
    circularTextRadius: fakeControl(0.22), circularTextAngle: fakeControl(-90), circularTextSpan: fakeControl(180),
    circularTextDirection: fakeControl('cw'),
  };
  const state = createWorkspaceState();
  const vars = createDriverVariables();
  const log = [];
  const defaultAccordionGroupByPanel = createDefaultAccordionGroupByPanel();
  const tools = createWorkspaceTextTools({
    state, elements, defaultAccordionGroupByPanel,
    queueRender: (status) => log.push(`render:${status}`),
    markDepthDirty: () => log.push('dirty'),
    updateActionButtons: () => log.push('buttons'),
    updateControlReadouts: () => log.push('readouts'),
    createOperationId: (prefix) => createWorkspaceOperationIdFrom(vars, prefix),
  });
  return { tools, state, elements, log, vars, defaultAccordionGroupByPanel };
}

const withMap = () => {
  const context = setup();
  context.state.baseDepth = new Float32Array(4);
  return context;
};

test('span and letter spacing estimates, both ways', () => {
  const cases = [
    // [text, font size, span, spacing]
    ['ARCTEXT', 0.18, 180, 0.3], // the unclamped estimate is about 2.19
    ['  ABCDEFGHIJ ', 0.75, 45, -0.1],
    ['A', 0.18, 300, 0.06], // one character: always 0.06
    ['', 0.18, 300, 0.06],
    ['ABCD', 0, 0, estimateCircularLetterSpacing('ABCD', 0.18, 1, 180)], // 0 stands for the defaults
    ['ABCD', 'x', 'y', estimateCircularLetterSpacing('ABCD', 0.18, 1, 180)],
  ];
  for (const [text, size, span, spacing] of cases) {
    assert.equal(estimateCircularLetterSpacing(text, size, 0.22, span), spacing, `${JSON.stringify(text)} ${size} ${span}`);
  }
  const mid = estimateCircularLetterSpacing('ABCDEFGH', 0.6, 0.9, 200);
  assert.ok(mid > -0.1 && mid < 0.3);
  assert.ok(Math.abs(estimateCircularSpanDegrees('ABCDEFGH', 0.6, mid) - 200) < 1e-9, 'the span estimate inverts the spacing estimate');
  assert.equal(estimateCircularLetterSpacing('ABCDEFGH', 0.6, 0.02, 200), mid, 'the radius takes no part');
  assert.ok(Math.abs(estimateCircularSpanDegrees('ARCTEXT', 0.18, 0.3) - 63.3) < 0.05);
  assert.equal(estimateCircularSpanDegrees('', 0.18, 0.3), 180);
  assert.equal(estimateCircularSpanDegrees('AB', 0.18, 0), estimateCircularSpanDegrees('AB', 0.18, 0.06), 'a spacing of 0 shows as 0.06');
  assert.equal(estimateCircularSpanDegrees('A'.repeat(32), 0.75, 0.3), 330);
});

test('without a map nothing is created, and edits only refresh the readouts', () => {
  const { tools, state, log } = setup();
  assert.equal(tools.createBasicText(), null);
  assert.equal(tools.createCircularText(), null);
  tools.updateActiveTextOperationFromControls('Text resized.');
  tools.updateActiveCircularTextOperationFromControls();
  tools.updateTextOperationPositionFromPoint({ u: 0.2, v: 0.3 }, 'Text placed.');
  tools.deleteSelectedTextOperation();
  assert.deepEqual(state.operations, []);
  assert.deepEqual(log, ['readouts', 'readouts']);
});

test('Add Text and Add Circular Text build records from the blocks and make them active and selected', () => {
  const { tools, state, elements, log, defaultAccordionGroupByPanel } = withMap();
  state.activeAssetOperationId = 'asset-9';
  elements.textBasicValue.value = '  Hello ';
  elements.textBasicHeightMm.value = '3.5';
  elements.textBasicHeightMm.max = '2';
  const straight = tools.createBasicText();
  assert.deepEqual(straight, {
    id: 'text-1', type: 'text', enabled: true, text: 'Hello', mode: 'relief', fontFamily: 'Arial', intensity: 0.6,
    x: 0.5, y: 0.5, size: 0.12, feather: 0.04, heightMm: 2,
  });
  assert.deepEqual([state.activeTextOperationId, state.selectedOperationKey, state.activeAssetOperationId], ['text-1', 'text-1', null]);
  assert.deepEqual(log, ['buttons', 'dirty', 'render:Text added.']);

  // An empty circular box stores "ARCTEXT" but spaces it as the empty text it read.
  elements.circularTextValue.value = '';
  elements.circularTextDirection.value = 'ccw';
  const ring = tools.createCircularText();
  assert.deepEqual([ring.id, ring.text, ring.letterSpacing, ring.direction, ring.baseline, ring.heightMm], ['text-2', 'ARCTEXT', 0.06, 'ccw', 'outside', 0.5]);
  assert.equal(defaultAccordionGroupByPanel.text, 'circular');
  assert.deepEqual(state.operations.map((op) => op.id), ['text-1', 'text-2']);
  assert.equal(tools.getSelectedTextOperation(), ring);
  assert.equal(tools.getActiveTextOperation(), null, 'an edit of the straight block no longer reaches the straight text');
});

test('applying a block clamps every value, falls back on empty controls and recomputes the spacing', () => {
  const { tools, elements } = withMap();
  const straight = tools.createBasicText();
  Object.assign(elements.textBasicValue, { value: '   ' });
  Object.assign(elements.textBasicFont, { value: '' }); // a family the list does not offer leaves it empty
  Object.assign(elements.textBasicSize, { value: '0.6' });
  Object.assign(elements.textBasicX, { value: '' });
  Object.assign(elements.textBasicHeightMm, { value: '9' });
  elements.textBasicMode.value = 'engrave';
  tools.applyTextControlValues(straight);
  assert.deepEqual([straight.text, straight.fontFamily, straight.size, straight.x, straight.heightMm, straight.mode], ['TEXT', 'Arial', 0.4, 0.5, 4, 'engrave']);

  const ring = tools.createCircularText();
  ring.baseline = 'inside';
  Object.assign(elements.circularTextValue, { value: 'AB' });
  Object.assign(elements.circularTextSize, { value: '0.05' });
  Object.assign(elements.circularTextRadius, { value: '0.9' });
  Object.assign(elements.circularTextAngle, { value: '-500' });
  Object.assign(elements.circularTextSpan, { value: '90' });
  tools.applyCircularTextControlValues(ring);
  assert.deepEqual([ring.text, ring.fontSize, ring.radius, ring.startAngle, ring.baseline], ['AB', 0.08, 0.48, -360, 'outside']);
  assert.equal(ring.letterSpacing, estimateCircularLetterSpacing('AB', 0.08, 0.48, 90));
  tools.applyTextControlValues(null);
});

test('syncing a block from a record shows its values, 0 kept, missing fields at their defaults', () => {
  const { tools, elements, log } = withMap();
  tools.syncTextControlsFromOperation({ type: 'text', text: '', mode: 'overlayFlat', size: 0.6, intensity: 0, x: 0, heightMm: 7 });
  assert.deepEqual(
    ['textBasicValue', 'textBasicFont', 'textBasicMode', 'textBasicSize', 'textBasicIntensity', 'textBasicFeather', 'textBasicX', 'textBasicY', 'textBasicHeightMm']
      .map((key) => elements[key].value),
    ['TEXT', 'Arial', 'overlayFlat', '0.6', '0', '0.04', '0', '0.5', '4'],
  );
  assert.equal(elements.textBasicModeOverlay.classList.contains('is-active'), true);
  assert.equal(elements.textBasicModeOverlay.getAttribute('aria-pressed'), 'true');
  assert.equal(elements.textBasicModeRelief.getAttribute('aria-pressed'), 'false');
  assert.equal(log.at(-1), 'readouts');

  tools.syncCircularTextControlsFromOperation({ type: 'textCircular', text: 'ARCTEXT', fontSize: 0.18, letterSpacing: 0.3, direction: 'sideways' });
  assert.ok(Math.abs(Number(elements.circularTextSpan.value) - 63.3) < 0.05, 'the span slider gets the unrounded estimate to snap');
  assert.deepEqual([elements.circularTextDirection.value, elements.circularTextAngle.value, elements.circularTextRadius.value], ['cw', '-90', '0.22']);
  log.length = 0;
  tools.syncTextControlsFromOperation();
  tools.syncCircularTextControlsFromOperation();
  assert.deepEqual(log, [], 'no active text: nothing to show');
});

test('the height limit follows the relief height and pulls both sliders into range', () => {
  const { tools, elements, state } = setup();
  elements.textBasicHeightMm.value = '3';
  elements.zHeightMm.value = '2';
  tools.syncTextHeightLimit();
  assert.deepEqual([elements.textBasicHeightMm.max, elements.textBasicHeightMm.value, elements.circularTextHeightMm.value], ['2', '2', '0.5']);
  elements.zHeightMm.value = '0';
  tools.syncTextHeightLimit();
  assert.equal(elements.circularTextHeightMm.max, '0.05');
  elements.zHeightMm.value = '';
  state.zHeightMm = 6;
  tools.syncTextHeightLimit();
  assert.equal(elements.textBasicHeightMm.max, '6');
});

test('a press in Text mode places the active straight text, or creates one; a circular text blocks it', () => {
  const { tools, state, log } = withMap();
  tools.updateTextOperationPositionFromPoint({ u: 1.4, v: 0.25 }, 'Text placed.');
  const [created] = state.operations;
  assert.deepEqual([created.id, created.x, created.y], ['text-1', 1, 0.25]);
  assert.equal(log.at(-1), 'render:Text placed.');
  tools.updateTextOperationPositionFromPoint({ u: 0.3, v: 0.6 });
  assert.deepEqual([created.x, created.y, state.operations.length, log.at(-1)], [0.3, 0.6, 1, 'render:Text moved.']);
  tools.updateTextOperationPositionFromPoint(null, 'Text placed.');

  tools.createCircularText();
  log.length = 0;
  tools.updateTextOperationPositionFromPoint({ u: 0.9, v: 0.9 }, 'Text moved.');
  assert.deepEqual([log, created.x, state.operations.length], [[], 0.3, 2]);
});

test('delete removes the selected text from a new list and leaves the controls as they were', () => {
  const { tools, state, elements, log } = withMap();
  const first = tools.createBasicText();
  elements.textBasicSize.value = '0.3';
  const second = tools.createBasicText();
  const list = state.operations;
  tools.deleteSelectedTextOperation();
  assert.notEqual(state.operations, list);
  assert.deepEqual(state.operations, [first]);
  assert.deepEqual([state.activeTextOperationId, state.selectedOperationKey], [null, null]);
  assert.equal(log.at(-1), 'render:Selected text deleted.');
  assert.equal(elements.textBasicSize.value, '0.3');
  assert.notEqual(second.id, first.id);

  // A selection that names something else stays.
  state.activeTextOperationId = first.id;
  state.selectedOperationKey = 'relief-cleanup';
  tools.deleteSelectedTextOperation();
  assert.deepEqual([state.operations, state.selectedOperationKey], [[], 'relief-cleanup']);
  log.length = 0;
  tools.deleteSelectedTextOperation();
  assert.deepEqual(log, []);
});
