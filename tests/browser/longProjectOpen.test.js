// A long, fast sculpt history made with the brush on the preview, saved from the File menu and opened in a
// fresh page: the open shows its progress, composes what was saved, leaves the page answering clicks
// meanwhile, and gives way to a map loaded while it runs.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { PNG } from 'pngjs';
import { startHarness } from './harness.mjs';
import { grayPng, openWorkspace, pollPage, squarePng, waitForStatus } from './workspacePage.mjs';

const SHOTS = new URL('../../test-results/', import.meta.url);
let harness;
// SwiftShader compositing keeps the preview's frames off the page's thread, so drags stay quick.
before(async () => { harness = await startHarness({ gpu: 'swiftshader' }); });
after(async () => { await harness?.close(); });

const VIEW = { width: 1000, height: 700 };
const [W, H] = [384, 256];
/** A dome over a ramp, as large as the headless preview draws in good time. */
const reliefPng = grayPng(W, H, (x, y) => Math.round(40 + x / 4 + 110 * Math.exp(-((x - W / 2) ** 2 + (y - H / 2) ** 2) / 9000)));

const settled = (page) => pollPage(page, async () => {
  const { workspace } = await import('/workspace/workspaceDriver.js');
  return workspace.state.baseDepth !== null && !workspace.vars.renderQueued && !workspace.isComposing() && !workspace.state.depthDirty;
}, null, { timeout: 120000 });

/** Fast drags across the preview at the largest radius: few moves each, far apart. */
async function sculptFastDrags(page, drags) {
  await page.click('#mode-sculpt');
  await page.evaluate(() => {
    const radius = document.getElementById('sculpt-radius');
    radius.value = '180';
    radius.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  for (let d = 0; d < drags; d += 1) {
    const y = box.y + box.height * (0.3 + 0.4 * ((d * 7) % drags) / drags);
    await page.mouse.move(box.x + box.width * 0.3, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, y + box.height * 0.1, { steps: 4 });
    await page.mouse.up();
  }
}

/** The composite the page shows. */
const composite = (page) => page.evaluate(async () => Array.from((await import('/workspace/workspaceDriver.js')).workspace.getCurrentDepth()));

/**
 * In the page: a log of the status line's texts, and a hold on the next project open or load's
 * background cleanup, which waits until the test lets it go (window.__release).
 */
function watchAndHold(page) {
  return page.evaluate(async () => {
    const { workspaceReady } = await import('/workspace/workspaceDriver.js');
    const ws = await workspaceReady;
    window.__log = [];
    const status = document.getElementById('status-text');
    new MutationObserver(() => window.__log.push(status.textContent)).observe(status, { childList: true, characterData: true, subtree: true });
    const clean = ws.runBackgroundCleanupForDepthAsync ?? (async (input) => ws.runBackgroundCleanupForDepth(input));
    window.__hold = () => { window.__holds = 1; window.__held = false; };
    ws.runBackgroundCleanupForDepthAsync = async (input) => {
      if (window.__holds > 0) {
        window.__holds -= 1;
        await new Promise((resolve) => { window.__release = resolve; window.__held = true; });
      }
      return clean(input);
    };
  });
}

async function pickProject(page, name, buffer) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), (async () => {
    await page.click('#file-menu-trigger');
    await page.click('#file-menu-open-project');
  })()]);
  await chooser.setFiles({ name, mimeType: 'application/zip', buffer });
}

test('a long fast history opens in a fresh page with progress, the page answering meanwhile; a map loaded during an open wins', async () => {
  const page = await openWorkspace(harness, VIEW);
  await page.setInputFiles('#depth-input', { name: 'dome.png', mimeType: 'image/png', buffer: reliefPng });
  await waitForStatus(page, `Loaded dome.png (${W} × ${H}).`);
  await settled(page);
  await sculptFastDrags(page, 24);
  await settled(page);
  const samples = await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.getSculptOperation().strokes.length);
  assert.ok(samples >= 48, `${samples} samples recorded`);
  const expected = await composite(page);

  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), (async () => {
    await page.click('#file-menu-trigger');
    await page.click('#file-menu-save-project');
  })()]);
  const file = await readFile(await download.path());
  assert.equal(download.suggestedFilename(), 'dome.zqr');

  // The open, held at its map's cleanup: the page takes a click meanwhile, and the workspace is as it was.
  const fresh = await openWorkspace(harness, VIEW);
  await watchAndHold(fresh);
  await fresh.evaluate(() => window.__hold());
  await pickProject(fresh, 'dome.zqr', file);
  await fresh.waitForFunction(() => window.__held === true, null, { timeout: 60000 });
  await fresh.click('#tab-scale');
  assert.equal(await fresh.getAttribute('#tab-scale', 'aria-pressed'), 'true', 'the click took effect');
  const during = await fresh.evaluate(async () => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    return { status: document.getElementById('status-text').textContent, map: state.baseDepth };
  });
  assert.match(during.status, /^Loading depth map\.\.\./, 'the open is still under way');
  assert.equal(during.map, null, 'nothing is installed before the open ends');
  await fresh.evaluate(() => window.__release());
  await waitForStatus(fresh, 'Opened dome.zqr.', 120000);
  await settled(fresh);
  const log = await fresh.evaluate(() => window.__log);
  assert.ok(log.some((text) => /^Opening dome\.zqr\.\.\. \d+ %$/.test(text)), `progress shown: ${log.join(' | ')}`);
  const opened = await composite(fresh);
  assert.equal(opened.length, expected.length);
  const differing = opened.reduce((n, v, i) => n + (Object.is(v, expected[i]) ? 0 : 1), 0);
  assert.equal(differing, 0, 'the composed depth is the saved one, bit for bit');
  await fresh.screenshot({ path: new URL('long-project-opened.png', SHOTS).pathname });

  // Opened again and held; a map loaded meanwhile is the workspace once both have run.
  await fresh.evaluate(() => window.__hold());
  await pickProject(fresh, 'dome.zqr', file);
  await fresh.waitForFunction(() => window.__held === true, null, { timeout: 60000 });
  await fresh.setInputFiles('#depth-input', { name: 'square.png', mimeType: 'image/png', buffer: squarePng(200, 150) });
  await waitForStatus(fresh, 'Loaded square.png (200 × 150).');
  // Released: at its next step the open finds itself superseded and installs nothing.
  await fresh.evaluate(() => { window.__release(); return new Promise((resolve) => setTimeout(resolve, 0)); });
  await settled(fresh);
  const shown = await fresh.evaluate(async () => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    return {
      status: document.getElementById('status-text').textContent, name: state.originalFileName,
      size: [state.width, state.height], operations: state.operations.length, note: document.getElementById('map-note').textContent,
    };
  });
  assert.deepEqual(shown, { status: 'Loaded square.png (200 × 150).', name: 'square.png', size: [200, 150], operations: 0, note: '200 × 150' });
  // The 2D view shows the square: bright in the middle, dark at the edges.
  const view = PNG.sync.read(await fresh.locator('#live-depth-canvas').screenshot({ path: new URL('long-open-superseded.png', SHOTS).pathname }));
  const gray = (fx, fy) => view.data[(Math.floor(view.height * fy) * view.width + Math.floor(view.width * fx)) * 4];
  assert.ok(gray(0.5, 0.5) > 200, `middle ${gray(0.5, 0.5)}`);
  assert.ok(gray(0.5, 0.2) < 60 && gray(0.2, 0.5) < 60, `edges ${gray(0.5, 0.2)} ${gray(0.2, 0.5)}`);
  assert.deepEqual(fresh.consoleErrors, []);
  assert.deepEqual(page.consoleErrors, []);
});
