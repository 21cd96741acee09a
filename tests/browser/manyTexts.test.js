// A project of many large texts, opened through the File menu: what the workspace keeps of their drawn
// masks stays within its budget however many texts the file holds, and the page reads that figure.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { startHarness } from './harness.mjs';
import { grayPng, loadMap, openWorkspace, pollPage, waitForStatus, withTexts } from './workspacePage.mjs';

const SHOTS = new URL('../../test-results/', import.meta.url);
const VIEW = { width: 1000, height: 680 };
let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

async function fileMenu(page, item) {
  await page.click('#file-menu-trigger');
  await page.click(item);
}

const settled = (page) => pollPage(page, async () => {
  const { workspace } = await import('/workspace/workspaceDriver.js');
  return workspace.state.baseDepth !== null && !workspace.vars.renderQueued;
});

async function openProject(page, name, buffer) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), fileMenu(page, '#file-menu-open-project')]);
  await chooser.setFiles({ name, mimeType: 'application/zip', buffer });
  await waitForStatus(page, `Opened ${name}.`);
  await settled(page);
  return page.evaluate(async () => {
    const { textCacheUse } = await import('/operations/textOperation.js');
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return { ...textCacheUse(), texts: workspace.state.operations.filter((op) => op.type === 'text').length };
  });
}

test('25 large texts open with the kept text masks within their budget, far below what all of them take', async () => {
  const page = await openWorkspace(harness, VIEW);
  await loadMap(page, 'ramp.png', grayPng(160, 120, (x, y) => 40 + x + (y >> 1)), { width: 160, height: 120 });
  await page.click('#mode-text');
  await page.fill('#text-basic-value', 'ZOE');
  await page.click('#add-basic-text');
  await waitForStatus(page, 'Text added.');
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), fileMenu(page, '#file-menu-save-project')]);
  const saved = await readFile(await download.path());

  const one = await openProject(await openWorkspace(harness, VIEW), 'one.zqr', withTexts(saved, 1));
  const fresh = await openWorkspace(harness, VIEW);
  const many = await openProject(fresh, 'many.zqr', withTexts(saved, 25));
  assert.deepEqual([one.texts, many.texts], [1, 25]);
  assert.equal(many.budget, one.budget, 'the same field, the same budget');
  assert.ok(one.bytes > 0 && 25 * one.bytes > many.budget, `one text keeps ${one.bytes} bytes; the budget is ${many.budget}`);
  assert.ok(many.bytes <= many.budget, `25 texts keep ${many.bytes} bytes of ${many.budget}`);
  await fresh.screenshot({ path: new URL('many-texts-opened.png', SHOTS).pathname });
  assert.deepEqual(fresh.consoleErrors, []);
});
