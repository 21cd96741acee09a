// The scale panel, the out-of-range toggle and the preview selects as a user meets them, and what is enabled when.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { loadMap, openWorkspace as openWorkspaceIn, pollPage, setControl, squarePng, waitForStatus } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const openWorkspace = (options) => openWorkspaceIn(harness, options);
const load = (page, name, width, height) => loadMap(page, name, squarePng(width, height), { width, height });

const MAP_COMMANDS = ['blackSpacePercent', 'blackSpaceNumber', 'improveRelief', 'reliefCleanupLight', 'reliefCleanupNormal',
  'reliefCleanupStrong', 'recoverHeadroom', 'fitReliefBase', 'exportFinalPng', 'zHeightMm', 'baseHeightMm',
  'baseSurfaceRange', 'addBasicText', 'addCircularText', 'loadAssetPng'];
const NEEDS_MORE = ['undoStroke', 'clearSculpt', 'reliefCleanupReset', 'assetScale', 'assetHeightMm', 'assetX', 'assetY',
  'deleteSelectedText', 'deleteSelectedAsset'];

function enabledStates(page) {
  return page.evaluate(([ready, more]) => import('/workspace/workspaceDriver.js').then(({ workspace }) => {
    const e = workspace.elements;
    const on = (keys) => keys.filter((k) => !e[k].disabled);
    return { ready: on(ready), more: on(more), always: on(['exportFinalPng8', 'sculptRadius', 'previewShape', 'toggleClipping']) };
  }), [MAP_COMMANDS, NEEDS_MORE]);
}

test('map-dependent controls are disabled before a load and enabled after it', async () => {
  const page = await openWorkspace();
  const before = await enabledStates(page);
  assert.deepEqual(before.ready, []);
  assert.deepEqual(before.more, []);
  assert.equal(before.always.length, 4, 'the always-on controls stay enabled');
  await load(page, 'square.png', 64, 48);
  const after = await enabledStates(page);
  assert.deepEqual(after.ready, MAP_COMMANDS);
  assert.deepEqual(after.more, [], 'no strokes, no cleanup level and no selection yet');
  assert.deepEqual(page.consoleErrors.filter((t) => !/Failed to load resource/.test(t)), []);
});

test('a scale slider re-renders the relief and updates its readout', async () => {
  const page = await openWorkspace();
  await load(page, 'square.png', 64, 48);
  const revision = await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.depthRevision);
  await setControl(page, '#base-height-mm', '0.25');
  await waitForStatus(page, 'Scale updated.');
  assert.equal(await page.textContent('#base-height-value'), '0.25');
  // The rendered copy shows the dark background lifted to the base elevation.
  await pollPage(page, async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return Math.abs(workspace.vars.lastRenderedDepth.depth[0] - 0.25) < 0.01;
  });

  await setControl(page, '#z-height-mm', '12');
  assert.equal(await page.textContent('#z-height-value'), '12.0 mm');
  const state = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return { zHeightMm: workspace.state.zHeightMm, revision: workspace.state.depthRevision };
  });
  assert.equal(state.zHeightMm, 12);
  assert.ok(state.revision >= revision + 2, 'both edits marked the depth dirty');
});

test('the out-of-range toggle and the preview selects', async () => {
  const page = await openWorkspace();
  const face = () => page.evaluate(() => {
    const b = document.getElementById('toggle-clipping');
    return [b.textContent, b.classList.contains('is-active'), b.getAttribute('aria-pressed')];
  });
  assert.deepEqual(await face(), ['Out of Range Warning: ON', true, 'true']);
  await page.evaluate(() => document.getElementById('toggle-clipping').click());
  assert.deepEqual(await face(), ['Out of Range Warning: OFF', false, 'false']);
  assert.equal(await page.textContent('#status-text'), 'Load a depth map to begin.', 'no render asked without a map');
  await page.evaluate(() => document.getElementById('toggle-clipping').click());
  assert.deepEqual(await face(), ['Out of Range Warning: ON', true, 'true']);

  await page.selectOption('#preview-shape', 'circle');
  await page.selectOption('#mesh-material-select', 'steel');
  const state = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.applyPreviewMaterial('gold');
    return { shape: workspace.state.previewShape, material: workspace.state.meshMaterialPreset, select: workspace.elements.meshMaterialSelect.value, dirty: workspace.state.isDirty };
  });
  assert.deepEqual(state, { shape: 'circle', material: 'brass', select: 'brass', dirty: false });
});

test('the 2D view keeps its picture until a new whole one is painted, and shows a change within the range at once', async () => {
  const page = await openWorkspace();
  const seen = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { createDepthChangeLog } = await import('/core/depthChanges.js');
    const { containRect } = await import('/workspace/workspaceScaleControls.js');
    const view = workspace.elements.liveDepthCanvas;
    const S = 1400;
    // Left half `left`, right half `right`: several turns of painting at this size.
    const halves = (left, right) => Float32Array.from({ length: S * S }, (_, i) => (i % S < S / 2 ? left : right));
    // The view's gray level at a point of the field, given as fractions of its width and height.
    const level = (u, v) => {
      const r = containRect(S, S, view.width, view.height);
      return view.getContext('2d').getImageData(Math.floor(r.x + u * r.width), Math.floor(r.y + v * r.height), 1, 1).data[0];
    };
    const out = {};
    const a = halves(0, 1);
    const first = workspace.drawContainedDepthMap(a, S, S, null);
    out.firstIsPromise = first instanceof Promise;
    await first;
    out.a = [level(0.25, 0.5), level(0.75, 0.5)];

    const log = createDepthChangeLog();
    const b = halves(1, 0);
    const second = workspace.drawContainedDepthMap(b, S, S, log);
    out.whilePainting = [level(0.25, 0.5), level(0.75, 0.5)];
    await second;
    out.b = [level(0.25, 0.5), level(0.75, 0.5)];

    // A block of 0.5 inside the range: painted and shown by the call itself.
    for (let y = 600; y < 800; y += 1) b.fill(0.5, y * S + 900, y * S + 1100);
    log.changedWithin({ x0: 900, y0: 600, x1: 1099, y1: 799 });
    out.smallIsImmediate = workspace.drawContainedDepthMap(b, S, S, log) === undefined;
    out.block = level(1000 / S, 700 / S);

    // The field changes while its whole picture is painted, past its old range: the picture ends as the field is.
    const cLog = createDepthChangeLog();
    const c = halves(0, 1);
    const third = workspace.drawContainedDepthMap(c, S, S, cLog);
    for (let y = 600; y < 800; y += 1) c.fill(2, y * S + 200, y * S + 400);
    cLog.changedWithin({ x0: 200, y0: 600, x1: 399, y1: 799 });
    const resized = workspace.drawContainedDepthMap(c, S, S, cLog);
    out.sameRun = resized === third;
    await third;
    out.c = [level(300 / S, 700 / S), level(0.25, 0.2), level(0.75, 0.5)];
    return out;
  });
  assert.deepEqual(seen, {
    firstIsPromise: true,
    a: [0, 255],
    whilePainting: [0, 255],
    b: [255, 0],
    smallIsImmediate: true,
    block: 128,
    sameRun: true,
    c: [255, 0, 128],
  });
  assert.deepEqual(page.consoleErrors, []);
});
