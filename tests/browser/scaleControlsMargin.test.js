// The canvas margin and the 2D view on an 800 × 600 map. The 3D preview plays no part here, and on a
// software renderer a map this size would slow every step, so this browser runs without WebGL.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { loadMap, openWorkspace as openWorkspaceIn, setControl, squarePng, waitForStatus } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness({ extraArgs: ['--disable-software-rasterizer'] }); });
after(async () => { await harness?.close(); });

const openWorkspace = (options) => openWorkspaceIn(harness, options);
const load = (page, name, width, height) => loadMap(page, name, squarePng(width, height), { width, height });

test('a margin change re-sizes the base; the 2D view follows the window without composing', async () => {
  const page = await openWorkspace();
  await load(page, 'wide.png', 800, 600);

  // Typing shows the limited value at once and applies nothing until it is committed.
  await page.fill('#black-space-number', '75');
  assert.equal(await page.inputValue('#black-space-percent'), '50');
  assert.equal(await page.inputValue('#black-space-number'), '50');
  assert.equal(await page.textContent('#map-note'), '800 × 600');

  await setControl(page, '#black-space-percent', '10');
  await waitForStatus(page, 'Black space updated.');
  await page.waitForFunction(() => document.getElementById('map-note').textContent === '960 × 720', null, { timeout: 30000 });
  const view = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { state, elements } = workspace;
    return {
      original: [state.originalBaseWidth, state.originalBaseHeight], base: [state.width, state.height],
      inputs: [elements.blackSpacePercent.value, elements.blackSpaceNumber.value, elements.blackSpaceValue.textContent],
    };
  });
  assert.deepEqual(view.original, [800, 600]);
  assert.deepEqual(view.base, [960, 720]);
  assert.deepEqual(view.inputs, ['10', '10', '10%']);

  // A drawn stroke locks the margin.
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.state.operations.push({ id: 1, type: 'sculpt', enabled: true, strokes: [{ strokeId: 1, x: 5, y: 5, delta: 0.05, radius: 8 }] });
  });
  await setControl(page, '#black-space-percent', '20');
  assert.equal(await page.textContent('#status-text'), 'Clear Sculpt operation before changing black space.');
  assert.equal(await page.inputValue('#black-space-percent'), '10');

  // A composition that fails part way: a deep carve in the middle is stamped into the live composite, and
  // the sample after it cannot be read.
  const failure = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { width, height } = workspace.state;
    const [x, y] = [width >> 1, height >> 1];
    workspace.getSculptOperation().strokes.push(
      { strokeId: 2, x, y, delta: -0.9, radius: 12, mode: 'push', hardness: 'hard' },
      { strokeId: 2, x: x + 1, y, radius: 12, mode: 'push', get delta() { throw new Error('a sample that cannot be read'); } },
    );
    workspace.markDepthDirty();
    return workspace.renderAll().then(() => 'composed', (error) => error.message);
  });
  assert.equal(failure, 'a sample that cannot be read');
  // A resize redraws the picture last drawn whole at the new size, reading no depth. Only reads made
  // while the page handles the resize count: the diagnostics read on a delay of their own. A capture
  // listener on the window runs before the page's own, and one added now runs after it.
  const before = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.__composed = 0;
    let resizing = false;
    window.addEventListener('resize', () => { resizing = true; }, { capture: true });
    window.addEventListener('resize', () => { resizing = false; });
    for (const name of ['getCurrentDepth', 'composeCurrentDepth']) {
      const compose = workspace[name];
      workspace[name] = (...args) => { if (resizing) workspace.__composed += 1; return compose(...args); };
    }
    const canvas = workspace.elements.liveDepthCanvas;
    return [canvas.width, canvas.height];
  });
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.waitForFunction(([w, h]) => {
    const canvas = document.getElementById('live-depth-canvas');
    return canvas.width !== w || canvas.height !== h;
  }, before, { timeout: 10000 });
  const resized = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const canvas = workspace.elements.liveDepthCanvas;
    const rect = canvas.getBoundingClientRect();
    const ctx = canvas.getContext('2d');
    // The 4:3 picture is centred; the middle is the bright square, the far left edge the dark background.
    const at = (fx, fy) => ctx.getImageData(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1).data;
    return {
      size: [canvas.width, canvas.height], onScreen: [Math.round(rect.width * devicePixelRatio), Math.round(rect.height * devicePixelRatio)],
      centre: at(0.5, 0.5)[0], composed: workspace.__composed,
    };
  });
  assert.deepEqual(resized.size, resized.onScreen, 'the pixel buffer matches the size on screen');
  assert.ok(resized.centre > 200, `centre reads ${resized.centre}`);
  assert.equal(resized.composed, 0, 'nothing was composed');
});
