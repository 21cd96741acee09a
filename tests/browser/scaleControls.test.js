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
