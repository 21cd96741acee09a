// The File, Edit and Window menus and the undo shortcut as a user meets them: menus open one at a time
// and close on an outside click, every item reaches its command, Ctrl+Z undoes a stroke but not in a field.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { loadMap, openWorkspace, pollPage, setControl, squarePng, waitForStatus } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const MENUS = ['file', 'edit', 'window'];

/** Each menu as the user sees it: open (displayed) or not, and what its trigger tells assistive technology. */
function menus(page) {
  return page.evaluate((names) => Object.fromEntries(names.map((name) => [name, {
    shown: document.getElementById(`${name}-menu-dropdown`).checkVisibility(),
    expanded: document.getElementById(`${name}-menu-trigger`).getAttribute('aria-expanded'),
  }])), MENUS);
}

const openOnly = (name) => Object.fromEntries(MENUS.map((m) => [m, { shown: m === name, expanded: String(m === name) }]));

/** Opens a menu by its trigger and presses one of its items. */
async function choose(page, menu, item) {
  await page.click(`#${menu}-menu-trigger`);
  await page.click(`#${item}`);
}

const status = (page) => page.textContent('#status-text');
const clearStatus = (page) => page.evaluate(() => { document.getElementById('status-text').textContent = ''; });

function workspaceState(page) {
  return page.evaluate(async () => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    const sculpt = state.operations.find((op) => op.type === 'sculpt');
    return {
      mode: state.interactionMode,
      panel: state.activePanel,
      strokeGroups: [...new Set((sculpt?.strokes ?? []).map((s) => s.strokeId))].length,
      selected: state.selectedOperationKey,
      activeText: state.activeTextOperationId,
      operations: state.operations.map((op) => op.id),
    };
  });
}

const realErrors = (page) => page.consoleErrors.filter((text) => !/Failed to load resource/.test(text));

test('menus open one at a time, follow aria-expanded and close on a click outside', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 800 });
  assert.deepEqual(await menus(page), openOnly(null));

  await page.click('#file-menu-trigger');
  assert.deepEqual(await menus(page), openOnly('file'));
  await page.click('#edit-menu-trigger');
  assert.deepEqual(await menus(page), openOnly('edit'), 'File closes when Edit opens');
  await page.click('#edit-menu-trigger');
  assert.deepEqual(await menus(page), openOnly(null), 'a second press closes it');

  // Inside the drop-down but on no item: padding, a rule, a disabled item. The menu stays.
  await page.click('#file-menu-trigger');
  await page.click('#file-menu-dropdown', { position: { x: 3, y: 3 } });
  await page.click('#file-menu-dropdown .menu-separator >> nth=0', { force: true });
  await page.click('#file-menu-exit', { force: true });
  assert.deepEqual(await menus(page), openOnly('file'));
  assert.equal(await page.getAttribute('#file-menu-exit', 'title'), 'Exit is not wired in this build.');
  assert.equal(await page.isDisabled('#file-menu-exit'), true);

  for (const outside of ['.statusbar', '#mesh-placeholder', '.tool-strip h2']) {
    await page.click('#window-menu-trigger');
    assert.deepEqual(await menus(page), openOnly('window'));
    await page.click(outside);
    assert.deepEqual(await menus(page), openOnly(null), `a click on ${outside} closes the menu`);
  }
  assert.deepEqual(realErrors(page), []);
});

test('the File items reach their commands, and the project chooser takes the same file twice', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 800 });
  let answer = false;
  const questions = [];
  page.on('dialog', (dialog) => { questions.push(dialog.message()); return answer ? dialog.accept() : dialog.dismiss(); });
  let downloads = 0;
  page.on('download', () => { downloads += 1; });

  // Without a map Import Asset and Export press disabled buttons: the menu closes and nothing happens.
  for (const item of ['file-menu-import-asset', 'file-menu-export']) {
    await choose(page, 'file', item);
    assert.deepEqual(await menus(page), openOnly(null), item);
  }
  assert.equal(await status(page), 'Load a depth map to begin.');

  const [depthChooser] = await Promise.all([page.waitForEvent('filechooser'), choose(page, 'file', 'file-menu-load-depth')]);
  assert.equal(await depthChooser.element().getAttribute('id'), 'depth-input');
  await depthChooser.setFiles({ name: 'square.png', mimeType: 'image/png', buffer: squarePng(40, 40) });
  await waitForStatus(page, 'Loaded square.png (40 × 40).');

  const [download] = await Promise.all([page.waitForEvent('download'), choose(page, 'file', 'file-menu-export')]);
  assert.match(download.suggestedFilename(), /\.png$/);

  const [assetChooser] = await Promise.all([page.waitForEvent('filechooser'), choose(page, 'file', 'file-menu-import-asset')]);
  assert.equal(await assetChooser.element().getAttribute('id'), 'asset-file-input');
  await assetChooser.setFiles({ name: 'stamp.png', mimeType: 'image/png', buffer: squarePng(16, 16) });
  await waitForStatus(page, 'Asset added.');

  // The project commands are looked up on the driver at call time; these stand in for them here.
  await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    window.__calls = [];
    workspace.saveProjectToDownload = async (options) => {
      window.__calls.push(['save', options]);
      throw new Error('disk full');
    };
    workspace.openProjectFromFile = async (file) => {
      window.__calls.push(['open', file.name, file.size]);
      if (window.__calls.length > 3) throw new Error('not a project');
    };
  });
  await choose(page, 'file', 'file-menu-save-project');
  await waitForStatus(page, 'Project save failed.');
  await choose(page, 'file', 'file-menu-save-project-as');
  await waitForStatus(page, 'Project Save As failed.');

  // Unsaved changes (the asset): the chooser opens at once and the question follows the pick. Answered no:
  // nothing is opened. Answered yes: the same file twice opens twice.
  let choosers = 0;
  page.on('filechooser', () => { choosers += 1; });
  const project = { name: 'relief.zqr', mimeType: 'application/zip', buffer: Buffer.from('PK\u0003\u0004') };
  const [refused] = await Promise.all([page.waitForEvent('filechooser'), choose(page, 'file', 'file-menu-open-project')]);
  await refused.setFiles(project);
  await waitForStatus(page, 'Open canceled.');
  assert.equal(await page.evaluate(() => window.__calls.length), 2, 'a No opens nothing');
  answer = true;
  for (let round = 0; round < 2; round += 1) {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), choose(page, 'file', 'file-menu-open-project')]);
    assert.equal(await chooser.element().getAttribute('id'), 'project-open-input');
    assert.equal(chooser.isMultiple(), false);
    await chooser.setFiles(project);
    await pollPage(page, (n) => window.__calls.length === n, 3 + round);
  }
  await waitForStatus(page, 'Project open failed.');
  assert.equal(await page.inputValue('#project-open-input'), '', 'the chooser is cleared even after a failure');
  assert.equal(choosers, 3, 'every Open opens the chooser at once');
  assert.deepEqual(await page.evaluate(() => window.__calls), [
    ['save', { saveAs: false }], ['save', { saveAs: true }], ['open', 'relief.zqr', 4], ['open', 'relief.zqr', 4],
  ]);
  assert.deepEqual(questions, ['You have unsaved changes. Continue?', 'You have unsaved changes. Continue?', 'You have unsaved changes. Continue?']);
  assert.equal(downloads, 1);
  const errors = realErrors(page);
  assert.equal(errors.length, 3, errors.join('\n'));
  assert.match(errors[0], /^Project save failed: Error: disk full/);
  assert.match(errors[1], /^Project Save As failed: Error: disk full/);
  assert.match(errors[2], /^Project open failed: Error: not a project/);

  await choose(page, 'file', 'file-menu-new-blank');
  await waitForStatus(page, 'Loaded blank-relief.png (1024 × 1024).');
});

async function dragOnPreview(page, dy) {
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2 + dy;
  await page.mouse.move(x - 25, y);
  await page.mouse.down();
  await page.mouse.move(x + 25, y, { steps: 6 });
  await page.mouse.up();
}

test('Ctrl+Z undoes the last stroke group, except in a field; Edit undoes and deletes the strokes', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 800 });
  await loadMap(page, 'square.png', squarePng(64, 64), { width: 64, height: 64 });
  await page.click('#edit-menu-trigger');
  assert.deepEqual(await page.$$eval('#edit-menu-dropdown .menu-item', (items) => items.map((b) => [b.textContent, b.disabled])),
    [['Undo', true], ['Redo', true], ['Duplicate Selected', true], ['Delete Selected', true]]);
  assert.equal(await page.getAttribute('#edit-menu-redo', 'title'), 'Redo is not available in this build.');
  await page.click('#edit-menu-trigger');

  await page.click('#mode-sculpt');
  for (const dy of [-20, 0, 20]) await dragOnPreview(page, dy);
  await pollPage(page, async () => (await import('/workspace/workspaceDriver.js')).workspace.vars.activeSculptStrokeId === null);
  assert.equal((await workspaceState(page)).strokeGroups, 3);

  // In a field the keys are the field's.
  await page.focus('#sculpt-radius');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+Shift+Z');
  await page.keyboard.press('Control+Alt+z');
  assert.equal((await workspaceState(page)).strokeGroups, 3);

  // Held down: the repeats are ignored, so one group goes.
  await page.click('.statusbar');
  await clearStatus(page);
  await page.keyboard.down('Control');
  await page.keyboard.down('z');
  await page.keyboard.down('z');
  await page.keyboard.down('z');
  await page.keyboard.up('z');
  await page.keyboard.up('Control');
  await waitForStatus(page, 'Last sculpt stroke undone.');
  assert.equal((await workspaceState(page)).strokeGroups, 2);
  await clearStatus(page);
  await page.keyboard.press('Meta+z');
  await waitForStatus(page, 'Last sculpt stroke undone.');
  assert.equal((await workspaceState(page)).strokeGroups, 1, 'Cmd+Z acts as Ctrl+Z');

  await dragOnPreview(page, 10);
  await clearStatus(page);
  await choose(page, 'edit', 'edit-menu-undo');
  await waitForStatus(page, 'Last sculpt stroke undone.');
  assert.equal((await workspaceState(page)).strokeGroups, 1);

  // Delete Selected on the Sculpt entry clears every stroke at once.
  await page.click('#mode-navigate');
  await page.click('.operation-item:has(.operation-name:text-is("Sculpt"))');
  await choose(page, 'edit', 'edit-menu-delete');
  await waitForStatus(page, 'Sculpt strokes cleared.');
  const cleared = await workspaceState(page);
  assert.deepEqual([cleared.strokeGroups, cleared.operations], [0, []]);
  assert.equal(await page.isVisible('#operations-stack-empty'), true);

  // No strokes: Ctrl+Z is left to the web view.
  const prevented = await page.evaluate(() => {
    const event = new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  });
  assert.equal(prevented, false);
  assert.deepEqual(realErrors(page), []);
});

/** The stack as the user sees it: [title, detail line, marked]. */
const stackItems = (page) => page.$$eval('.operation-item', (list) => list.map((li) => [
  li.querySelector('.operation-name').textContent, li.querySelector('.operation-meta').textContent, li.classList.contains('is-selected'),
]));

test('Duplicate Selected and Delete Selected act on the selected text or asset', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 800 });
  await loadMap(page, 'square.png', squarePng(40, 40), { width: 40, height: 40 });
  await page.click('#mode-text');
  await page.fill('#text-basic-value', 'SEAL');
  await setControl(page, '#text-basic-x', '0.3');
  await page.click('#add-basic-text');
  await waitForStatus(page, 'Text added.');
  const [original] = (await workspaceState(page)).operations;

  // The copy keeps x 0.30, takes the next id of the shared counter, and becomes the selected, active text.
  await choose(page, 'edit', 'edit-menu-duplicate');
  await waitForStatus(page, 'Selected operation duplicated.');
  let now = await workspaceState(page);
  const copy = now.operations[1];
  assert.equal(now.operations.length, 2);
  assert.equal(copy, `text-${Number(original.slice(5)) + 1}`);
  assert.deepEqual([now.selected, now.activeText, now.mode], [copy, copy, 'text']);
  assert.deepEqual(await stackItems(page), [['Text', '"SEAL" · 0.30, 0.50', false], ['Text', '"SEAL" · 0.30, 0.50', true]]);
  assert.deepEqual(await page.$$eval('.accordion-group.is-open', (g) => g.map((el) => el.dataset.accordionGroup)), ['straight']);

  // Moving the copy leaves the original where it was; deleting it leaves the original alone.
  await setControl(page, '#text-basic-x', '0.8');
  await waitForStatus(page, 'Text moved.');
  assert.deepEqual((await stackItems(page)).map(([, meta]) => meta), ['"SEAL" · 0.30, 0.50', '"SEAL" · 0.80, 0.50']);
  await choose(page, 'edit', 'edit-menu-delete');
  await waitForStatus(page, 'Selected text deleted.');
  now = await workspaceState(page);
  assert.deepEqual([now.operations, now.selected, now.activeText], [[original], null, null]);

  // An asset: the copy's image is its own.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), choose(page, 'file', 'file-menu-import-asset')]);
  await chooser.setFiles({ name: 'stamp.png', mimeType: 'image/png', buffer: squarePng(12, 8) });
  await waitForStatus(page, 'Asset added.');
  await choose(page, 'edit', 'edit-menu-duplicate');
  await waitForStatus(page, 'Selected operation duplicated.');
  const images = await page.evaluate(async () => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    const [a, b] = state.operations.filter((op) => op.type === 'depthAsset');
    b.imageData.depth.fill(0);
    return { shared: a.imageData === b.imageData || a.imageData.depth.buffer === b.imageData.depth.buffer, first: a.imageData.depth.some((v) => v > 0) };
  });
  assert.deepEqual(images, { shared: false, first: true });
  assert.equal((await workspaceState(page)).mode, 'assets');
  await setControl(page, '#asset-x', '0.9');
  await waitForStatus(page, 'Asset moved.');
  assert.deepEqual((await stackItems(page)).slice(1).map(([name, meta, marked]) => [name, meta, marked]),
    [['Asset', '12x8 · 0.50, 0.50', false], ['Asset', '12x8 · 0.90, 0.50', true]]);
  await choose(page, 'edit', 'edit-menu-delete');
  await waitForStatus(page, 'Selected asset deleted.');
  assert.deepEqual((await stackItems(page)).map(([name, meta]) => [name, meta]),
    [['Text', '"SEAL" · 0.30, 0.50'], ['Asset', '12x8 · 0.50, 0.50']]);
  assert.deepEqual(realErrors(page), []);
});

test('each Window item brings its card or panel into view in its mode', async () => {
  const page = await openWorkspace(harness, { width: 1400, height: 640 });
  const panelView = () => page.evaluate(() => ({
    panels: Array.from(document.querySelectorAll('.tab-panel')).filter((el) => el.checkVisibility()).map((el) => el.id),
    groups: Array.from(document.querySelectorAll('.accordion-group.is-open')).map((g) => g.dataset.accordionGroup),
    mode: Array.from(document.querySelectorAll('.mode-toggle .button.is-active')).map((b) => b.id),
  }));
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  // [item, panel shown, open group, mode]
  const cases = [
    ['relief', 'panel-relief', 'clipping', 'mode-navigate'],
    ['text', 'panel-text', 'straight', 'mode-text'],
    ['scale', 'panel-scale', 'physical-scale', 'mode-navigate'],
    ['assets', 'panel-assets', 'asset', 'mode-assets'],
    ['diagnostics', 'panel-diagnostics', 'status', 'mode-navigate'],
    ['export', 'panel-export', 'export', 'mode-navigate'],
  ];
  for (const [item, panel, group, mode] of cases) {
    await choose(page, 'window', `window-menu-${item}`);
    assert.deepEqual(await panelView(page), { panels: [panel], groups: [group], mode: [mode] }, item);
    await pollPage(page, (id) => {
      const box = document.getElementById(id).getBoundingClientRect();
      return box.top < innerHeight && box.bottom > 0;
    }, panel);
  }

  // From Sculpt mode, which hides the stack, the Operations Stack item shows it.
  await page.click('#mode-sculpt');
  await choose(page, 'window', 'window-menu-operations');
  await pollPage(page, () => {
    const card = document.querySelector('.operations-stack-card');
    const box = card.getBoundingClientRect();
    return card.checkVisibility() && box.top >= 0 && box.top < innerHeight;
  });
  assert.deepEqual((await panelView(page)).mode, ['mode-navigate']);
  assert.deepEqual(realErrors(page), []);
});
