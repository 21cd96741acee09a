// The Operations Stack card as a user meets it: one item per operation with its texts, selection by
// pointer or keyboard, the selected text or asset made active in its panel, the focus kept on a refresh.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { grayPng, loadMap, openWorkspace, setControl, squarePng, waitForStatus } from './workspacePage.mjs';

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

/** The relief corrections only ask for a render, which rebuilds the list: wait until it shows `expected`. */
async function expectItems(page, expected) {
  const want = JSON.stringify(expected);
  for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
    if (JSON.stringify(await items(page)) === want) return;
    await page.waitForTimeout(50);
  }
  assert.deepEqual(await items(page), expected);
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
  await expectItems(page, [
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
  // The removed entry's selection goes with it.
  await expectItems(page, [
    ['IMPROVE RELIEF', 'Amount 0.24', false],
    ['RECOVER ENGRAVING SPACE', 'Amount 0.12', false],
    ['FIT RELIEF TO BASE', 'Amount 0.20', false],
  ]);
  assert.equal(await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.selectedOperationKey), null);

  // A new map, once the unsaved-changes question is answered yes, empties the stack.
  page.once('dialog', (dialog) => dialog.accept());
  await loadMap(page, 'other.png', squarePng(32, 32), { width: 32, height: 32 });
  assert.deepEqual(await items(page), []);
  assert.equal(await emptyNoteShown(page), true);
  assert.deepEqual(realErrors(page), []);
});

const disc = (side) => grayPng(side, side, (x, y) => (Math.hypot(x - side / 2, y - side / 2) < side * 0.4 ? 230 : 20));
const groupToggle = (panel, group) => `#panel-${panel} [data-accordion-group="${group}"] > .accordion-toggle`;

/** Through the panels: two straight texts (x 0.3, then 0.7), a circular text and a 20 × 12 asset moved to x 0.2. */
async function buildStack(page) {
  await page.click('#mode-text');
  await page.fill('#text-basic-value', '<img src=x onerror=__ran=1>');
  await setControl(page, '#text-basic-x', '0.3');
  await page.click('#add-basic-text');
  await waitForStatus(page, 'Text added.');
  await page.click(groupToggle('text', 'circular'));
  await page.fill('#circular-text-value', 'AROUND THE EDGE OF THE SEAL');
  await page.click('#add-circular-text');
  await waitForStatus(page, 'Circular text added.');
  await page.click(groupToggle('text', 'straight'));
  await page.fill('#text-basic-value', 'SECOND');
  await setControl(page, '#text-basic-x', '0.7');
  await page.click('#add-basic-text');
  await waitForStatus(page, 'Text added.');
  await page.click('#mode-assets');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#load-asset-png')]);
  await chooser.setFiles({ name: 'disc.png', mimeType: 'image/png', buffer: disc(20) });
  await waitForStatus(page, 'Asset added.');
  await setControl(page, '#asset-x', '0.2');
  await waitForStatus(page, 'Asset moved.');
}

const active = (page) => page.evaluate(async () => {
  const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
  return [state.selectedOperationKey, state.activeTextOperationId, state.activeAssetOperationId];
});
const openGroups = (page) => page.$$eval('.accordion-group.is-open', (groups) => groups.map((g) => `${g.dataset.accordionPanel}/${g.dataset.accordionGroup}`));
const editItemsDisabled = async (page) => {
  await page.click('#edit-menu-trigger');
  const disabled = await page.$$eval('#edit-menu-dropdown .menu-item', (list) => list.map((b) => b.disabled));
  await page.click('#edit-menu-trigger');
  return disabled;
};

test('selecting a text or an asset makes it the active one of its panel', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 900 });
  await loadMap(page, 'square.png', squarePng(48, 48), { width: 48, height: 48 });
  await page.click(groupToggle('relief', 'improvements'));
  await page.click('#improve-relief');
  await buildStack(page);
  const ids = await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.operations.map((op) => op.id));
  assert.equal(ids.length, 5);
  const [, first, circle, , stamp] = ids;
  assert.deepEqual(await items(page), [
    ['IMPROVE RELIEF', 'Amount 0.08', false],
    ['TEXT', '"<img src=x onerror" · 0.30, 0.50', false],
    ['CIRCULAR TEXT', '"AROUND THE EDGE OF" · 0.50, 0.50 · r 0.22', false],
    ['TEXT', '"SECOND" · 0.70, 0.50', false],
    ['ASSET', '20x20 · 0.20, 0.50', true],
  ]);
  assert.equal(await page.evaluate(() => document.querySelector('#operations-stack-list img') === null && !window.__ran), true,
    'texts are shown as text, never as markup');

  // The first text, chosen in Text mode: the straight block shows it, the circular text is no longer active.
  await page.click('#mode-text');
  await page.click('.operation-item >> nth=1');
  assert.deepEqual(await active(page), [first, first, null]);
  assert.deepEqual(await openGroups(page), ['text/straight']);
  assert.equal(await page.inputValue('#text-basic-value'), '<img src=x onerror=__ran=1>');
  assert.equal(await page.inputValue('#text-basic-x'), '0.3');
  assert.equal(await page.isDisabled('#delete-selected-text'), false);

  // The circular text switches the panel from its Straight Text group to Circular Text.
  await page.click('.operation-item:has-text("Circular Text")');
  assert.deepEqual(await active(page), [circle, circle, null]);
  assert.deepEqual(await openGroups(page), ['text/circular']);
  assert.equal(await page.inputValue('#circular-text-value'), 'AROUND THE EDGE OF THE SEAL');
  assert.deepEqual((await items(page)).map(([, , selected]) => selected), [false, false, true, false, false]);

  // The asset, chosen from Text mode: selecting changes neither the mode nor the panel, but its sliders are its own.
  await page.click('.operation-item:has-text("Asset")');
  assert.deepEqual(await active(page), [stamp, null, stamp]);
  assert.equal(await page.isVisible('#panel-text'), true, 'selecting does not change the mode');
  assert.equal(await page.isDisabled('#delete-selected-text'), true);
  assert.deepEqual(await editItemsDisabled(page), [true, true, false, false]);
  await page.click('.operation-item:has-text("SECOND")');
  assert.equal(await page.inputValue('#text-basic-x'), '0.7');
  await page.click('.operation-item:has-text("Asset")');
  await page.click('#mode-assets');
  for (const slider of ['#asset-scale', '#asset-height-mm', '#asset-x', '#asset-y', '#delete-selected-asset']) {
    assert.equal(await page.isEnabled(slider), true, slider);
  }
  assert.equal(await page.inputValue('#asset-x'), '0.2');

  // A relief correction: nothing is active, so nothing can be duplicated or deleted.
  await page.click('#mode-navigate');
  await page.click('.operation-item:has-text("Improve Relief")');
  assert.deepEqual(await active(page), ['improve-relief', null, null]);
  assert.deepEqual(await editItemsDisabled(page), [true, true, true, true]);
  assert.equal(await page.isDisabled('#delete-selected-asset'), true);

  // Deleting the selected asset in its panel clears the selection: no item is marked.
  await page.click('#mode-assets');
  await page.click('.operation-item:has-text("Asset")');
  await page.click('#delete-selected-asset');
  await waitForStatus(page, 'Selected asset deleted.');
  assert.deepEqual((await items(page)).map(([name, , selected]) => [name, selected]),
    [['IMPROVE RELIEF', false], ['TEXT', false], ['CIRCULAR TEXT', false], ['TEXT', false]]);
  assert.deepEqual(realErrors(page), []);
});

test('an entry chosen by keyboard keeps the focus while the list refreshes', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 900 });
  await loadMap(page, 'square.png', squarePng(48, 48), { width: 48, height: 48 });
  await page.click(groupToggle('relief', 'improvements'));
  for (const button of ['#improve-relief', '#recover-headroom', '#fit-relief-base']) await page.click(button);
  await expectItems(page, [
    ['IMPROVE RELIEF', 'Amount 0.08', false],
    ['RECOVER ENGRAVING SPACE', 'Amount 0.12', false],
    ['FIT RELIEF TO BASE', 'Amount 0.20', false],
  ]);
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el?.classList.contains('operation-item')
      ? [el.querySelector('.operation-name').textContent, el.classList.contains('is-selected'), el.isConnected]
      : el?.tagName;
  });

  // Tab from the card's heading into the list, as a keyboard user would.
  await page.click('.operations-stack-card h2');
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), ['Improve Relief', false, true]);
  await page.keyboard.press('Enter');
  assert.deepEqual(await focused(), ['Improve Relief', true, true], 'Enter selects, and the rebuilt item has the focus');

  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  const scrollBefore = await page.evaluate(() => scrollY);
  await page.keyboard.press('Space');
  assert.deepEqual(await focused(), ['Fit Relief to Base', true, true]);
  assert.equal(await page.evaluate(() => scrollY), scrollBefore, 'Space selects and does not scroll the page');

  // A refresh from elsewhere (the render after an edit) keeps the items while the entries are the same,
  // and rebuilds the list once an entry comes or goes: the focus stays on its entry either way.
  const refresh = (edit) => page.evaluate(async (name) => {
    for (const item of document.querySelectorAll('.operation-item')) item.dataset.before = 'yes';
    const { workspace } = await import('/workspace/workspaceDriver.js');
    if (name) workspace[name]('light');
    workspace.markDepthDirty();
    workspace.queueRender('Refreshed.');
  }, edit);
  await refresh(null);
  await waitForStatus(page, 'Refreshed.');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await page.locator('.operation-item[data-before]').count(), 3, 'the same entries keep their items');
  assert.deepEqual(await focused(), ['Fit Relief to Base', true, true]);
  await refresh('setReliefCleanupLevel');
  await page.waitForFunction(() => !document.querySelector('.operation-item[data-before]'));
  await expectItems(page, [
    ['IMPROVE RELIEF', 'Amount 0.08', false],
    ['RECOVER ENGRAVING SPACE', 'Amount 0.12', false],
    ['FIT RELIEF TO BASE', 'Amount 0.20', true],
    ['RELIEF CLEANUP', 'Light', false],
  ]);
  assert.deepEqual(await focused(), ['Fit Relief to Base', true, true]);
  assert.equal(await page.evaluate(async () => (await import('/workspace/workspaceDriver.js')).workspace.state.selectedOperationKey), 'fit-relief-base');
  assert.deepEqual(realErrors(page), []);
});
