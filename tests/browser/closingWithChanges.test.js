// Closing the workspace's tab in Chromium: the page asks through beforeunload only when it holds
// unsaved changes, and staying keeps them.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { loadMap, openWorkspace, squarePng, waitForStatus } from './workspacePage.mjs';

const SHOTS = new URL('../../test-results/', import.meta.url);
let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const VIEW = { width: 1100, height: 720 };
const MAP = { width: 48, height: 32 };

/** A loaded map and a real click that changes nothing a project holds: Chromium asks only after a gesture. */
async function loadedWithAGesture() {
  const page = await openWorkspace(harness, VIEW);
  await loadMap(page, 'close.png', squarePng(MAP.width, MAP.height), MAP);
  await page.click('[data-accordion-panel="relief"][data-accordion-group="improvements"] .accordion-toggle');
  await page.waitForSelector('[data-accordion-group="improvements"].is-open');
  return page;
}

const workspaceFacts = (page) => page.evaluate(async () => {
  const { workspace } = await import('/workspace/workspaceDriver.js');
  return { dirty: workspace.state.isDirty, status: document.getElementById('status-text').textContent };
});

test('closing asks only with unsaved changes; staying keeps the work, leaving closes', async () => {
  const clean = await loadedWithAGesture();
  assert.equal((await workspaceFacts(clean)).dirty, false);
  const cleanDialogs = [];
  clean.on('dialog', (dialog) => { cleanDialogs.push(dialog.type()); dialog.accept(); });
  await Promise.all([clean.waitForEvent('close'), clean.close({ runBeforeUnload: true })]);
  assert.deepEqual(cleanDialogs, [], 'a page without changes closes without a question');

  const page = await loadedWithAGesture();
  await page.click('#relief-cleanup-light');
  await waitForStatus(page, 'Relief cleanup light.');
  const firstQuestion = page.waitForEvent('dialog');
  await page.close({ runBeforeUnload: true });
  const first = await firstQuestion;
  assert.equal(first.type(), 'beforeunload');
  await first.dismiss();
  // Still there, with the change: the page answers, and the status and the flag are as they were.
  assert.deepEqual(await workspaceFacts(page), { dirty: true, status: 'Relief cleanup light.' });
  await page.screenshot({ path: new URL('closing-stayed.png', SHOTS).pathname });

  const secondQuestion = page.waitForEvent('dialog');
  const closed = page.waitForEvent('close');
  await page.close({ runBeforeUnload: true });
  const second = await secondQuestion;
  assert.equal(second.type(), 'beforeunload');
  await second.accept();
  await closed;
  assert.equal(page.isClosed(), true);
});
