// Random editing histories against a full recomposition from scratch: after every step the composite
// that the workspace reuses work for, the 2D picture kept from it and the fast mesh kept from it must
// equal, bit for bit, what the stack walk, the display picture and a fresh mesh build give.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createDepthComposition } from '../../web/workspace/workspaceComposition.js';
import { createReliefCorrections, createWorkspaceReliefCorrections } from '../../web/workspace/workspaceReliefCorrections.js';
import { getSculptOperation, removeLastStrokeGroup } from '../../web/workspace/workspaceSculpt.js';
import { renderStack, STACK_APPLIERS, STACK_BOUNDS, STACK_PARTIAL_APPLIERS } from '../../web/core/stackEngine.js';
import { applyFitReliefToBaseDepth, applyImproveReliefDepth, applyRecoverHeadroomDepth } from '../../web/core/reliefCorrections.js';
import { applyReliefCleanupDepth, RELIEF_CLEANUP_PRESETS } from '../../web/core/reliefCleanup.js';
import { appendSculptStroke, MAX_SCULPT_STROKES } from '../../web/operations/sculptOperation.js';
import { fillDisplayPixels, markUnitField, paddedDepthMapSize } from '../../web/core/depthMap.js';
import { createDepthPictureUpdater } from '../../web/core/depthPicture.js';
import { buildSlabArrays, fastSlabSteps, updateSlabArrays } from '../../web/core/meshPreviewGeometry.js';
import { isEmptyRect } from '../../web/core/depthChanges.js';
import { seededRandom } from './seededRandom.mjs';
import { installCanvasStandIn } from './textCanvasStandIn.mjs';
import { drainSteps, nextTurn } from '../../web/core/slicedRun.js';
import { createDepthAssetImage, createDepthAssetOperation } from '../../web/operations/depthAssetOperation.js';
import { sculptOperationBounds } from '../../web/operations/sculptOperation.js';
import {
  applyTextMask, clearTextShapes, createTextCircularOperation, createTextOperation, drawTextMask,
} from '../../web/operations/textOperation.js';

const canvasStandIn = installCanvasStandIn();

// The text drawn the plain way: afresh for every composition, nothing kept.
function textFromScratch(_base, working, width, height, op, zHeightMm) {
  if (!op || op.enabled === false || String(op.text ?? '').trim() === '') return;
  applyTextMask(working, width, height, op, zHeightMm, drawTextMask(width, height, op));
}

// A 24 × 16 stamp: a raised ring on transparent ground.
function stampImage() {
  const w = 24;
  const h = 16;
  const pixels = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      const r = Math.hypot((x - 11.5) / 11, (y - 7.5) / 7);
      const g = r < 1 ? Math.round(255 * (1 - Math.abs(r - 0.6) * 2)) : 0;
      pixels.set([g, g, g, r < 1 ? 255 : 0], (y * w + x) * 4);
    }
  }
  return createDepthAssetImage(pixels, w, h);
}
const STAMP = stampImage();

// Two stand-ins for text and assets: "boxMean" moves a box toward its own mean plus a lift (it reads
// and writes only inside its box, and says so); "global" adds to every pixel and gives no bounds.
function boxOf(op, width, height) {
  return { x0: Math.max(0, op.x0), y0: Math.max(0, op.y0), x1: Math.min(width - 1, op.x1), y1: Math.min(height - 1, op.y1) };
}
const TEST_APPLIERS = {
  ...STACK_APPLIERS,
  boxMean(_base, field, width, height, op, zHeightMm) {
    const box = boxOf(op, width, height);
    let sum = 0;
    for (let y = box.y0; y <= box.y1; y += 1) for (let x = box.x0; x <= box.x1; x += 1) sum += field[y * width + x];
    const mean = sum / ((box.x1 - box.x0 + 1) * (box.y1 - box.y0 + 1));
    for (let y = box.y0; y <= box.y1; y += 1) {
      for (let x = box.x0; x <= box.x1; x += 1) {
        const i = y * width + x;
        field[i] = Math.min(1, Math.max(0, field[i] * 0.5 + mean * 0.5 + op.lift / zHeightMm));
      }
    }
  },
  global(_base, field, _w, _h, op) {
    for (let i = 0; i < field.length; i += 1) field[i] = Math.min(1, field[i] + op.lift);
  },
};
const TEST_BOUNDS = { ...STACK_BOUNDS, boxMean: boxOf };
// Fails whenever it is applied: a composition stopped part way.
TEST_APPLIERS.boom = () => { throw new Error('boom'); };
const REFERENCE_APPLIERS = { ...TEST_APPLIERS, text: textFromScratch, textCircular: textFromScratch };
const TEXT_MODES = ['relief', 'engrave', 'overlayFlat'];
// The partial re-runs, counted, so the histories can be shown to take that path.
let partialRuns = 0;
const COUNTED_PARTIAL = Object.fromEntries(Object.entries(STACK_PARTIAL_APPLIERS).map(([type, part]) => [type, {
  accepts: part.accepts,
  apply: (...args) => { partialRuns += 1; part.apply(...args); },
}]));

function randomText(rand, id) {
  const common = {
    id, text: ['QM', 'A', 'RELIEF'][Math.floor(rand() * 3)], mode: TEXT_MODES[Math.floor(rand() * 3)], fontFamily: 'Arial',
    intensity: 0.3 + rand() * 0.7, feather: [0, 0.04, 0.15][Math.floor(rand() * 3)],
  };
  const op = rand() < 0.6
    ? createTextOperation({ ...common, x: rand(), y: rand(), size: 0.08 + rand() * 0.3 })
    : createTextCircularOperation({ ...common, cx: rand(), cy: rand(), radius: 0.1 + rand() * 0.3, fontSize: 0.2 + rand() * 0.4, startAngle: rand() * 360 - 180 });
  return Object.assign(op, { heightMm: 0.2 + rand() * 2 });
}

const W = 96;
const H = 80;

function makeWorkspace(seed, { inTurns = false } = {}) {
  const rand = seededRandom(seed);
  const map = new Float32Array(W * H);
  for (let y = 0; y < H; y += 1) {
    for (let x = 0; x < W; x += 1) {
      // Terraces for the surface gate, a dome, and noise for smoothing.
      map[y * W + x] = Math.min(1, Math.floor(x / 16) * 0.12 + Math.max(0, 0.4 - Math.hypot(x - 60, y - 36) / 60) + rand() * 0.04);
    }
  }
  const state = {
    cleanedOriginalBaseDepth: map, originalBaseWidth: W, originalBaseHeight: H, baseMarginPercent: 0,
    baseHeight: 0, baseSurfaceRange: 1, baseDepth: null, width: 0, height: 0, zHeightMm: 4, operations: [],
    cachedDepth: null, depthDirty: true, depthRevision: 0, reliefCleanupMetadata: null, isDirty: false,
  };
  // In turns, every turn of a composition is one step, so each test sees the most interleavings there are.
  const composition = createDepthComposition({
    state, corrections: createReliefCorrections(state), appliers: TEST_APPLIERS, bounds: TEST_BOUNDS, partial: COUNTED_PARTIAL, sliceMs: 0,
  });
  composition.rebuildBaseDepth();
  const relief = createWorkspaceReliefCorrections({ state, markDepthDirty: () => composition.markDepthDirty(), queueRender: () => {} });
  const compose = inTurns ? async () => (await composition.composeCurrentDepth()).depth : async () => composition.getCurrentDepth();
  return { state, composition, relief, rand, compose };
}

/** The composite from scratch: the stack walk over the base, then the corrections in order. */
function recompose(state) {
  const first = (type) => state.operations.find((op) => op && op.type === type);
  let field = renderStack(state.baseDepth, state.width, state.height, state.operations, state.zHeightMm, { appliers: REFERENCE_APPLIERS });
  const improve = first('improveRelief');
  if (improve?.enabled === true && improve.amount > 0) field = applyImproveReliefDepth(field, improve.amount);
  const cleanup = first('reliefCleanup');
  const metadataTarget = { width: state.width, height: state.height, reliefCleanupMetadata: null };
  if (cleanup?.enabled === true && Object.hasOwn(RELIEF_CLEANUP_PRESETS, cleanup.level)) {
    field = applyReliefCleanupDepth(field, cleanup.level, metadataTarget);
  }
  const fit = first('fitReliefToBase');
  if (fit?.enabled === true && fit.amount > 0) field = applyFitReliefToBaseDepth(field, fit.amount, state.baseDepth);
  const recover = first('recoverHeadroom');
  if (recover?.enabled === true && recover.amount > 0) field = applyRecoverHeadroomDepth(field, recover.amount);
  return { field, metadata: metadataTarget.reliefCleanupMetadata };
}

function sameBits(actual, expected, label) {
  assert.equal(actual.length, expected.length, `${label}: length`);
  const a = new Uint32Array(actual.buffer, actual.byteOffset, actual.length);
  const e = new Uint32Array(expected.buffer, expected.byteOffset, expected.length);
  for (let i = 0; i < e.length; i += 1) {
    if (a[i] !== e[i]) assert.fail(`${label}: differs at ${i}: ${actual[i]} vs ${expected[i]}`);
  }
}

function drag(ws, tool, nextStroke) {
  const { state, rand } = ws;
  const samples = 1 + Math.floor(rand() * 7);
  const radius = 8 + Math.floor(rand() * 17);
  const strength = 0.005 + rand() * 0.115;
  let x = Math.floor(rand() * (W + 10)) - 5;
  let y = Math.floor(rand() * (H + 10)) - 5;
  const strokeId = nextStroke();
  for (let s = 0; s < samples; s += 1) {
    appendSculptStroke(getSculptOperation(state), {
      strokeId, x, y, delta: tool === 'pull' ? -strength : strength, radius, mode: tool, hardness: ['soft', 'medium', 'hard'][s % 3],
      surfaceAware: rand() < 0.8, surfaceDepthThreshold: 0.3, surfaceDepthScale: Math.max(2, radius * 0.75),
    });
    x += Math.floor(rand() * 15) - 7;
    y += Math.floor(rand() * 15) - 7;
  }
}

function undo(state) {
  const index = state.operations.findIndex((op) => op && op.type === 'sculpt');
  const operation = state.operations[index];
  if (!operation || operation.strokes.length === 0) return;
  removeLastStrokeGroup(operation.strokes);
  if (operation.strokes.length === 0) state.operations.splice(index, 1);
}

const sculptCount = (state) => state.operations.find((op) => op.type === 'sculpt')?.strokes.length ?? 0;

/** One random edit, as the panels make them; returns its name. */
function randomStep(ws, nextStroke) {
  const { state, composition, relief, rand } = ws;
  const r = rand();
  if (r < 0.38) {
    const tool = ['push', 'pull', 'smooth', 'grab'][Math.floor(rand() * 4)];
    drag(ws, tool, nextStroke);
    return tool;
  }
  if (r < 0.46) { undo(state); return 'undo'; }
  if (r < 0.49) {
    state.operations = state.operations.filter((op) => op.type !== 'sculpt');
    return 'clear';
  }
  if (r < 0.55) {
    const [x0, y0] = [Math.floor(rand() * W) - 8, Math.floor(rand() * H) - 8];
    state.operations.push({ id: `box-${nextStroke()}`, type: 'boxMean', enabled: true, x0, y0, x1: x0 + 4 + Math.floor(rand() * 30), y1: y0 + 4 + Math.floor(rand() * 30), lift: rand() * 0.2 });
    return 'add box';
  }
  if (r < 0.58) {
    const boxes = state.operations.filter((op) => op.type === 'boxMean');
    if (boxes.length) { boxes[Math.floor(rand() * boxes.length)].lift = rand() * 0.2; return 'edit box'; }
    return 'no box to edit';
  }
  if (r < 0.63) {
    state.operations.push(createDepthAssetOperation({
      id: `asset-${nextStroke()}`, imageData: STAMP, cx: rand(), cy: rand(), scale: 0.1 + rand() * 0.4, rotation: rand() < 0.5 ? 0 : rand() * 90,
      mode: rand() < 0.5 ? 'relief' : 'engrave', intensity: 0.5 + rand() * 0.5, heightMm: 0.5 + rand(),
    }));
    return 'add asset';
  }
  if (r < 0.66) {
    const assets = state.operations.filter((op) => op.type === 'depthAsset');
    if (!assets.length) return 'no asset to edit';
    const asset = assets[Math.floor(rand() * assets.length)];
    if (rand() < 0.3) state.operations.splice(state.operations.indexOf(asset), 1);
    else { asset.cx = rand(); asset.cy = rand(); }
    return 'edit asset';
  }
  if (r < 0.7) {
    state.operations.push(randomText(rand, `text-${nextStroke()}`));
    return 'add text';
  }
  if (r < 0.73) {
    const texts = state.operations.filter((op) => op.type === 'text' || op.type === 'textCircular');
    if (!texts.length) return 'no text to edit';
    const text = texts[Math.floor(rand() * texts.length)];
    const edit = Math.floor(rand() * 4);
    if (edit === 0) state.operations.splice(state.operations.indexOf(text), 1);
    else if (edit === 1) Object.assign(text, text.type === 'text' ? { x: rand(), y: rand() } : { cx: rand(), cy: rand() });
    else if (edit === 2) text.mode = TEXT_MODES[Math.floor(rand() * 3)];
    else text.feather = rand() * 0.15;
    return 'edit text';
  }
  if (r < 0.745) {
    const others = state.operations.filter((op) => op.type === 'boxMean' || op.type === 'global');
    if (others.length) state.operations.splice(state.operations.indexOf(others[0]), 1);
    else state.operations.push({ id: 'g', type: 'global', enabled: true, lift: 0.02 });
    return 'toggle other op';
  }
  if (r < 0.775) {
    // The margin is refused while strokes exist, as the control does.
    if (sculptCount(state) === 0) { state.baseMarginPercent = Math.floor(rand() * 20); composition.rebuildBaseDepth(); return 'margin'; }
    return 'margin refused';
  }
  if (r < 0.805) {
    state.baseHeight = Math.round(rand() * 30) / 100;
    state.baseSurfaceRange = 0.2 + Math.round(rand() * 80) / 100;
    composition.rebuildBaseDepth();
    return 'scale';
  }
  if (r < 0.83) { state.zHeightMm = 1 + Math.round(rand() * 110) / 10; return 'relief height'; }
  if (r < 0.94) {
    const action = ['improveRelief', 'recoverHeadroom', 'fitReliefToBase', 'light', 'strong', 'reset', 'drop'][Math.floor(rand() * 7)];
    if (action === 'light' || action === 'strong') relief.setReliefCleanupLevel(action);
    else if (action === 'reset') relief.resetReliefCleanup();
    else if (action === 'drop') state.operations = state.operations.filter((op) => !['improveRelief', 'recoverHeadroom', 'fitReliefToBase'].includes(op.type));
    else relief[action === 'fitReliefToBase' ? 'fitReliefToBase' : action === 'improveRelief' ? 'improveRelief' : 'recoverHeadroom']();
    return `correction ${action}`;
  }
  return 'no change';
}

async function checkStep(ws, kept, label) {
  const { state, composition } = ws;
  composition.markDepthDirty();
  const changes = composition.getDepthChanges();
  const previousSerial = kept.serial;
  const field = await ws.compose();
  const expected = recompose(state);
  sameBits(field, expected.field, `${label}: composite`);
  assert.deepEqual(state.reliefCleanupMetadata, expected.metadata, `${label}: cleanup figures`);

  const rect = previousSerial === null ? null : changes.since(previousSerial);
  // Outside the rectangle reported, nothing changed since the last step.
  if (rect !== null && kept.previous && kept.previous.length === field.length) {
    for (let y = 0; y < state.height; y += 1) {
      for (let x = 0; x < state.width; x += 1) {
        const inside = !isEmptyRect(rect) && x >= rect.x0 && x <= rect.x1 && y >= rect.y0 && y <= rect.y1;
        if (!inside && !Object.is(field[y * state.width + x], kept.previous[y * state.width + x])) {
          assert.fail(`${label}: (${x}, ${y}) changed outside the reported rectangle`);
        }
      }
    }
  }

  // The 2D picture, kept in a plain buffer.
  if (!kept.words || kept.words.length !== field.length) kept.words = new Uint32Array(field.length);
  const pictureRect = kept.pictureSize === `${state.width}x${state.height}` ? rect : null;
  kept.picture.update(field, state.width, state.height, pictureRect, (x, y, w, h, words) => {
    for (let r = 0; r < h; r += 1) kept.words.set(words.subarray(r * w, (r + 1) * w), (y + r) * state.width + x);
  });
  kept.pictureSize = `${state.width}x${state.height}`;
  const picture = new Uint32Array(fillDisplayPixels(expected.field, new Uint8ClampedArray(field.length * 4)).buffer);
  sameBits(kept.words, picture, `${label}: 2D picture`);

  // The fast mesh, kept and updated where the depth changed.
  const options = { quality: 'fast', heightScale: 7.2, shape: kept.shape, clipping: { threshold: 0.985, baseColor: 0xd2ad66, markColor: 0xff2020 } };
  if (!kept.mesh || kept.mesh.layout.width !== state.width || kept.mesh.layout.height !== state.height || kept.mesh.layout.shape !== kept.shape) {
    kept.mesh = buildSlabArrays(field, state.width, state.height, options);
  } else if (rect === null) {
    kept.mesh = drainSteps(fastSlabSteps(field, state.width, state.height, options, kept.mesh));
  } else if (!isEmptyRect(rect)) {
    updateSlabArrays(kept.mesh, field, rect);
  }
  const fresh = buildSlabArrays(expected.field, state.width, state.height, options);
  sameBits(kept.mesh.positions, fresh.positions, `${label}: mesh positions`);
  sameBits(kept.mesh.normals, fresh.normals, `${label}: mesh normals`);
  sameBits(kept.mesh.colors, fresh.colors, `${label}: mesh colours`);

  kept.serial = changes.serial;
  kept.previous = Float32Array.from(field);
}

test('random histories: composite, 2D picture and fast mesh match a full recomposition after every step', async () => {
  const seen = new Set();
  // [seed, steps, mesh shape, composed in turns]
  for (const [seed, steps, shape, inTurns] of [[1, 160, 'rect', false], [2, 160, 'circle', false], [3, 120, 'rect', false], [4, 120, 'rect', true]]) {
    const ws = makeWorkspace(seed, { inTurns });
    let stroke = 0;
    const nextStroke = () => (stroke += 1);
    const kept = { serial: null, previous: null, picture: createDepthPictureUpdater(), words: null, pictureSize: '', mesh: null, shape };
    for (let step = 0; step < steps; step += 1) {
      const name = randomStep(ws, nextStroke);
      seen.add(name);
      await checkStep(ws, kept, `seed ${seed} step ${step} (${name})${inTurns ? ' in turns' : ''}`);
    }
  }
  for (const name of ['push', 'pull', 'smooth', 'undo', 'clear', 'add box', 'edit box', 'add asset', 'edit asset', 'add text', 'edit text', 'margin', 'scale', 'relief height', 'correction light']) {
    assert.ok(seen.has(name), `a ${name} step was taken`);
  }
  assert.ok(partialRuns > 20, `texts after the sculpt record were re-run over a part only (${partialRuns} times)`);
});

test('the 5000-sample cap: each sample past it drops the oldest and the composite still matches', async () => {
  const ws = makeWorkspace(7);
  const kept = { serial: null, previous: null, picture: createDepthPictureUpdater(), words: null, pictureSize: '', mesh: null, shape: 'rect' };
  const sculpt = getSculptOperation(ws.state);
  // A sample in front of the rest, with a stroke of its own, and a box after the sculpt record.
  appendSculptStroke(sculpt, { strokeId: 1, x: 10, y: 10, delta: 0.12, radius: 20, mode: 'push', hardness: 'hard' });
  for (let i = 1; i < MAX_SCULPT_STROKES - 2; i += 1) {
    appendSculptStroke(sculpt, { strokeId: 2 + Math.floor(i / 50), x: 40 + (i % 13), y: 30 + (i % 7), delta: 0.004, radius: 8, mode: i % 3 ? 'push' : 'smooth', hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 6 });
  }
  ws.state.operations.push({ id: 'box', type: 'boxMean', enabled: true, x0: 0, y0: 0, x1: 30, y1: 30, lift: 0.05 });
  await checkStep(ws, kept, 'filled');
  for (let i = 0; i < 4; i += 1) {
    appendSculptStroke(sculpt, { strokeId: 1000, x: 70, y: 60 + i * 3, delta: 0.05, radius: 12, mode: 'pull', hardness: 'soft' });
    await checkStep(ws, kept, `sample ${i + 1} at the cap`);
  }
  assert.equal(sculpt.strokes.length, MAX_SCULPT_STROKES);
  assert.notEqual(sculpt.strokes[0].x, 10, 'the first sample has gone');
  undo(ws.state);
  await checkStep(ws, kept, 'undo at the cap');
});

/** A drag of `count` samples across the field, one stroke id. */
function longDrag(state, strokeId, count, radius = 14) {
  for (let i = 0; i < count; i += 1) {
    appendSculptStroke(getSculptOperation(state), {
      strokeId, x: 6 + ((i * 5) % (W - 12)), y: 8 + Math.floor((i * 5) / (W - 12)) * 9, delta: 0.03, radius, mode: i % 4 ? 'push' : 'smooth',
      hardness: 'medium', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: Math.max(2, radius * 0.75),
    });
  }
}

const text = (id, x) => Object.assign(createTextOperation({ id, text: 'QM', mode: 'relief', fontFamily: 'Arial', intensity: 0.8, x, y: 0.5, size: 0.3 }), { heightMm: 1 });

test('in turns: an edit made between turns is left to the next composition', async () => {
  const ws = makeWorkspace(21, { inTurns: true });
  const { state, composition } = ws;
  longDrag(state, 1, 40);
  state.operations.push(text('text-1', 0.3), { id: 'box', type: 'boxMean', enabled: true, x0: 10, y0: 10, x1: 40, y1: 30, lift: 0.05 });
  ws.relief.improveRelief();
  await ws.compose();
  longDrag(state, 2, 10);
  composition.markDepthDirty();
  const expected = recompose(state).field;
  const revision = state.depthRevision;
  const pending = composition.composeCurrentDepth();
  assert.equal(composition.isComposing(), true, 'the composition runs over more than one turn');
  // Edits of every kind while it runs: samples, a record's field, a new record, the relief height.
  longDrag(state, 3, 5);
  state.operations.find((op) => op.id === 'text-1').x = 0.6;
  state.operations.find((op) => op.id === 'box').lift = 0.15;
  state.operations.push(text('text-2', 0.2));
  state.zHeightMm = 9;
  composition.markDepthDirty();
  const first = await pending;
  sameBits(first.depth, expected, 'the inputs as they stood when it started');
  assert.equal(first.revision, revision);
  assert.equal(state.depthDirty, true, 'the edits are still to be composed');
  sameBits(await ws.compose(), recompose(state).field, 'the next composition has them');
  assert.equal(state.depthDirty, false);
  // A replay under way while samples go from the front and the back of the list and others come.
  undo(state);
  composition.markDepthDirty();
  const replayed = recompose(state).field;
  const replaying = composition.composeCurrentDepth();
  assert.equal(composition.isComposing(), true);
  getSculptOperation(state).strokes.shift();
  undo(state);
  longDrag(state, 4, 7);
  composition.markDepthDirty();
  sameBits((await replaying).depth, replayed, 'the samples as they stood when the replay started');
  sameBits(await ws.compose(), recompose(state).field, 'and then as they stand');
});

test('in turns: a synchronous caller meanwhile finishes the composition under way, then composes what changed since', async () => {
  const ws = makeWorkspace(22, { inTurns: true });
  const { state, composition } = ws;
  longDrag(state, 1, 30);
  state.operations.push(text('text-1', 0.5));
  composition.markDepthDirty();
  const pending = composition.composeCurrentDepth();
  assert.equal(composition.isComposing(), true);
  const now = composition.getCurrentDepth();
  assert.equal(composition.isComposing(), false);
  sameBits(now, recompose(state).field, 'at once');
  assert.equal((await pending).depth, now, 'the one under way gives the same field');
  // An edit made while it ran: the synchronous caller composes that as well.
  const again = composition.composeCurrentDepth();
  longDrag(state, 2, 3);
  composition.markDepthDirty();
  sameBits(composition.getCurrentDepth(), recompose(state).field, 'with the edit');
  await again;
});

test('in turns: the field readers hold stays whole while a replay runs, and changes only where the replay did', async () => {
  const after = {
    nothing: () => [],
    'a text': () => [text('text-1', 0.45)],
    'a box reaching its whole bounds': () => [{ id: 'box', type: 'boxMean', enabled: true, x0: 0, y0: 0, x1: W - 1, y1: H - 1, lift: 0.02 }],
  };
  for (const [label, records] of Object.entries(after)) {
    for (const edit of ['undo', 'cap', 'clear']) {
      const ws = makeWorkspace(23, { inTurns: true });
      const { state, composition } = ws;
      longDrag(state, 1, 60);
      longDrag(state, 2, 60, 20);
      state.operations.push(...records());
      const held = await ws.compose();
      const copy = held.slice();
      const serial = composition.getDepthChanges().serial;
      if (edit === 'undo') undo(state);
      else if (edit === 'cap') getSculptOperation(state).strokes.shift();
      else state.operations = state.operations.filter((op) => op.type !== 'sculpt');
      composition.markDepthDirty();
      const pending = composition.composeCurrentDepth();
      let turns = 0;
      while (composition.isComposing()) {
        sameBits(held, copy, `${label}, ${edit}: turn ${turns}`);
        turns += 1;
        await nextTurn();
      }
      assert.ok(turns >= 1, `${label}, ${edit}: composed over more than one turn`);
      const { depth } = await pending;
      sameBits(depth, recompose(state).field, `${label}, ${edit}: composite`);
      const rect = composition.getDepthChanges().since(serial);
      if (depth === held) {
        assert.notEqual(rect, null, `${label}, ${edit}: the same field says where it changed`);
        for (let i = 0; i < depth.length; i += 1) {
          const x = i % W;
          const y = Math.floor(i / W);
          const inside = x >= rect.x0 && x <= rect.x1 && y >= rect.y0 && y <= rect.y1;
          if (!inside && !Object.is(depth[i], copy[i])) assert.fail(`${label}, ${edit}: (${x}, ${y}) changed outside ${JSON.stringify(rect)}`);
        }
      } else {
        assert.equal(rect, null, `${label}, ${edit}: another field is new everywhere`);
        sameBits(held, copy, `${label}, ${edit}: the field it replaced`);
      }
    }
  }
});

test('in turns: a composition that fails part way changes no composite, and the next one composes everything', async () => {
  const ws = makeWorkspace(24, { inTurns: true });
  const { state, composition } = ws;
  longDrag(state, 1, 30);
  state.operations.push({ id: 'box', type: 'boxMean', enabled: true, x0: 5, y0: 5, x1: 50, y1: 40, lift: 0.05 });
  const held = await ws.compose();
  const copy = held.slice();
  const serial = composition.getDepthChanges().serial;
  longDrag(state, 2, 30);
  state.operations.push({ id: 'boom', type: 'boom', enabled: true });
  composition.markDepthDirty();
  await assert.rejects(composition.composeCurrentDepth(), /boom/);
  assert.equal(state.cachedDepth, held);
  assert.equal(state.depthDirty, true);
  sameBits(held, copy, 'the composite readers hold');
  state.operations.pop();
  composition.markDepthDirty();
  sameBits(await ws.compose(), recompose(state).field, 'composed again');
  assert.equal(composition.getDepthChanges().since(serial), null, 'readers redo everything');
});

test('appending to a drag changes the composite only inside the new stamps', () => {
  const ws = makeWorkspace(11);
  const { composition, state } = ws;
  composition.getCurrentDepth();
  const sculpt = getSculptOperation(state);
  appendSculptStroke(sculpt, { strokeId: 1, x: 30, y: 30, delta: 0.05, radius: 10, mode: 'push', hardness: 'medium' });
  composition.markDepthDirty();
  composition.getCurrentDepth();
  const before = composition.getDepthChanges().serial;
  appendSculptStroke(sculpt, { strokeId: 1, x: 36, y: 30, delta: 0.05, radius: 10, mode: 'push', hardness: 'medium' });
  composition.markDepthDirty();
  composition.getCurrentDepth();
  assert.deepEqual(composition.getDepthChanges().since(before), { x0: 20, y0: 20, x1: 46, y1: 40 }, 'the segment from 30 to 36, radius 10');
  // A relief height change reaches text and assets only: nothing to redo here.
  state.zHeightMm = 9;
  composition.markDepthDirty();
  const serial = composition.getDepthChanges().serial;
  composition.getCurrentDepth();
  assert.equal(composition.getDepthChanges().serial, serial);
});

test('an operation\'s bounds hold everything it reads and writes', () => {
  const rand = seededRandom(5);
  const records = [];
  for (let n = 0; n < 12; n += 1) {
    records.push(createDepthAssetOperation({
      id: `asset-${n}`, imageData: STAMP, cx: rand() * 1.2 - 0.1, cy: rand() * 1.2 - 0.1, scale: 0.05 + rand() * 0.6,
      rotation: rand() * 360 - 180, mode: n % 2 ? 'relief' : 'engrave', intensity: 1, heightMm: 2, feather: rand() * 0.15,
    }));
    const strokes = [];
    for (let k = 0; k < 3; k += 1) {
      strokes.push({ strokeId: 1, x: Math.floor(rand() * 120) - 10, y: Math.floor(rand() * 100) - 10, delta: 0.1, radius: 8 + Math.floor(rand() * 20), mode: k % 2 ? 'smooth' : 'push', hardness: 'soft', surfaceAware: true, surfaceDepthThreshold: 0.3, surfaceDepthScale: 9 });
    }
    records.push({ id: 1, type: 'sculpt', enabled: true, strokes });
    records.push(randomText(rand, `text-${n}`));
  }
  for (const op of records) {
    const rect = TEST_BOUNDS[op.type](op, W, H, 4);
    const inside = (i) => !isEmptyRect(rect) && (i % W) >= rect.x0 && (i % W) <= rect.x1 && Math.floor(i / W) >= rect.y0 && Math.floor(i / W) <= rect.y1;
    const a = new Float32Array(W * H).map((_, i) => 0.3 + ((i * 7919) % 89) / 300);
    // The same field with everything outside the bounds changed.
    const b = a.map((v, i) => (inside(i) ? v : 1 - v));
    const outA = Float32Array.from(a);
    const outB = Float32Array.from(b);
    TEST_APPLIERS[op.type](null, outA, W, H, op, 4);
    TEST_APPLIERS[op.type](null, outB, W, H, op, 4);
    for (let i = 0; i < a.length; i += 1) {
      if (inside(i)) assert.ok(Object.is(outA[i], outB[i]), `${op.type} ${op.id}: (${i % W}, ${Math.floor(i / W)}) depends on what lies outside`);
      else assert.ok(Object.is(outA[i], a[i]), `${op.type} ${op.id}: (${i % W}, ${Math.floor(i / W)}) written outside`);
    }
  }
  assert.ok(isEmptyRect(sculptOperationBounds({ strokes: [] }, W, H)), 'a record without samples reaches nothing');
});

test('a text re-run over a rectangle gives the whole run inside it and writes nothing outside', () => {
  const rand = seededRandom(9);
  let tried = 0;
  for (let n = 0; n < 40; n += 1) {
    const op = randomText(rand, `text-${n}`);
    const part = STACK_PARTIAL_APPLIERS[op.type];
    if (!part.accepts(op)) {
      assert.equal(op.mode, 'overlayFlat', 'only the plateau needs the whole text');
      continue;
    }
    // Near-black ground on the left, so an engraving's rim is in play.
    const ground = new Float32Array(W * H).map((_, i) => Math.max(0, ((i % W) - 30) / 80) + ((i * 7919) % 13) / 400);
    const whole = Float32Array.from(ground);
    TEST_APPLIERS[op.type](null, whole, W, H, op, 4);
    const x0 = Math.floor(rand() * W);
    const y0 = Math.floor(rand() * H);
    const rect = { x0, y0, x1: Math.min(W - 1, x0 + Math.floor(rand() * 40)), y1: Math.min(H - 1, y0 + Math.floor(rand() * 40)) };
    const inPart = Float32Array.from(ground);
    part.apply(null, inPart, W, H, op, 4, rect);
    for (let i = 0; i < ground.length; i += 1) {
      const x = i % W;
      const y = Math.floor(i / W);
      const inside = x >= rect.x0 && x <= rect.x1 && y >= rect.y0 && y <= rect.y1;
      if (!Object.is(inPart[i], inside ? whole[i] : ground[i])) assert.fail(`${op.id} ${op.mode}: (${x}, ${y}) ${inside ? 'differs from the whole run' : 'written outside'}`);
    }
    tried += 1;
  }
  assert.ok(tried > 10);
});

test('a text is drawn once for its drawing inputs and field size, however often it is composed', () => {
  const { calls } = canvasStandIn;
  let counted = 0;
  const draws = () => calls.fillText - counted;
  const resetDraws = () => { counted = calls.fillText; };
  const [w, h] = [57, 43];
  clearTextShapes();
  const op = Object.assign(createTextOperation({ id: 'text-1', text: 'QM', mode: 'engrave', x: 0.5, y: 0.5, size: 0.3, intensity: 1 }), { heightMm: 1 });
  const field = () => new Float32Array(w * h).fill(0.02);
  const cases = [
    // [label, change, draws it causes]
    ['first composition', () => {}, 1],
    ['again', () => {}, 0],
    ['another height and intensity', () => Object.assign(op, { heightMm: 2, intensity: 0.4 }), 0],
    ['another feather and mode', () => Object.assign(op, { feather: 0.1, mode: 'relief' }), 0],
    ['moved', () => Object.assign(op, { x: 0.4 }), 1],
    ['moved back', () => Object.assign(op, { x: 0.5 }), 1],
    ['another text', () => Object.assign(op, { text: 'QN' }), 1],
    ['another font', () => Object.assign(op, { fontFamily: 'Georgia' }), 1],
  ];
  for (const [label, change, expected] of cases) {
    change();
    const reference = field();
    textFromScratch(null, reference, w, h, op, 4);
    resetDraws();
    const composed = field();
    STACK_APPLIERS.text(null, composed, w, h, op, 4);
    assert.equal(draws(), expected, `${label}: draws`);
    assert.deepEqual(composed, reference, label);
  }
  resetDraws();
  STACK_APPLIERS.text(null, new Float32Array(w * (h + 2)), w, h + 2, op, 4);
  assert.equal(draws(), 1, 'another field size draws again');
  clearTextShapes();
  STACK_APPLIERS.text(null, field(), w, h, op, 4);
  assert.equal(draws(), 2, 'a cleared store draws again');
});

test('a preparation takes as many readied fields as it is said to, and writes every value of each', () => {
  const asset = (id) => createDepthAssetOperation({ id, imageData: STAMP, cx: 0.4, cy: 0.5, scale: 0.3, rotation: 0, mode: 'relief', intensity: 1, heightMm: 1 });
  const strokes = () => {
    const record = { id: 1, type: 'sculpt', enabled: true, strokes: [] };
    appendSculptStroke(record, { strokeId: 1, x: 30, y: 30, delta: 0.1, radius: 9, mode: 'push', hardness: 'medium' });
    return record;
  };
  const cases = [
    // [label, operations, settings]
    ['a map alone', () => [], {}],
    ['a map with a margin', () => [], { baseMarginPercent: 10 }],
    ['an asset, no strokes', () => [asset('asset-1')], {}],
    ['an asset before the strokes', () => [asset('asset-1'), strokes()], {}],
    ['an asset after the strokes, base raised', () => [strokes(), asset('asset-2')], { baseHeight: 0.1 }],
    ['assets on both sides, a margin', () => [asset('asset-1'), strokes(), asset('asset-2')], { baseMarginPercent: 5 }],
  ];
  for (const [label, operations, settings] of cases) {
    const map = markUnitField(Float32Array.from({ length: W * H }, (_, i) => ((i * 13) % 97) / 96));
    const side = {
      cleanedOriginalBaseDepth: map, originalBaseWidth: W, originalBaseHeight: H, baseMarginPercent: 0, baseHeight: 0,
      baseSurfaceRange: 1, zHeightMm: 4, operations: operations(), reliefCleanupMetadata: null, ...settings,
    };
    const composition = createDepthComposition({ state: { ...side } });
    const count = composition.preparationFieldCount(W, H, side, side.operations);
    const { width, height } = paddedDepthMapSize(W, H, side.baseMarginPercent);
    // One more than said, each of values no stage leaves: a field taken is written whole.
    const fields = Array.from({ length: count + 1 }, () => new Float32Array(width * height).fill(NaN));
    const prepared = drainSteps(composition.prepareWorkspaceSteps(side, { fields }));
    const written = fields.filter((field) => !field.some(Number.isNaN));
    assert.equal(written.length, count, label);
    assert.ok(fields.filter((field) => !written.includes(field)).every((field) => field.every(Number.isNaN)), `${label}: the one more is left`);
    assert.ok(written.includes(prepared.field), `${label}: the composite is one of them`);
  }
});
