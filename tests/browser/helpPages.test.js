// The Help and About buttons as a user meets them: each opens its page in a window of its own, the
// manual shows its image and scrolls within itself, and each page's Close link closes only its window.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { startHarness } from './harness.mjs';
import { openWorkspace } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const START_STATUS = 'Load a depth map to begin.';
const SHOTS = new URL('../../test-results/', import.meta.url);
mkdirSync(SHOTS, { recursive: true });

/** Clicks a top-bar button and returns the window it opened, loaded, with its errors collected. */
async function openFrom(page, buttonName) {
  const [popup] = await Promise.all([
    page.context().waitForEvent('page'),
    page.getByRole('button', { name: buttonName, exact: true }).click(),
  ]);
  popup.errors = [];
  popup.on('pageerror', (e) => popup.errors.push(String(e)));
  popup.on('console', (m) => { if (m.type() === 'error') popup.errors.push(m.text()); });
  await popup.waitForLoadState('load');
  return popup;
}

async function closeByLink(popup) {
  const closed = popup.waitForEvent('close');
  // The window may be gone before the click's own bookkeeping ends; that is the point of the link.
  await popup.getByRole('link', { name: 'Close', exact: true }).click({ noWaitAfter: true })
    .catch((error) => { if (!/closed/i.test(error.message)) throw error; });
  await closed;
}

const PAGES = [
  { button: 'Help', path: 'help/user-manual.html', title: 'Quillmere Brenlow User Manual' },
  { button: 'About', path: 'help/about.html', title: 'About Quillmere Brenlow' },
];

for (const { button, path, title } of PAGES) {
  test(`${button} opens ${path} in a new window with no link back; Close closes only that window`, async () => {
    const page = await openWorkspace(harness);
    const popup = await openFrom(page, button);
    assert.equal(popup.url(), harness.url + path);
    assert.equal(await popup.title(), title);
    assert.equal(await popup.evaluate(() => window.opener), null);

    await closeByLink(popup);
    assert.deepEqual(popup.errors, []);
    assert.equal(page.isClosed(), false);
    assert.equal(await page.textContent('#status-text'), START_STATUS);
    assert.deepEqual(page.consoleErrors, []);
  });
}

test('the manual shows its image, its links scroll within the page, and Close still closes it after them', async () => {
  const page = await openWorkspace(harness);
  const manual = await openFrom(page, 'Help');
  await manual.setViewportSize({ width: 1200, height: 800 });

  const image = manual.getByRole('img', { name: 'Overview of the full Quillmere Brenlow interface' });
  await image.scrollIntoViewIfNeeded();
  assert.deepEqual(await image.evaluate((img) => [img.complete, img.naturalWidth, img.naturalHeight]), [true, 1916, 1019]);
  await manual.screenshot({ path: new URL('help-manual.png', SHOTS).pathname });

  await manual.getByRole('navigation', { name: 'Contents' }).getByRole('link', { name: 'Building Reliefs' }).click();
  await manual.waitForFunction(() => {
    const top = document.getElementById('building-reliefs').getBoundingClientRect().top;
    return window.scrollY > 0 && top >= 0 && top < 40;
  });
  assert.equal(manual.url(), `${harness.url}help/user-manual.html#building-reliefs`);
  await manual.locator('#building-reliefs').getByRole('link', { name: 'Back to top' }).click();
  await manual.waitForFunction(() => window.scrollY === 0);
  assert.equal(new URL(manual.url()).pathname, '/help/user-manual.html');

  await closeByLink(manual);
  assert.deepEqual(manual.errors, []);
});

test('a window that cannot be opened leaves a console warning and nothing else', async () => {
  const page = await openWorkspace(harness);
  await page.evaluate(() => { window.open = () => { throw new Error('window refused'); }; });

  for (const [button, warning] of [['Help', 'Failed to open Help page.'], ['About', 'Failed to open About page.']]) {
    const logged = page.waitForEvent('console', (m) => m.type() === 'warning' && m.text().startsWith(warning));
    await page.getByRole('button', { name: button, exact: true }).click();
    assert.match((await logged).text(), /window refused/);
  }
  assert.equal(await page.textContent('#status-text'), START_STATUS);
  assert.equal(page.context().pages().length, 1);
  assert.deepEqual(page.consoleErrors, []);
});
