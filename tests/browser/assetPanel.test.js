// The Assets panel as a user meets it: load a PNG stamp, drag it in Assets mode, raise it, delete it.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import pngjs from 'pngjs';
import { startHarness } from './harness.mjs';
import { grayPng, loadMap, openWorkspace, pollPage, waitForStatus } from './workspacePage.mjs';

const { PNG } = pngjs;
let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

// A gentle left-to-right ramp, so the 2D view has something to compare against.
const rampPng = (width, height) => grayPng(width, height, (x) => 60 + Math.round((x / (width - 1)) * 80));
// A light disc on a dark ground: the stamp.
const discPng = (side) => grayPng(side, side, (x, y) => (Math.hypot(x - side / 2 + 0.5, y - side / 2 + 0.5) < side * 0.4 ? 230 : 20));

// What the 2D view's canvas holds, read back from the canvas itself so the page's scrolling cannot matter.
const view = (page) => page.evaluate(() => {
  const canvas = document.getElementById('live-depth-canvas');
  const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  return { width: canvas.width, height: canvas.height, data: Array.from(data) };
});
const same = (a, b) => a.width === b.width && a.height === b.height && a.data.every((v, i) => v === b.data[i]);

// Waits until the 2D view's picture passes `check`, and returns it.
async function waitForView(page, check, what) {
  for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
    const now = await view(page);
    if (check(now)) return now;
    await page.waitForTimeout(50);
  }
  throw new Error(`the 2D view never ${what}`);
}
const viewChangedFrom = (page, previous) => waitForView(page, (now) => !same(now, previous), 'changed');

const activeAsset = (page) => page.evaluate(async () => {
  const { workspace } = await import('/workspace/workspaceDriver.js');
  const op = workspace.getActiveAssetOperation();
  return op && { id: op.id, cx: op.cx, cy: op.cy, heightMm: op.heightMm, count: workspace.state.operations.length };
});

test('a PNG stamp is loaded, dragged in Assets mode, raised and deleted, and the 2D view follows', async () => {
  const page = await openWorkspace(harness, { width: 1280, height: 800 });
  await loadMap(page, 'ramp.png', rampPng(96, 64), { width: 96, height: 64 });
  assert.equal(await page.isDisabled('#load-asset-png'), false);
  await page.click('#mode-assets'); // Assets mode brings its panel up
  const start = await view(page);

  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#load-asset-png')]);
  await chooser.setFiles({ name: 'disc.png', mimeType: 'image/png', buffer: discPng(32) });
  await waitForStatus(page, 'Asset added.');
  const added = await viewChangedFrom(page, start);
  assert.deepEqual(await activeAsset(page), { id: 'asset-1', cx: 0.5, cy: 0.5, heightMm: 0.5, count: 1 });
  assert.equal(await page.getAttribute('#mode-assets', 'aria-pressed'), 'true', 'the workspace is in Assets mode');
  assert.equal(await page.isDisabled('#delete-selected-asset'), false);

  // Drag on the 3D preview from its middle toward its upper left.
  await pollPage(page, async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return Boolean(workspace.state.meshPreview?.getRaycastContext().mesh);
  });
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(centre.x, centre.y);
  await page.mouse.down();
  await page.mouse.move(centre.x - box.width * 0.12, centre.y - box.height * 0.1, { steps: 6 });
  await page.mouse.up();
  await waitForStatus(page, 'Asset moved.');
  const moved = await viewChangedFrom(page, added);
  const placed = await activeAsset(page);
  assert.ok(placed.cx < 0.45 && placed.cy < 0.5, `the asset moved up and left: ${placed.cx}, ${placed.cy}`);
  assert.equal(await page.inputValue('#asset-x'), String(Math.round(placed.cx * 100) / 100), 'the X slider follows');

  // Ten steps of 0.1 mm up the Asset Height slider, from the keyboard.
  await page.focus('#asset-height-mm');
  for (let i = 0; i < 10; i += 1) await page.keyboard.press('ArrowRight');
  await waitForStatus(page, 'Asset height updated.');
  assert.equal(await page.textContent('#asset-height-mm-readout'), '1.50 mm');
  assert.equal((await activeAsset(page)).heightMm, 1.5);
  await viewChangedFrom(page, moved);

  await page.click('#delete-selected-asset');
  await waitForStatus(page, 'Selected asset deleted.');
  assert.equal(await activeAsset(page), null);
  assert.equal(await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.operations.length), 0);
  await waitForView(page, (now) => same(now, start), 'returned to the map alone');
  assert.equal(await page.isDisabled('#delete-selected-asset'), true);
  assert.deepEqual(page.consoleErrors.filter((t) => !/Failed to load resource/.test(t)), []);
});

test('the page decodes a stamp with its alpha, keeps gray on the preserve path, and refuses an oversized file', async () => {
  const page = await openWorkspace(harness, { width: 1280, height: 800 });
  // Four pixels: opaque gray 200, gray 100 at alpha 128, a hidden white one, opaque black.
  const rgba = new PNG({ width: 4, height: 1 });
  rgba.data = Buffer.from([200, 200, 200, 255, 100, 100, 100, 128, 255, 255, 255, 0, 0, 0, 0, 255]);
  const decoded = await page.evaluate(async (bytes) => {
    const { loadDepthAssetFromFile } = await import('/operations/depthAssetOperation.js');
    const file = () => new File([new Uint8Array(bytes)], 'four.png', { type: 'image/png' });
    const kept = await loadDepthAssetFromFile(Object.assign(file(), { __preserveDepthAsset: true }));
    const cut = await loadDepthAssetFromFile(file());
    const list = (f) => Array.from(f, (v) => Math.round(v * 1000) / 1000);
    return { depth: list(kept.depth), mask: list(kept.contentMask), alpha: list(kept.alpha), cutSize: [cut.width, cut.height] };
  }, [...PNG.sync.write(rgba)]);
  assert.deepEqual(decoded.mask, [1, 1, 0, 1]);
  assert.deepEqual(decoded.alpha, [1, 0.502, 0, 1]);
  assert.ok(Math.abs(decoded.depth[0] - 200 / 255) < 0.002 && Math.abs(decoded.depth[1] - 100 / 255) < 0.01, `${decoded.depth}`);
  assert.deepEqual([decoded.depth[2], decoded.depth[3]], [0, 0]);
  assert.deepEqual(decoded.cutSize, [4, 1]);

  await loadMap(page, 'ramp.png', rampPng(48, 32), { width: 48, height: 32 });
  await page.click('#mode-assets');
  const before = await view(page);
  // Only a PNG signature and a header declaring 9000 × 9000: refused before anything is decoded.
  const head = Buffer.alloc(33);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]).copy(head);
  head.writeUInt32BE(9000, 16);
  head.writeUInt32BE(9000, 20);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#load-asset-png')]);
  await chooser.setFiles({ name: 'huge.png', mimeType: 'image/png', buffer: head });
  await waitForStatus(page, 'Asset load failed: 9000 × 9000 pixels is over the limit of 67108864 pixels (8192 × 8192).');
  assert.equal(await activeAsset(page), null);
  assert.equal(await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.operations.length), 0);
  assert.ok(same(await view(page), before), 'the 2D view is unchanged');
});
