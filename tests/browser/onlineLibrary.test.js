// The online library inside the workspace: its button in the Assets panel, the remote catalogue at the
// project's endpoint (stubbed, or unreachable as on a machine without a network), and the map it needs.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { SAMPLE_NAMES, clickInDialog, dialogStatus, libraryView, openDialog } from './libraryPage.mjs';
import { grayPng, loadMap, openWorkspace, squarePng, waitForStatus } from './workspacePage.mjs';
import { LIBRARY_REMOTE_CATALOG_ENDPOINT } from '../../web/workspace/workspaceComponents.js';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

async function openAssetsPanel(page) {
  await page.click('#mode-assets');
  const library = page.locator('#panel-assets').getByRole('button', { name: 'Library', exact: true });
  await library.waitFor({ state: 'visible' });
  return library;
}

/** Resolves once the console warns that the remote catalogue could not be read. */
const remoteFailure = (page) => page.waitForEvent('console', {
  predicate: (m) => m.type() === 'warning' && m.text().startsWith(`Library catalog endpoint failed: ${LIBRARY_REMOTE_CATALOG_ENDPOINT}`),
  timeout: 20000,
});

test('offline and without a map, the library shows the sample catalogue and asks for a map', async () => {
  const page = await openWorkspace(harness, { width: 1100, height: 760 });
  const library = await openAssetsPanel(page);
  assert.equal(await library.isEnabled(), true, 'the library can be browsed without a map');
  // In a box of its own, inside Load PNG Asset's box and right before that button.
  assert.deepEqual(await page.evaluate(() => {
    const box = document.getElementById('load-asset-png').previousElementSibling;
    return [box.className, box.textContent, box.parentElement.className];
  }), ['control', 'Library', 'control']);

  const failed = remoteFailure(page);
  await library.click();
  await failed;
  const view = await libraryView(page);
  assert.deepEqual([view.cards, view.selected, view.add, view.status],
    [SAMPLE_NAMES, ['Beads Ring'], 'disabled', 'Load a depth map before inserting assets.']);
  await page.screenshot({ path: 'test-results/online-library-workspace.png' });
  await clickInDialog(page, 'Rope Ring');
  assert.equal((await libraryView(page)).status, 'Load a depth map before inserting assets.');
  assert.equal(await page.textContent('#status-text'), 'Load a depth map to begin.', 'a partial failure stays in the console');
});

test('the remote catalogue at the project\'s endpoint is merged after the sample, which keeps its ids', async () => {
  assert.match(LIBRARY_REMOTE_CATALOG_ENDPOINT, /^https:\/\/[^/@]+\/zqr-library\/library-index\.json$/);
  const page = await openWorkspace(harness, { width: 1100, height: 760 });
  await page.route(LIBRARY_REMOTE_CATALOG_ENDPOINT, (route) => route.fulfill({
    status: 200,
    headers: { 'Access-Control-Allow-Origin': '*' },
    contentType: 'application/json',
    body: JSON.stringify({
      version: 1,
      assets: [
        { id: 'beads_ring', name: 'Remote Beads', asset: 'beads.png' },
        { id: 'sun_disc', name: 'Sun Disc', category: 'textures', asset: 'sun.png' },
      ],
    }),
  }));
  await loadMap(page, 'square.png', squarePng(48, 48), { width: 48, height: 48 });
  await (await openAssetsPanel(page)).click();
  await dialogStatus(page, '');
  let view = await libraryView(page);
  assert.deepEqual([view.cards, view.add], [[...SAMPLE_NAMES, 'Sun Disc'], 'enabled']);
  await clickInDialog(page, 'Textures');
  view = await libraryView(page);
  assert.deepEqual([view.cards, view.preview], [['Wood Texture', 'Marble Texture', 'Metal Texture', 'Sun Disc'], ['Wood Texture', 'Textures · Wendmoor', 'FREE']]);
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).first().click();
  assert.equal((await libraryView(page)).open, false);
  assert.equal(await page.textContent('#status-text'), 'Loaded square.png (48 × 48).');
});

/** The composed depth as the export reads it, summed, with the asset records of the stack. */
const composed = (page) => page.evaluate(async () => {
  const { workspace } = await import('/workspace/workspaceDriver.js');
  const depth = workspace.getCurrentDepth();
  const assets = workspace.state.operations.filter((op) => op.type === 'depthAsset')
    .map((op) => ({ id: op.id, size: [op.imageData.width, op.imageData.height], preserve: op.preserveDepthAsset ?? null }));
  return { sum: depth.reduce((total, v) => total + v, 0), assets, mode: workspace.state.interactionMode };
});

test('inserting a sample stamp adds a depth asset and raises the map under its ring', async () => {
  const page = await openWorkspace(harness, { width: 1100, height: 760 });
  await loadMap(page, 'flat.png', grayPng(96, 96, () => 40), { width: 96, height: 96 });
  const before = await composed(page);
  assert.deepEqual(before.assets, []);

  const failed = remoteFailure(page);
  await (await openAssetsPanel(page)).click();
  await failed;
  const offline = await libraryView(page);
  assert.deepEqual([offline.cards, offline.status, offline.add], [SAMPLE_NAMES, '', 'enabled'], 'offline with a map, the line is clear');
  await clickInDialog(page, 'Thin Ring');
  await clickInDialog(page, 'Add Asset to Workspace');
  await waitForStatus(page, 'Added asset: Thin Ring.');
  assert.equal((await libraryView(page)).open, false, 'the dialog closes after a successful insertion');
  const after = await composed(page);
  assert.deepEqual(after.assets, [{ id: 'asset-1', size: [827, 827], preserve: null }]);
  assert.equal(after.mode, 'assets');
  assert.ok(after.sum > before.sum + 1, `the ring raises the map: ${before.sum} → ${after.sum}`);
  await page.screenshot({ path: 'test-results/online-library-inserted.png' });

  // A stamp the decoder cannot read keeps the dialog open and the stack as it was.
  await page.route('**/assets/borders/border_021.png', (route) => route.fulfill({
    status: 200, contentType: 'image/png', body: Buffer.concat([squarePng(8, 8).subarray(0, 33), Buffer.alloc(40)]),
  }));
  await (await openAssetsPanel(page)).click();
  await clickInDialog(page, 'Cells Texture');
  await clickInDialog(page, 'Add Asset to Workspace');
  await dialogStatus(page, 'Asset insert failed.');
  assert.equal((await libraryView(page)).open, true);
  assert.deepEqual((await composed(page)).assets.map((a) => a.id), ['asset-1']);
});

/** An icon file holding one PNG image, as icon editors write them. */
function icoOf(png, side) {
  const head = Buffer.alloc(22);
  head.writeUInt16LE(1, 2); // type: icon
  head.writeUInt16LE(1, 4); // one image
  head.writeUInt8(side, 6);
  head.writeUInt8(side, 7);
  head.writeUInt16LE(1, 10); // planes
  head.writeUInt16LE(32, 12); // bits a pixel
  head.writeUInt32LE(png.length, 14);
  head.writeUInt32LE(22, 18);
  return Buffer.concat([head, png]);
}

test('what the asset loader makes of a downloaded file decides the texts: a page, an icon, an oversized image', async () => {
  const oversized = Buffer.alloc(64);
  squarePng(8, 8).copy(oversized, 0, 0, 33);
  oversized.writeUInt32BE(9000, 16); // declared 9000 × 9000: past the loader's pixel limit, under its side limit
  oversized.writeUInt32BE(9000, 20);
  const files = {
    'page.png': { contentType: 'text/html', body: '<!doctype html><title>Moved</title><p>This stamp has moved.</p>' },
    'stamp.ico': { contentType: 'image/x-icon', body: icoOf(grayPng(24, 24, (x, y) => ((x - 12) ** 2 + (y - 12) ** 2 < 64 ? 250 : 20)), 24) },
    'huge.png': { contentType: 'image/png', body: oversized },
  };
  const page = await openWorkspace(harness, { width: 1100, height: 760 });
  await page.route('https://cdn.example.test/**', (route) => {
    const file = files[new URL(route.request().url()).pathname.slice(1)];
    return route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': '*' }, ...file });
  });
  await page.route(LIBRARY_REMOTE_CATALOG_ENDPOINT, (route) => route.fulfill({
    status: 200,
    headers: { 'Access-Control-Allow-Origin': '*' },
    contentType: 'application/json',
    body: JSON.stringify(Object.keys(files).map((name) => ({ id: name.split('.')[0], name, asset: `https://cdn.example.test/${name}` }))),
  }));
  await loadMap(page, 'flat.png', grayPng(64, 64, () => 40), { width: 64, height: 64 });

  const cases = [
    // [card, dialog line (null: closed after success), workspace line, asset records afterwards]
    ['page.png', 'Asset insert failed.', 'Asset load failed.', []],
    ['huge.png', 'Asset insert failed.', 'Asset load failed: 9000 × 9000 pixels is over the limit of 67108864 pixels (8192 × 8192).', []],
    ['stamp.ico', null, 'Added asset: stamp.ico.', [{ id: 'asset-1', size: [24, 24], preserve: null }]],
  ];
  for (const [card, dialogLine, workspaceLine, assets] of cases) {
    if (!(await libraryView(page)).open) {
      await (await openAssetsPanel(page)).click();
      await dialogStatus(page, '');
    }
    await clickInDialog(page, card);
    await clickInDialog(page, 'Add Asset to Workspace');
    await waitForStatus(page, workspaceLine, 20000);
    if (dialogLine) await dialogStatus(page, dialogLine);
    const view = await libraryView(page);
    assert.deepEqual([view.open, view.open ? view.status : null], [dialogLine !== null, dialogLine], card);
    assert.deepEqual((await composed(page)).assets, assets, card);
  }
  assert.equal(page.consoleErrors.some((t) => t.startsWith('Online library asset load failed:')), false, 'no file counts as a failed download');
});
