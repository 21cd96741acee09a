// Picking, spacing, stroke production, routing and undo, on a real slab mesh and camera in Node.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as THREE from '../../web/vendor/three.module.js';
import { buildSlabArrays, createSlabGeometry } from '../../web/core/meshPreviewGeometry.js';
import { createSculptController } from '../../web/ui/sculptController.js';
import {
  createWorkspaceSculpt, removeLastStrokeGroup, shouldIgnoreUndoShortcut,
} from '../../web/workspace/workspaceSculpt.js';

// A 33 × 33 flat map: a 32-cell grid with one vertex per pixel, seen from straight above.
const SIZE = 33;
const VIEW = 200;

function fakeCanvas() {
  const listeners = {};
  return {
    listeners,
    captured: new Set(),
    getBoundingClientRect: () => ({ left: 0, top: 0, width: VIEW, height: VIEW }),
    addEventListener(type, handler) { listeners[type] = handler; },
    removeEventListener(type, handler) { if (listeners[type] === handler) delete listeners[type]; },
    setPointerCapture(id) { this.captured.add(id); },
    hasPointerCapture(id) { return this.captured.has(id); },
    releasePointerCapture(id) { this.captured.delete(id); },
  };
}

function scene() {
  const depth = new Float32Array(SIZE * SIZE).fill(0.5);
  const mesh = new THREE.Mesh(
    createSlabGeometry(THREE, buildSlabArrays(depth, SIZE, SIZE, { heightScale: 6.5 })),
    new THREE.MeshBasicMaterial({ side: THREE.DoubleSide }),
  );
  mesh.updateMatrixWorld();
  const camera = new THREE.PerspectiveCamera(40, 1, 0.1, 1000);
  camera.position.set(0, 0, 260);
  camera.lookAt(0, 0, 0);
  camera.updateMatrixWorld();
  const canvas = fakeCanvas();
  return { THREE, mesh, camera, domElement: canvas };
}

// Client coordinates of a map pixel's centre on the top surface.
function clientAt(context, px, py) {
  const p = new THREE.Vector3((px / (SIZE - 1) - 0.5) * 120, (0.5 - py / (SIZE - 1)) * 120, 3.25).project(context.camera);
  return { clientX: ((p.x + 1) / 2) * VIEW, clientY: ((1 - p.y) / 2) * VIEW };
}

function pointerEvent(context, px, py, fields = {}) {
  return { pointerId: 1, button: 0, altKey: false, shiftKey: false, currentTarget: context.domElement, ...clientAt(context, px, py), ...fields };
}

test('a pick returns the map pixel under the pointer, rows counted from the top, and null off the mesh', () => {
  const context = scene();
  const controller = createSculptController({ getRaycastContext: () => context, getDepthSize: () => ({ width: SIZE, height: SIZE }) });
  for (const [px, py] of [[16, 16], [3, 5], [30, 2], [0, 32]]) {
    const point = controller.pickDepthPoint(pointerEvent(context, px, py));
    assert.deepEqual([point.x, point.y, point.index], [px, py, py * SIZE + px], `pixel ${px},${py}`);
    assert.ok(Math.abs(point.v - py / (SIZE - 1)) < 1e-4 && point.worldPoint instanceof THREE.Vector3);
  }
  assert.equal(controller.pickDepthPoint({ clientX: 1, clientY: 1 }), null, 'outside the slab');
  const noMap = createSculptController({ getRaycastContext: () => context, getDepthSize: () => ({ width: 0, height: SIZE }) });
  assert.equal(noMap.pickDepthPoint(pointerEvent(context, 16, 16)), null);
  const noMesh = createSculptController({ getRaycastContext: () => ({ ...context, mesh: null }), getDepthSize: () => ({ width: SIZE, height: SIZE }) });
  assert.equal(noMesh.pickDepthPoint(pointerEvent(context, 16, 16)), null);
});

test('points within a drag: the press and the first move always emit, later moves only 6 pixels on', () => {
  const context = scene();
  const controller = createSculptController({ getRaycastContext: () => context, getDepthSize: () => ({ width: SIZE, height: SIZE }) });
  const emitted = [];
  let ends = 0;
  controller.setOnPoint((point) => emitted.push([point.x, point.y]));
  controller.setOnEnd(() => { ends += 1; });
  controller.handlePointerDown(pointerEvent(context, 10, 10));
  assert.deepEqual(emitted, [], 'disabled controller ignores presses');
  controller.setEnabled(true);
  controller.handlePointerDown(pointerEvent(context, 10, 10));
  for (const [px, py] of [[11, 10], [15, 13], [15, 14], [15, 15], [19, 18]]) controller.handlePointerMove(pointerEvent(context, px, py));
  // (11,10) first move; (15,13) 5 px and (15,14) 5.66 px away: no; (15,15) 6.40 px: yes; (19,18) 5 px: no.
  assert.deepEqual(emitted, [[10, 10], [11, 10], [15, 15]]);
  // Disabling mid-drag ignores moves, but the release still ends the drag.
  controller.setEnabled(false);
  controller.handlePointerMove(pointerEvent(context, 30, 30));
  controller.handlePointerUp(pointerEvent(context, 30, 30));
  controller.handlePointerUp(pointerEvent(context, 30, 30));
  assert.deepEqual([emitted.length, ends], [3, 1]);
});

test('a move that brings the moves the browser held back applies the spacing rule to each, in order', () => {
  const context = scene();
  const controller = createSculptController({ getRaycastContext: () => context, getDepthSize: () => ({ width: SIZE, height: SIZE }) });
  controller.setEnabled(true);
  const emitted = [];
  controller.setOnPoint((point, event) => emitted.push([point.x, point.y, event.shiftKey]));
  const move = (last, held) => pointerEvent(context, ...last, { getCoalescedEvents: () => held.map(([px, py, shiftKey]) => pointerEvent(context, px, py, { shiftKey })) });
  controller.handlePointerDown(pointerEvent(context, 4, 4));
  // Held moves on a line 2 px apart, then off the mesh, then on again; the event itself is the last.
  controller.handlePointerMove(move([16, 4], [[6, 4, false], [8, 4, false], [10, 4, false], [12, 4, true], [14, 4, false], [-40, 4, false], [16, 4, false]]));
  // A move without held ones (an empty list) counts itself.
  controller.handlePointerMove(move([22, 4], []));
  assert.deepEqual(emitted, [[4, 4, false], [6, 4, false], [12, 4, true], [22, 4, false]]);
});

function workspaceFixture({ mode = 'sculpt', tool = 'push', strength = '0.05', radius = '70' } = {}) {
  const context = scene();
  const calls = [];
  const ring = { classList: new Set(['is-hidden']), style: {} };
  ring.classList.remove = ring.classList.delete;
  const ws = {
    state: {
      baseDepth: new Float32Array(SIZE * SIZE), width: SIZE, height: SIZE, operations: [], interactionMode: mode,
      meshPreview: { getRaycastContext: () => context, setOrbitEnabled: (on) => calls.push(['orbit', on]) },
    },
    elements: {
      sculptTool: { value: tool }, sculptStrength: { value: strength }, sculptRadius: { value: radius },
      sculptHardness: { value: '' }, sculptBrushCursor: ring, meshPreviewHost: context.domElement,
    },
    vars: { sculptController: null, activeSculptStrokeId: null, nextStrokeId: 1, pointerListenersAttached: false, pointerDomElement: null, sculptPointerHandlers: null, lastBrushPoint: null, textDragging: false },
    markDepthDirty: () => calls.push(['dirty']),
    updateActionButtons: () => calls.push(['buttons']),
    queueRender: (label) => calls.push(['render', label]),
    updateTextOperationPositionFromPoint: (point, label) => calls.push(['text', point.x, point.y, label]),
    updateAssetOperationPositionFromPoint: (point, label) => calls.push(['asset', point.x, point.y, label]),
  };
  const sculpt = createWorkspaceSculpt(ws);
  sculpt.ensureSculptController();
  sculpt.attachPointerListeners();
  const fire = (type, px, py, fields) => context.domElement.listeners[type](pointerEvent(context, px, py, fields));
  const drag = (points, fields) => {
    fire('pointerdown', ...points[0], fields);
    for (const p of points.slice(1)) fire('pointermove', ...p, fields);
    fire('pointerup', ...points.at(-1), fields);
  };
  const strokes = () => ws.state.operations.find((op) => op.type === 'sculpt')?.strokes ?? [];
  return { ws, sculpt, calls, ring, fire, drag, strokes, context };
}

test('each press is one stroke group with the brush settings; the tool and Shift set the sign', () => {
  const cases = [
    ['push', false, 0.05], ['push', true, -0.05], ['pull', false, -0.05], ['pull', true, 0.05], ['smooth', false, 0.05],
  ];
  for (const [tool, shiftKey, delta] of cases) {
    const { drag, strokes } = workspaceFixture({ tool });
    drag([[10, 10]], { shiftKey });
    assert.equal(strokes()[0].delta, delta, `${tool}${shiftKey ? '+Shift' : ''}`);
  }
  const { ws, drag, strokes, calls } = workspaceFixture({ strength: '', radius: '40' });
  drag([[10, 10], [20, 10], [28, 10]]);
  drag([[5, 25]]);
  assert.deepEqual(strokes().map((s) => s.strokeId), [1, 1, 1, 2]);
  assert.deepEqual(strokes()[0], {
    strokeId: 1, x: 10, y: 10, delta: 0.05, radius: 40, mode: 'push', hardness: 'medium',
    surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 30,
  });
  assert.equal(ws.state.operations.length, 1);
  assert.deepEqual(calls.slice(0, 3), [['dirty'], ['buttons'], ['render', 'Sculpting live depth...']]);
  assert.deepEqual(calls.at(-1), ['render', 'Live depth map updated.']);

  // A point while no press is open (a load cleared it mid-drag) forms its own group.
  const mid = workspaceFixture();
  mid.fire('pointerdown', 10, 10);
  mid.ws.vars.activeSculptStrokeId = null;
  mid.fire('pointermove', 20, 10);
  assert.deepEqual(mid.strokes().map((s) => s.strokeId), [1, 2]);
  assert.equal(mid.ws.vars.nextStrokeId, 3);

  const noMap = workspaceFixture();
  noMap.ws.state.baseDepth = null;
  noMap.drag([[10, 10]]);
  assert.equal(noMap.ws.state.operations.length, 0);
});

test('routing by mode: Alt and right presses do nothing; Text and Assets place instead of painting', () => {
  const sculptMode = workspaceFixture();
  sculptMode.drag([[10, 10]], { altKey: true });
  sculptMode.drag([[10, 10]], { button: 2 });
  assert.equal(sculptMode.strokes().length, 0);

  const text = workspaceFixture({ mode: 'text' });
  text.fire('pointermove', 8, 8);
  text.fire('pointerdown', 12, 6);
  text.fire('pointermove', 14, 6);
  text.fire('pointerup', 14, 6);
  text.fire('pointermove', 20, 20);
  assert.deepEqual(text.calls, [['text', 12, 6, 'Text placed.'], ['text', 14, 6, 'Text moved.']]);
  assert.equal(text.strokes().length, 0);

  const assets = workspaceFixture({ mode: 'assets' });
  assets.context.domElement.listeners.pointerdown({ pointerId: 1, button: 0, clientX: 1, clientY: 1, currentTarget: assets.context.domElement });
  assets.fire('pointermove', 14, 6);
  assert.deepEqual(assets.calls, [], 'a press off the mesh starts no drag');
  assets.fire('pointerdown', 12, 6);
  assert.deepEqual(assets.calls, [['asset', 12, 6, 'Asset placed.']]);
});

test('the brush ring follows the pointer, never shrinks below 12 pixels and hides on leaving', () => {
  const { fire, ring, sculpt, ws } = workspaceFixture({ radius: '8' });
  fire('pointermove', 16, 16);
  assert.equal(ring.classList.has('is-hidden'), false);
  const small = parseFloat(ring.style.width);
  ws.elements.sculptRadius.value = '1';
  sculpt.syncBrushCursorSize();
  assert.equal(ring.style.width, '12px');
  ws.elements.sculptRadius.value = '16';
  sculpt.syncBrushCursorSize();
  // A 16-pixel radius over 32 steps of a 120-unit plane, seen from 256.75 units with a 40° view.
  const expected = ((16 / 32) * 120) / (256.75 * Math.tan((20 * Math.PI) / 180)) * (VIEW / 2) * 2 * 1.06;
  assert.ok(Math.abs(parseFloat(ring.style.width) - expected) < 0.5, `${ring.style.width} vs ${expected}`);
  assert.ok(small >= 12 && parseFloat(ring.style.width) > small);
  fire('pointerleave', 16, 16);
  assert.equal(ring.classList.has('is-hidden'), true);
});

test('undo removes the last group, then the emptied entry; a third undo does nothing; clear always reports', () => {
  const { ws, drag, strokes, calls, sculpt } = workspaceFixture();
  drag([[10, 10], [20, 10]]);
  drag([[10, 20], [20, 20]]);
  ws.state.operations.push({ id: 'text-1', type: 'text' });
  sculpt.undoLastStroke();
  assert.deepEqual(strokes().map((s) => s.strokeId), [1, 1]);
  sculpt.undoLastStroke();
  assert.deepEqual(ws.state.operations.map((op) => op.type), ['text']);
  calls.length = 0;
  sculpt.undoLastStroke();
  assert.deepEqual(calls, []);
  sculpt.clearSculptOperations();
  assert.deepEqual(calls, [['dirty'], ['buttons'], ['render', 'Sculpt strokes cleared.']]);
  assert.deepEqual(ws.state.operations.map((op) => op.type), ['text']);
});

test('removeLastStrokeGroup and shouldIgnoreUndoShortcut', () => {
  const ids = (list) => list.map((s) => s.strokeId);
  const cases = [
    [[], []],
    [[1, 1, 2, 2], [1, 1]],
    [[1, 2, 1], [1, 2]],
    [[1, 1, null], [1, 1]],
    [[3, undefined, undefined], [3, undefined]],
  ];
  for (const [before, after] of cases) {
    assert.deepEqual(ids(removeLastStrokeGroup(before.map((strokeId) => ({ strokeId })))), after, JSON.stringify(before));
  }
  const element = (tagName, extra = {}) => ({ nodeType: 1, tagName, isContentEditable: false, ...extra });
  for (const [target, ignore] of [
    [element('input'), true], [element('TEXTAREA'), true], [element('select'), true],
    [element('div', { isContentEditable: true }), true], [element('canvas'), false], [null, false], [{ nodeType: 3 }, false],
  ]) {
    assert.equal(shouldIgnoreUndoShortcut(target), ignore, JSON.stringify(target));
  }
});
