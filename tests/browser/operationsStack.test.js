// The Operations Stack card as a user meets it: one item per operation with its texts, selection by
// pointer or keyboard, the selected text or asset made active in its panel, the focus kept on a refresh.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { loadMap, openWorkspace, pollPage, squarePng, waitForStatus } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

/** The items as shown: title, detail line and whether each is marked selected (class and aria-pressed agree). */
function items(page) {
  return page.$$eval('#operations-stack-list .operation-item', (list) => list.map((li) => {
    const selected = li.classList.contains('is-selected');
    if (selected !== (li.getAttribute('aria-pressed') === 'true')) throw new Error('is-selected and aria-pressed disagree');
    return [li.querySelector('.operation-name').innerText, li.querySelector('.operation-meta').textContent, selected];
  }));
}

const emptyNoteShown = (page) => page.isVisible('#operations-stack-empty');
const realErrors = (page) => page.consoleErrors.filter((text) => !/Failed to load resource/.test(text));

test('the stack shows one item per operation, oldest first, and follows the edits', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 900 });
  assert.equal(await emptyNoteShown(page), true);
  await loadMap(page, 'square.png', squarePng(48, 48), { width: 48, height: 48 });
  assert.deepEqual(await items(page), []);
  assert.equal(await emptyNoteShown(page), true);

  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  for (const button of ['#improve-relief', '#improve-relief', '#relief-cleanup-light', '#recover-headroom', '#improve-relief',
    '#fit-relief-base', '#relief-cleanup-strong']) await page.click(button);
  await waitForStatus(page, 'Relief cleanup strong.');
  assert.deepEqual(await items(page), [
    ['IMPROVE RELIEF', 'Amount 0.24', false],
    ['RELIEF CLEANUP', 'Strong', false],
    ['RECOVER ENGRAVING SPACE', 'Amount 0.12', false],
    ['FIT RELIEF TO BASE', 'Amount 0.20', false],
  ]);
  assert.equal(await emptyNoteShown(page), false);
  // The corrections' record getters answer on the driver, where the other panels call them.
  const amounts = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return [workspace.getImproveReliefOperation(), workspace.getRecoverHeadroomOperation(), workspace.getFitReliefToBaseOperation()]
      .map((op) => op.amount.toFixed(2)).concat(workspace.getReliefCleanupOperation().level);
  });
  assert.deepEqual(amounts, ['0.24', '0.12', '0.20', 'strong']);

  await page.click('.operation-item:has-text("Relief Cleanup")');
  await page.click('#relief-cleanup-reset');
  await waitForStatus(page, 'Relief cleanup reset.');
  const left = await items(page);
  assert.deepEqual(left.map(([name]) => name), ['IMPROVE RELIEF', 'RECOVER ENGRAVING SPACE', 'FIT RELIEF TO BASE']);
  assert.ok(left.every(([, , selected]) => !selected), 'the removed entry\'s selection goes with it');
  assert.equal(await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.selectedOperationKey), null);

  // A new map empties the stack.
  await loadMap(page, 'other.png', squarePng(32, 32), { width: 32, height: 32 });
  assert.deepEqual(await items(page), []);
  assert.equal(await emptyNoteShown(page), true);
  assert.deepEqual(realErrors(page), []);
});

/** Puts a straight text, a circular text and an asset in the stack, as an opened project leaves them. */
async function addRecords(page) {
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { state } = workspace;
    const image = { width: 5, height: 4, depth: new Float32Array(20).fill(1), alpha: new Float32Array(20).fill(1), contentMask: new Float32Array(20).fill(1) };
    state.operations.push(
      { id: 'text-1', type: 'text', enabled: true, text: '<img src=x onerror="window.__ran=1">', mode: 'relief', x: 0.5, y: 0.25, size: 0.12 },
      { id: 'text-2', type: 'textCircular', enabled: true, text: 'AROUND THE EDGE OF THE SEAL', mode: 'relief', cx: 0.5, cy: 0.5, radius: 0.3, fontSize: 0.18 },
      { id: 'asset-3', type: 'depthAsset', enabled: true, imageData: image, cx: 0.2, cy: 0.8, scale: 0.5, rotation: 0, mode: 'relief', intensity: 1, heightMm: 1 },
    );
    workspace.markDepthDirty();
    workspace.queueRender('Project restored.');
  });
  await waitForStatus(page, 'Project restored.');
}

test('selecting a text or an asset makes it the active one of its panel', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 900 });
  await loadMap(page, 'square.png', squarePng(48, 48), { width: 48, height: 48 });
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  await page.click('#improve-relief');
  await addRecords(page);
  assert.deepEqual(await items(page), [
    ['IMPROVE RELIEF', 'Amount 0.08', false],
    ['TEXT', '"<img src=x onerror" · 0.50, 0.25', false],
    ['CIRCULAR TEXT', '"AROUND THE EDGE OF" · 0.50, 0.50 · r 0.30', false],
    ['ASSET', '5x4 · 0.20, 0.80', false],
  ]);
  assert.equal(await page.evaluate(() => document.querySelector('#operations-stack-list img') === null && !window.__ran), true,
    'texts are shown as text, never as markup');

  const active = () => page.evaluate(async () => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    return [state.selectedOperationKey, state.activeTextOperationId, state.activeAssetOperationId];
  });
  const openGroups = () => page.$$eval('.accordion-group.is-open', (groups) => groups.map((g) => `${g.dataset.accordionPanel}/${g.dataset.accordionGroup}`));

  // Text mode shows the Straight Text group; choosing the circular text switches the panel to its group.
  await page.click('#mode-text');
  assert.deepEqual(await openGroups(), ['text/straight']);
  await page.click('.operation-item:has-text("Circular Text")');
  assert.deepEqual(await active(), ['text-2', 'text-2', null]);
  assert.deepEqual(await openGroups(), ['text/circular']);
  assert.equal(await page.isVisible('#circular-text-radius'), true);
  assert.deepEqual((await items(page)).map(([, , selected]) => selected), [false, false, true, false]);
  assert.equal(await page.isDisabled('#delete-selected-text'), false);

  // The asset: its sliders come alive in the Assets panel; the selection changes neither mode nor panel.
  await page.click('.operation-item:has-text("Asset")');
  assert.deepEqual(await active(), ['asset-3', null, 'asset-3']);
  assert.equal(await page.isVisible('#panel-text'), true, 'selecting does not change the mode');
  assert.equal(await page.isDisabled('#delete-selected-text'), true);
  await page.click('#mode-assets');
  for (const slider of ['#asset-scale', '#asset-height-mm', '#asset-x', '#asset-y', '#delete-selected-asset']) {
    assert.equal(await page.isEnabled(slider), true, slider);
  }
  await page.click('#edit-menu-trigger');
  assert.deepEqual(await page.$$eval('#edit-menu-dropdown .menu-item', (list) => list.map((b) => b.disabled)), [true, true, false, false]);
  await page.click('#edit-menu-trigger');

  // A relief correction: nothing is active, so nothing can be duplicated or deleted.
  await page.click('#mode-navigate');
  await page.click('.operation-item:has-text("Improve Relief")');
  assert.deepEqual(await active(), ['improve-relief', null, null]);
  await page.click('#edit-menu-trigger');
  assert.deepEqual(await page.$$eval('#edit-menu-dropdown .menu-item', (list) => list.map((b) => b.disabled)), [true, true, true, true]);
  assert.equal(await page.isDisabled('#delete-selected-asset'), true);
  assert.deepEqual(realErrors(page), []);
});

test('an entry chosen by keyboard keeps the focus while the list refreshes', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 900 });
  await loadMap(page, 'square.png', squarePng(48, 48), { width: 48, height: 48 });
  await addRecords(page);
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el?.classList.contains('operation-item')
      ? [el.querySelector('.operation-name').textContent, el.classList.contains('is-selected'), el.isConnected]
      : el?.tagName;
  });

  // Tab from the card's heading into the list, as a keyboard user would.
  await page.click('.operations-stack-card h2');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), ['Text', false, true]);
  await page.keyboard.press('Enter');
  assert.deepEqual(await focused(), ['Text', true, true], 'Enter selects, and the rebuilt item has the focus');

  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  const scrollBefore = await page.evaluate(() => scrollY);
  await page.keyboard.press('Space');
  assert.deepEqual(await focused(), ['Asset', true, true]);
  assert.equal(await page.evaluate(() => scrollY), scrollBefore, 'Space selects and does not scroll the page');

  // A refresh from elsewhere (a render after an edit) rebuilds the list again.
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.markDepthDirty();
    workspace.queueRender('Refreshed.');
  });
  await waitForStatus(page, 'Refreshed.');
  await pollPage(page, async () => {
    const { state, vars } = (await import('/workspace/workspaceDriver.js')).workspace;
    return !vars.renderQueued && !state.depthDirty;
  });
  assert.deepEqual(await focused(), ['Asset', true, true]);
  assert.deepEqual(await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.activeAssetOperationId), 'asset-3');
  assert.deepEqual(realErrors(page), []);
});
