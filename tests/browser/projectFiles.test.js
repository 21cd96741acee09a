// Project files in Chromium, through the File menu: a relief with strokes, a text, an asset and a
// correction is saved as a download, opened in a fresh page, and composes to the same depth; the empty
// project reopens as it was; a file that is no project leaves the workspace alone.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { PNG } from 'pngjs';
import { startHarness } from './harness.mjs';
import { grayPng, openWorkspace, pollPage, waitForStatus } from './workspacePage.mjs';

const SHOTS = new URL('../../test-results/', import.meta.url);
let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const VIEW = { width: 1100, height: 720 };
/** A dome over a ramp: relief everywhere, so the brush and the correction both have work. */
const reliefPng = grayPng(64, 48, (x, y) => Math.round(60 + x + 90 * Math.exp(-((x - 32) ** 2 + (y - 24) ** 2) / 300)));

/** A soft-edged shaded disc on a dark ground: the asset loader cuts it out with a soft content mask. */
function stampPng(size) {
  const png = new PNG({ width: size, height: size });
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const r = Math.hypot(x - size / 2 + 0.5, y - size / 2 + 0.5) / (size / 2);
      const inside = Math.min(1, Math.max(0, (0.8 - r) * 8));
      const gray = Math.round(20 + inside * (120 + 100 * (1 - r)));
      png.data.set([gray, gray, gray, 255], (y * size + x) * 4);
    }
  }
  return PNG.sync.write(png);
}

const settled = (page) => pollPage(page, async () => {
  const { workspace } = await import('/workspace/workspaceDriver.js');
  return workspace.state.baseDepth !== null && !workspace.vars.renderQueued;
});

function workspaceFacts(page) {
  return page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { state, vars } = workspace;
    return {
      depth: Array.from(workspace.getCurrentDepth() ?? []),
      size: [state.width, state.height],
      operations: state.operations.map((op) => String(op.id)),
      dirty: state.isDirty,
      projectFileName: state.projectFileName,
      counters: [vars.nextTextOperationId, vars.nextStrokeId],
      status: document.getElementById('status-text').textContent,
    };
  });
}

async function sculptDrag(page) {
  await page.click('#mode-sculpt');
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2 - 40, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 40, y + 10, { steps: 10 });
  await page.mouse.up();
}

/** Opens the File menu and presses one of its items. */
async function fileMenu(page, item) {
  await page.click('#file-menu-trigger');
  await page.click(item);
}

/** File > Save (or Save As...) as a plain page: the download it starts. */
async function saveDownload(page, saveAs = false) {
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 60000 }),
    fileMenu(page, saveAs ? '#file-menu-save-project-as' : '#file-menu-save-project'),
  ]);
  return { name: download.suggestedFilename(), bytes: await readFile(await download.path()) };
}

/** File > Open Project..., then the file picked in the chooser; waits for the open's last status. */
async function openProject(page, name, buffer, status = `Opened ${name}.`) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), fileMenu(page, '#file-menu-open-project')]);
  await chooser.setFiles({ name, mimeType: 'application/zip', buffer });
  await waitForStatus(page, status);
}

test('strokes, a text, an asset and a correction, saved and opened in a fresh page, compose to the same depth', async () => {
  const page = await openWorkspace(harness, VIEW);
  await page.setInputFiles('#depth-input', { name: 'dome.png', mimeType: 'image/png', buffer: reliefPng });
  await waitForStatus(page, 'Loaded dome.png (64 × 48).');
  await settled(page);
  await sculptDrag(page);

  await page.click('#mode-text');
  await page.fill('#text-basic-value', 'Zoë');
  await page.click('#add-basic-text');
  await waitForStatus(page, 'Text added.');

  await page.click('#mode-assets');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#load-asset-png')]);
  await chooser.setFiles({ name: 'stamp.png', mimeType: 'image/png', buffer: stampPng(24) });
  await waitForStatus(page, 'Asset added.');

  await page.click('#mode-navigate');
  await page.click('#tab-relief');
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  await page.click('#relief-cleanup-strong');
  await waitForStatus(page, 'Relief cleanup strong.');
  await settled(page);
  const saved = await workspaceFacts(page);
  assert.deepEqual(saved.operations, ['1', 'text-1', 'asset-2', 'relief-cleanup']);
  assert.equal(saved.dirty, true);

  const file = await saveDownload(page);
  assert.equal(file.name, 'dome.zqr');
  assert.deepEqual([...file.bytes.subarray(0, 4)], [0x50, 0x4b, 0x03, 0x04]);
  const afterSave = await workspaceFacts(page);
  assert.deepEqual([afterSave.status, afterSave.dirty, afterSave.projectFileName], ['Project saved as dome.zqr.', false, 'dome.zqr']);

  const fresh = await openWorkspace(harness, VIEW);
  await openProject(fresh, 'dome.zqr', file.bytes);
  await settled(fresh);
  const opened = await workspaceFacts(fresh);
  assert.deepEqual([opened.status, opened.dirty, opened.projectFileName], ['Opened dome.zqr.', false, 'dome.zqr']);
  assert.deepEqual(opened.operations, saved.operations);
  assert.deepEqual(opened.size, saved.size);
  assert.deepEqual(opened.counters, [3, saved.counters[1]], 'new ids and strokes continue after the opened ones');
  // The stamp's depth and mask travel as 8-bit PNG samples; everything else is exact. An 8-bit step
  // of both, at the stamp's 0.125 of height, moves a pixel by well under 1/255.
  let worst = 0;
  let differing = 0;
  saved.depth.forEach((v, i) => {
    const d = Math.abs(v - opened.depth[i]);
    if (d > 0) differing += 1;
    worst = Math.max(worst, d);
  });
  assert.ok(worst < 1 / 255, `largest difference ${worst} over ${differing} samples`);
  await fresh.screenshot({ path: new URL('project-opened.png', SHOTS).pathname });

  // Save again after the open: same identity, same file name proposed.
  const again = await saveDownload(fresh);
  assert.equal(again.name, 'dome.zqr');

  // An edit after the save: Open asks once the file is picked, and a No keeps the workspace.
  await page.click('#relief-cleanup-light');
  await waitForStatus(page, 'Relief cleanup light.');
  const asked = [];
  page.once('dialog', (dialog) => { asked.push([dialog.type(), dialog.message()]); dialog.dismiss(); });
  const [reopen] = await Promise.all([page.waitForEvent('filechooser'), fileMenu(page, '#file-menu-open-project')]);
  await reopen.setFiles({ name: 'dome.zqr', mimeType: 'application/zip', buffer: file.bytes });
  await waitForStatus(page, 'Open canceled.');
  assert.deepEqual(asked, [['confirm', 'You have unsaved changes. Continue?']]);
  assert.equal((await workspaceFacts(page)).dirty, true);
  assert.deepEqual(fresh.consoleErrors, []);
  assert.deepEqual(page.consoleErrors, []);
});

test('the empty project reopens uniform, not cleaned to 0; a PNG given the project extension changes nothing', async () => {
  const page = await openWorkspace(harness, VIEW);
  await page.click('#new-blank-relief');
  await waitForStatus(page, 'Loaded blank-relief.png (1024 × 1024).');
  await settled(page);
  page.on('dialog', (dialog) => dialog.accept('Blank Start'));
  const file = await saveDownload(page, true);
  assert.equal(file.name, 'Blank Start.zqr');

  const fresh = await openWorkspace(harness, VIEW);
  await openProject(fresh, file.name, file.bytes);
  await settled(fresh);
  const base = await fresh.evaluate(async () => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    return { first: state.baseDepth[0], uniform: state.baseDepth.every((v) => v === state.baseDepth[0]), name: state.projectMetadata.projectName };
  });
  assert.deepEqual(base, { first: Math.fround(128 / 255), uniform: true, name: 'Blank Start' });

  const before = await workspaceFacts(fresh);
  const errors = fresh.consoleErrors.length;
  await openProject(fresh, 'picture.zqr', reliefPng, 'Project open failed.');
  const afterFailure = await workspaceFacts(fresh);
  assert.deepEqual({ ...afterFailure, status: '' }, { ...before, status: '' });
  assert.match(fresh.consoleErrors.slice(errors).join('\n'), /Project open failed: .*Invalid ZIP local header signature at offset 0\./);
});
