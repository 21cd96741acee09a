// Start-up as a new user meets it: input that arrives while the modules still load, a missing 3D
// library, an export whose composition fails, and the page frame at two window sizes.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { startHarness } from './harness.mjs';
import { grayPng, loadMap, openWorkspace, pollPage, squarePng, waitForStatus, waitForWorkspaceReady } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const SHOTS = new URL('../../test-results/', import.meta.url);
mkdirSync(SHOTS, { recursive: true });

/** Holds every request for these module files back, as a slow disk would, until release() is called. */
async function holdModules(page, patterns) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  for (const pattern of patterns) {
    await page.route(pattern, async (route) => {
      await released;
      await route.continue();
    });
  }
  return release;
}

/** Spread of the gray levels in a screenshot of one element: 0 for a blank area. */
async function pictureSpread(page, selector) {
  const shot = await page.locator(selector).screenshot();
  const { PNG } = (await import('pngjs')).default;
  const { data } = PNG.sync.read(shot);
  let lo = 255;
  let hi = 0;
  for (let i = 0; i < data.length; i += 4) {
    const g = data[i + 1];
    if (g < lo) lo = g;
    if (g > hi) hi = g;
  }
  return hi - lo;
}

test('a map chosen while the modules still load is taken whole, with its 3D preview', async (t) => {
  const page = await harness.newPage({ width: 900, height: 640, path: null });
  t.after(() => page.context().close());
  const release = await holdModules(page, ['**/workspace/workspaceSculpt.js', '**/core/meshPreview.js']);
  await page.goto(harness.url + 'index.html', { waitUntil: 'commit' });
  await page.waitForSelector('#depth-input', { state: 'attached' });
  const early = await page.evaluate(() => ({
    ready: document.documentElement.dataset.workspaceReady ?? null,
    loadButtonDisabled: document.getElementById('load-depth-map').disabled,
    chooserDisabled: document.getElementById('depth-input').disabled,
  }));
  assert.deepEqual(early, { ready: null, loadButtonDisabled: true, chooserDisabled: true });
  await page.setInputFiles('#depth-input', { name: 'early.png', mimeType: 'image/png', buffer: squarePng(96, 72) });
  assert.equal(await page.evaluate(() => document.documentElement.dataset.workspaceReady ?? null), null, 'still starting once the file is chosen');

  release();
  await waitForWorkspaceReady(page);
  await waitForStatus(page, 'Loaded early.png (96 × 72).');
  await pollPage(page, async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return Boolean(workspace.state.meshPreview?.getRaycastContext().mesh);
  });
  await page.screenshot({ path: new URL('startup-early-input.png', SHOTS).pathname });
  assert.ok(await pictureSpread(page, '#mesh-preview-host') > 40, 'the 3D area shows the relief');
});

test('without the 3D library a map load and an empty project both end loaded, controls on', async (t) => {
  const page = await harness.newPage({ width: 900, height: 640, path: null });
  t.after(() => page.context().close());
  await page.route('**/vendor/three.module.js', (route) => route.fulfill({ status: 404, body: 'not found' }));
  await page.goto(harness.url + 'index.html');
  await waitForWorkspaceReady(page);

  const readBack = () => page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { elements, state } = workspace;
    return {
      improveEnabled: !elements.improveRelief.disabled,
      exportEnabled: !elements.exportFinalPng.disabled,
      message: elements.meshPreviewHost.textContent,
      isDirty: state.isDirty,
    };
  });
  const expected = {
    improveEnabled: true,
    exportEnabled: true,
    message: 'Mesh preview unavailable: missing or invalid local /vendor/three.module file.',
    isDirty: false,
  };
  await loadMap(page, 'flat.png', grayPng(40, 30, (x) => 60 + x), { width: 40, height: 30 });
  assert.deepEqual(await readBack(), expected, 'map load');

  await page.click('#new-blank-relief');
  await waitForStatus(page, 'Loaded blank-relief.png (1024 × 1024).');
  assert.deepEqual(await readBack(), expected, 'empty project');
});

test('an export whose composition throws says so on the status line', async (t) => {
  const page = await openWorkspace(harness, { width: 900, height: 640 });
  t.after(() => page.context().close());
  await loadMap(page, 'relief.png', squarePng(32, 32), { width: 32, height: 32 });
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.getCurrentDepth = () => { throw new Error('composition broke'); };
  });
  await page.click('#export-final-png');
  await waitForStatus(page, 'Export failed.');
  assert.ok(page.consoleErrors.some((text) => /composition broke/.test(text)), 'the detail is in the console');
});

test('at 1400 × 900 and 1180 × 800 both bars stay on screen and the page does not scroll itself', async (t) => {
  for (const [width, height] of [[1400, 900], [1180, 800]]) {
    const page = await openWorkspace(harness, { width, height });
    t.after(() => page.context().close());
    await loadMap(page, 'relief.png', squarePng(96, 72), { width: 96, height: 72 });
    await page.screenshot({ path: new URL(`startup-layout-${width}.png`, SHOTS).pathname });
    const frame = await page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const strip = document.querySelector('.tool-strip');
      return {
        topbarTop: box('.topbar').top,
        statusBottom: box('.statusbar').bottom,
        viewport: innerHeight,
        scrolled: document.scrollingElement.scrollTop,
        pageTaller: document.scrollingElement.scrollHeight > innerHeight,
        stripScrolls: strip.scrollHeight > strip.clientHeight,
        stripBottom: strip.getBoundingClientRect().bottom,
        statusTop: box('.statusbar').top,
      };
    });
    const where = `${width} × ${height}`;
    assert.equal(frame.topbarTop, 0, `${where}: top bar at the top`);
    assert.ok(frame.statusBottom <= frame.viewport, `${where}: status bar ends at ${frame.statusBottom}`);
    assert.equal(frame.scrolled, 0, `${where}: the page stays unscrolled`);
    assert.equal(frame.pageTaller, false, `${where}: the page is no taller than the window`);
    assert.ok(frame.stripScrolls && frame.stripBottom <= frame.statusTop, `${where}: the tool strip scrolls inside its column`);
  }
});

test('a disabled export button looks disabled', async (t) => {
  const page = await openWorkspace(harness, { width: 1400, height: 900 });
  t.after(() => page.context().close());
  const look = await page.evaluate(() => {
    const button = document.getElementById('export-final-png');
    const style = getComputedStyle(button);
    return { disabled: button.disabled, opacity: Number(style.opacity), cursor: style.cursor };
  });
  assert.deepEqual(look, { disabled: true, opacity: 0.45, cursor: 'not-allowed' });
});

test('a map loaded during a sculpt drag ends the drag: its release reports nothing on the new map', async (t) => {
  const page = await openWorkspace(harness, { width: 900, height: 640 });
  t.after(() => page.context().close());
  await loadMap(page, 'first.png', squarePng(96, 72), { width: 96, height: 72 });
  await page.click('#mode-sculpt');
  await pollPage(page, async () => Boolean((await import('/workspace/workspaceDriver.js')).workspace.state.meshPreview?.getRaycastContext().mesh));
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await pollPage(page, async () => (await import('/workspace/workspaceDriver.js')).workspace.state.operations.length > 0);

  page.on('dialog', (dialog) => dialog.accept()); // the stroke is an unsaved change
  await loadMap(page, 'second.png', squarePng(64, 48), { width: 64, height: 48 });
  await page.mouse.move(x + 30, y + 10, { steps: 4 });
  await page.mouse.up();
  const after = await page.evaluate(async () => {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return { status: document.getElementById('status-text').textContent, operations: workspace.state.operations.length };
  });
  assert.deepEqual(after, { status: 'Loaded second.png (64 × 48).', operations: 0 });
});

test('a file dropped on the page leaves the page, and the work in it, in place', async (t) => {
  const page = await openWorkspace(harness, { width: 900, height: 640 });
  t.after(() => page.context().close());
  await loadMap(page, 'relief.png', squarePng(32, 32), { width: 32, height: 32 });
  const handled = await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['not a map'], 'notes.txt', { type: 'text/plain' }));
    const target = document.getElementById('live-depth-canvas');
    return ['dragover', 'drop'].map((type) => {
      const event = new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    });
  });
  assert.deepEqual(handled, [true, true], 'the web view\'s own handling (opening the file) is prevented');
  assert.equal(new URL(page.url()).pathname, '/index.html');
});
