// The relief panel's Improvements buttons as a user presses them: each re-renders with its status
// text, the chosen cleanup level is marked, and Reset takes the cleanup away again.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { pollPage, waitForStatus, grayPng, waitForWorkspaceReady } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

/** A 48 × 48 gray relief: dark ground with a bright raised square and a ramp, so each correction shows. */
const reliefPng = (size = 48) => grayPng(size, size, (x, y) =>
  (x >= 16 && x < 32 && y >= 16 && y < 32 ? 250 : 40 + Math.round((x / (size - 1)) * 120)));

/** Waits for the render that follows a press, then reads what the page shows and holds. */
async function afterRender(page, revision) {
  await pollPage(page, async (seen) => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    return state.depthRevision > seen && state.depthDirty === false;
  }, revision);
  return page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    const { state, elements } = workspace;
    const depth = state.cachedDepth;
    return {
      revision: state.depthRevision,
      corner: depth[0],
      square: depth[24 * state.width + 24],
      records: state.operations.map((op) => ({ ...op })),
      cleanupLevel: state.reliefCleanupMetadata?.levelLabel ?? null,
      marked: ['reliefCleanupLight', 'reliefCleanupNormal', 'reliefCleanupStrong'].filter((k) => elements[k].classList.contains('is-active')),
      resetEnabled: !elements.reliefCleanupReset.disabled,
    };
  });
}

test('each Improvements button re-renders with its status; the cleanup level is marked and Reset removes it', async () => {
  const page = await harness.newPage({ width: 1000, height: 700 });
  await waitForWorkspaceReady(page);
  await page.setInputFiles('#depth-input', { name: 'relief.png', mimeType: 'image/png', buffer: reliefPng() });
  await waitForStatus(page, 'Loaded relief.png (48 × 48).');
  await page.click('#tab-relief');
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  let view = await afterRender(page, -1);
  assert.deepEqual(view.records, []);

  // [button, status, record it leaves, whether the sampled depth must move]. The cleaned map reaches 0,
  // so the fit's target span is the full range and it leaves this composite's values where they are.
  const presses = [
    ['#improve-relief', 'Relief improved.', { type: 'improveRelief', amount: 0.08 }, true],
    ['#relief-cleanup-light', 'Relief cleanup light.', { type: 'reliefCleanup', level: 'light' }, true],
    ['#recover-headroom', 'Headroom recovered.', { type: 'recoverHeadroom', amount: 0.12 }, true],
    ['#fit-relief-base', 'Relief fitted to base.', { type: 'fitReliefToBase', amount: 0.2 }, false],
    ['#relief-cleanup-strong', 'Relief cleanup strong.', { type: 'reliefCleanup', level: 'strong' }, true],
  ];
  for (const [button, status, record, moves] of presses) {
    const before = view;
    await page.click(button);
    await waitForStatus(page, status);
    view = await afterRender(page, before.revision);
    const found = view.records.find((op) => op.type === record.type);
    assert.ok(found && Object.entries(record).every(([k, v]) => found[k] === v), `${button}: ${JSON.stringify(view.records)}`);
    if (moves) assert.ok(view.corner !== before.corner || view.square !== before.square, `${button} changed the composed depth`);
  }
  assert.equal(view.cleanupLevel, 'Strong');
  assert.deepEqual(view.marked, ['reliefCleanupStrong']);
  assert.equal(view.resetEnabled, true);

  const before = view;
  await page.click('#relief-cleanup-reset');
  await waitForStatus(page, 'Relief cleanup reset.');
  view = await afterRender(page, before.revision);
  assert.deepEqual(view.records.map((op) => op.type), ['improveRelief', 'recoverHeadroom', 'fitReliefToBase']);
  assert.equal(view.cleanupLevel, null, 'no cleanup figures once the record is gone');
  assert.deepEqual(view.marked, []);
  assert.equal(view.resetEnabled, false);
  assert.notEqual(view.corner, before.corner);
  assert.deepEqual(page.consoleErrors, []);
});
