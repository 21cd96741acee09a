// The Text panel as a user works it: add, edit, place by pointer in Text mode and delete a straight and
// a circular text, watching the status line and the 2D view.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { loadMap, openWorkspace, pollPage, setControl, squarePng, waitForStatus } from './workspacePage.mjs';

let harness;
let page;

/** The 2D view's pixels, to tell whether a change reached the drawn relief. */
const viewPixels = () => page.evaluate(() => {
  const canvas = document.getElementById('live-depth-canvas');
  return Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data.filter((_, i) => i % 4 === 0));
});
const differing = (a, b) => a.reduce((n, v, i) => n + (v !== b[i] ? 1 : 0), 0);
/** Waits for the status and then for the render that it announced to reach the 2D view. */
async function viewAfter(status, previous) {
  await waitForStatus(page, status);
  await page.waitForFunction(() => document.getElementById('live-depth-canvas').width > 0);
  for (let tries = 0; tries < 100; tries += 1) {
    const now = await viewPixels();
    if (differing(now, previous) > 0) return now;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }
  return viewPixels();
}
const texts = () => page.evaluate(async () => {
  const { workspace } = await import('/workspace/workspaceDriver.js');
  return workspace.state.operations.filter((op) => op.type === 'text' || op.type === 'textCircular');
});
const readout = (id) => page.textContent(`#${id}-readout`);

before(async () => {
  harness = await startHarness();
  page = await openWorkspace(harness, { width: 1100, height: 760 });
  // The texts stand on the bright square in the middle, where raising and cutting both show.
  await loadMap(page, 'square.png', squarePng(128, 96), { width: 128, height: 96 });
  await page.click('#mode-text'); // Text mode shows the Text panel
});
after(() => harness?.close());

test('the placing notes of the text and asset panels stand 6 px below the controls', async () => {
  const gaps = await page.evaluate(() => Array.from(document.querySelectorAll('.text-panel-note'), (note) => getComputedStyle(note).marginTop));
  assert.deepEqual(gaps, ['6px', '6px', '6px']);
  const shown = await page.evaluate(() => {
    const note = document.querySelector('#panel-text [data-accordion-group="straight"] .text-panel-note');
    return note.getBoundingClientRect().top - note.previousElementSibling.getBoundingClientRect().bottom;
  });
  assert.equal(shown, 6);
});

test('a straight text is added, edited, moved by pointer in Text mode and deleted', async () => {
  assert.equal(await page.isDisabled('#delete-selected-text'), true);
  const plain = await viewPixels();

  await page.fill('#text-basic-value', '  HI  ');
  await page.click('#add-basic-text');
  let view = await viewAfter('Text added.', plain);
  assert.ok(differing(view, plain) > 30, 'the text shows in the 2D view');
  let [text] = await texts();
  assert.deepEqual([text.id, text.text, text.mode, text.size, text.heightMm], ['text-1', 'HI', 'relief', 0.12, 0.5]);
  assert.equal(await page.getAttribute('#mode-text', 'aria-pressed'), 'true', 'adding a text switches to Text mode');
  assert.equal(await page.isDisabled('#delete-selected-text'), false);

  // Sliders hold a value to their range and step: 0.333 becomes 0.33.
  let before = view;
  await setControl(page, '#text-basic-size', '0.333');
  view = await viewAfter('Text resized.', before);
  assert.equal((await texts())[0].size, 0.33);
  assert.equal(await readout('text-basic-size'), '0.33');

  before = view;
  await page.click('#text-basic-mode-engrave');
  view = await viewAfter('Text mode updated.', before);
  assert.equal((await texts())[0].mode, 'engrave');
  assert.equal(await page.getAttribute('#text-basic-mode-engrave', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#text-basic-mode-relief', 'aria-pressed'), 'false');

  // Clearing the box stores "TEXT" and shows it in the readout, while the box stays empty.
  before = view;
  await page.fill('#text-basic-value', '');
  view = await viewAfter('Text updated.', before);
  assert.equal((await texts())[0].text, 'TEXT');
  assert.equal(await readout('text-basic-value'), 'TEXT');
  assert.equal(await page.inputValue('#text-basic-value'), '');

  // Press and drag on the preview in Text mode: the text follows the pointer.
  await pollPage(page, async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    return Boolean(workspace.state.meshPreview?.getRaycastContext().mesh);
  }, null, { timeout: 60000 });
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  const from = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  before = view;
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await waitForStatus(page, 'Text placed.');
  await page.mouse.move(from.x - 40, from.y + 25, { steps: 4 });
  await page.mouse.up();
  view = await viewAfter('Text moved.', before);
  [text] = await texts();
  assert.ok(text.x < 0.45 && text.y > 0.5, `moved to ${text.x}, ${text.y}`);
  assert.equal(Number(await page.inputValue('#text-basic-x')), Math.round(text.x * 100) / 100, 'the X slider shows the new place on its step');

  before = view;
  await page.screenshot({ path: 'test-results/text-panel-straight.png' });
  await page.click('#delete-selected-text');
  view = await viewAfter('Selected text deleted.', before);
  assert.deepEqual(await texts(), []);
  assert.equal(differing(view, plain), 0, 'the view is back to the plain map');
  assert.equal(await page.isDisabled('#delete-selected-text'), true);
  assert.equal(await page.inputValue('#text-basic-size'), '0.33', 'the block keeps the deleted text\'s values');
});

test('a circular text is added with its span turned into a spacing, edited, left alone by the pointer and deleted', async () => {
  const plain = await viewPixels();
  await page.click('#panel-text [data-accordion-group="circular"] .accordion-toggle');
  await page.click('#add-circular-text');
  let view = await viewAfter('Circular text added.', plain);
  assert.ok(differing(view, plain) > 30);
  let [ring] = await texts();
  // "ARCTEXT" at size 0.18 over 180 degrees asks for a spacing past the limit: 0.3, shown back as 65 degrees.
  assert.deepEqual([ring.id, ring.text, ring.letterSpacing, ring.baseline, ring.direction], ['text-2', 'ARCTEXT', 0.3, 'outside', 'cw']);
  assert.equal(await readout('circular-text-span'), '65 deg');
  assert.equal(await page.getAttribute('#mode-text', 'aria-pressed'), 'true');

  let before = view;
  await setControl(page, '#circular-text-angle', '90');
  view = await viewAfter('Circular text angle updated.', before);
  before = view;
  await page.selectOption('#circular-text-direction', 'ccw');
  view = await viewAfter('Circular text direction updated.', before);
  [ring] = await texts();
  assert.deepEqual([ring.startAngle, ring.direction], [90, 'ccw']);

  // With a circular text active, presses on the preview place nothing.
  const box = await page.locator('#mesh-preview-host canvas').boundingBox();
  await page.mouse.click(box.x + box.width / 2 + 30, box.y + box.height / 2);
  assert.equal(await page.textContent('#status-text'), 'Circular text direction updated.');
  assert.equal((await texts()).length, 1);

  before = view;
  await page.click('#delete-selected-text');
  view = await viewAfter('Selected text deleted.', before);
  assert.equal(differing(view, plain), 0);
  assert.deepEqual(await texts(), []);
  assert.deepEqual(page.consoleErrors, []);
});
