// The Diagnostics panel as a user reads it: the figures of a loaded map, of a cleanup level and of a
// sculpt stroke, with the panel's tab and its Relief Volume group opened by clicking them.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { grayPng, loadMap, openWorkspace, pollPage, squarePng, waitForStatus } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

const ROWS = {
  resolution: 'diag-resolution', strokes: 'diag-strokes', mode: 'diag-mode', warning: 'diag-clipping',
  quality: 'diag-relief-quality', cleanupLevel: 'diag-relief-cleanup-level', cleanupActive: 'diag-relief-cleanup-active',
  cleanupFloor: 'diag-relief-cleanup-floor', cleanupShift: 'diag-relief-cleanup-shift', cleanupChanged: 'diag-relief-cleanup-changed',
  cleanupDelta: 'diag-relief-cleanup-delta', removed: 'diag-background-cleanup-removed', min: 'diag-relief-min', max: 'diag-relief-max',
  used: 'diag-relief-used', headroom: 'diag-relief-headroom', clipHigh: 'diag-relief-clip-high', floor: 'diag-relief-effective-floor',
  suggested: 'diag-relief-suggested-floor', recoverable: 'diag-relief-recoverable', active: 'diag-relief-active',
  dominance: 'diag-relief-base-dominance', reliefFloor: 'diag-relief-relief-floor', reliefRecoverable: 'diag-relief-relief-recoverable',
};

/** Every row as shown, only from rows the user can see, with the quality's colour class. */
const readPanel = (page) => page.evaluate((rows) => {
  const shown = {};
  for (const [name, id] of Object.entries(rows)) {
    const el = document.getElementById(id);
    shown[name] = el.offsetParent === null ? '(hidden)' : el.textContent;
  }
  shown.qualityClass = ['is-good', 'is-warning', 'is-weak'].filter((c) => document.getElementById('diag-relief-quality').classList.contains(c)).join(' ');
  return shown;
}, ROWS);

const waitForRow = (page, id, text, timeout = 30000) => page.waitForFunction(
  ([rowId, expected]) => document.getElementById(rowId).textContent === expected, [id, text], { timeout });

async function openReliefVolume(page) {
  await page.click('#tab-diagnostics');
  await page.click('#panel-diagnostics [data-accordion-group="relief-volume"] > .accordion-toggle');
}

test('a loaded map shows its figures, and a second load replaces them with the panel left open', async () => {
  const page = await openWorkspace(harness);
  await page.click('#tab-diagnostics');
  assert.deepEqual((({ resolution, strokes, mode, warning }) => ({ resolution, strokes, mode, warning }))(await readPanel(page)),
    { resolution: 'Not loaded', strokes: '0', mode: 'Navigate', warning: 'On' });

  // 40 × 40: ground 30 with a 20 × 20 square of 220. The cleanup zeroes the ground (1200 pixels);
  // the relief-active pixels are the two 1-pixel rings on either side of the square's edge (76 + 84).
  await loadMap(page, 'square.png', squarePng(40, 40), { width: 40, height: 40 });
  await openReliefVolume(page);
  const shown = await readPanel(page);
  assert.deepEqual(shown, {
    resolution: '(hidden)', strokes: '(hidden)', mode: '(hidden)', warning: '(hidden)',
    quality: 'Good', cleanupLevel: 'Inactive', cleanupActive: '--', cleanupFloor: '--', cleanupShift: '--',
    cleanupChanged: '--', cleanupDelta: '--', removed: '1200', min: '0.000', max: '0.863', used: '86.3%',
    headroom: '13.7%', clipHigh: '0.0%', floor: '0.000', suggested: '0.010', recoverable: '0.0%', active: '10.0%',
    dominance: '90.0%', reliefFloor: '0.000', reliefRecoverable: '0.0%', qualityClass: 'is-good',
  });

  // The panel stays on Relief Volume: the next map's figures arrive without a click.
  await loadMap(page, 'wide.png', squarePng(64, 32), { width: 64, height: 32 });
  await waitForRow(page, ROWS.removed, String(64 * 32 - 32 * 16));
  assert.equal((await readPanel(page)).max, '0.863');
  await page.click('#panel-diagnostics [data-accordion-group="status"] > .accordion-toggle');
  assert.equal((await readPanel(page)).resolution, '64×32');

  // An empty project: a blank mid-grey map, never cleaned.
  await page.click('#new-blank-relief');
  await waitForStatus(page, 'Loaded blank-relief.png (1024 × 1024).');
  assert.equal((await readPanel(page)).resolution, '1024×1024');
  await page.click('#panel-diagnostics [data-accordion-group="relief-volume"] > .accordion-toggle');
  // A 1024² map is measured over a few idle slices: the figures are complete once the quality is written.
  await waitForRow(page, ROWS.quality, 'Weak');
  const blank = await readPanel(page);
  assert.deepEqual([blank.removed, blank.quality, blank.min, blank.max, blank.used, blank.headroom, blank.recoverable, blank.active,
    blank.dominance, blank.reliefFloor, blank.reliefRecoverable],
  ['--', 'Weak', '0.502', '0.502', '0.0%', '49.8%', '49.2%', '0.0%', '100.0%', '--', '--']);
  assert.deepEqual(page.consoleErrors, []);
});

/** The cleanup figures the composition left in the state, formatted as the panel writes them. */
const cleanupFigures = (page) => pollPage(page, async () => {
  const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
  const m = state.reliefCleanupMetadata;
  return m && [m.levelLabel, String(m.activeSamples), m.shift.toFixed(3), String(m.changedSamples), m.maxDelta.toFixed(3)];
});

/** 48 × 48: ground 30 with a 24 × 24 square rising from 100 to 220 left to right, relief the cleanup can lower. */
const rampPng = () => grayPng(48, 48, (x, y) => (x >= 12 && x < 36 && y >= 12 && y < 36 ? 100 + Math.round(((x - 12) * 120) / 23) : 30));

test('a cleanup level shows its figures, Reset takes them away, and a stroke is counted and measured', async () => {
  const page = await openWorkspace(harness, { width: 1200, height: 760 });
  await loadMap(page, 'ramp.png', rampPng(), { width: 48, height: 48 });

  await page.click('#tab-relief');
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  await page.click('#relief-cleanup-light');
  await waitForStatus(page, 'Relief cleanup light.');
  const figures = await cleanupFigures(page);
  await openReliefVolume(page);
  await waitForRow(page, ROWS.cleanupLevel, 'Light');
  const light = await readPanel(page);
  assert.deepEqual([light.cleanupLevel, light.cleanupActive, light.cleanupShift, light.cleanupChanged, light.cleanupDelta], figures);
  assert.match(light.cleanupFloor, /^\d\.\d{3}$/);
  assert.notEqual(light.cleanupActive, '0');

  await page.click('#tab-relief');
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  await page.click('#relief-cleanup-reset');
  await waitForStatus(page, 'Relief cleanup reset.');
  await openReliefVolume(page);
  await waitForRow(page, ROWS.cleanupLevel, 'Inactive');
  const reset = await readPanel(page);
  assert.deepEqual([reset.cleanupActive, reset.cleanupFloor, reset.cleanupShift, reset.cleanupChanged, reset.cleanupDelta],
    ['--', '--', '--', '--', '--']);
  assert.equal(reset.max, '0.863');

  // A push stroke across the preview raises the relief under the brush.
  await page.click('#mode-sculpt');
  const canvas = await page.locator('#mesh-preview-host canvas').boundingBox();
  const y = canvas.y + canvas.height / 2;
  await page.mouse.move(canvas.x + canvas.width * 0.4, y);
  await page.mouse.down();
  await page.mouse.move(canvas.x + canvas.width * 0.6, y, { steps: 6 });
  await page.mouse.up();
  const sculpted = await pollPage(page, async () => {
    const { state, vars, getCurrentDepth } = (await import('/workspace/workspaceDriver.js')).workspace;
    const strokes = state.operations.find((op) => op.type === 'sculpt')?.strokes.length ?? 0;
    if (strokes === 0 || vars.renderQueued) return null;
    return { strokes: String(strokes), max: getCurrentDepth().reduce((a, b) => Math.max(a, b), 0).toFixed(3) };
  });
  assert.notEqual(sculpted.max, '0.863', 'the stroke raised the highest point');

  // Sculpt mode shows only its own panel: back to Navigate to read the diagnostics.
  await page.click('#mode-navigate');
  await page.click('#tab-diagnostics');
  await waitForRow(page, ROWS.max, sculpted.max);
  await page.click('#panel-diagnostics [data-accordion-group="status"] > .accordion-toggle');
  const status = await readPanel(page);
  assert.deepEqual([status.strokes, status.mode, status.resolution], [sculpted.strokes, 'Navigate', '48×48']);
  assert.deepEqual(page.consoleErrors, []);
});
