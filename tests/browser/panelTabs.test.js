// The mode bar, the panel tabs and the accordions as a user meets them: what the tool strip shows in
// each mode, which panel a tab brings up, and that a panel shows exactly one open group.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { loadMap, openWorkspace, pollPage, squarePng, waitForStatus } from './workspacePage.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.close(); });

/** What the page shows: only elements actually displayed count as shown. */
function view(page) {
  return page.evaluate(() => {
    const shown = (el) => el.checkVisibility();
    const ids = (selector, keep = shown) => Array.from(document.querySelectorAll(selector)).filter(keep).map((el) => el.id);
    const strip = document.querySelector('.tool-strip');
    return {
      pressed: ids('.mode-toggle .button', (b) => b.getAttribute('aria-pressed') === 'true' && b.classList.contains('is-active')),
      stripModes: Array.from(strip.classList).filter((c) => c.endsWith('-mode')),
      help: document.getElementById('mode-help').textContent,
      cards: ['.panel-tabs-card', '.operations-stack-card', '.tool-card.primary'].filter((s) => shown(document.querySelector(s))),
      tabs: ids('.tab-row .button'),
      markedTabs: ids('.tab-row .button', (b) => b.getAttribute('aria-pressed') === 'true'),
      panels: ids('.tab-panel'),
      openGroups: Array.from(document.querySelectorAll('.accordion-group.is-open'))
        .map((g) => `${g.dataset.accordionPanel}/${g.dataset.accordionGroup}`),
    };
  });
}

const NAVIGATE_TABS = ['tab-relief', 'tab-scale', 'tab-diagnostics', 'tab-export'];

test('start-up shows Navigate with the Relief panel on Clipping; the tabs and groups switch a panel at a time', async () => {
  const page = await openWorkspace(harness, { width: 1000, height: 700 });
  let v = await view(page);
  assert.deepEqual(v.pressed, ['mode-navigate']);
  assert.deepEqual(v.stripModes, ['is-navigate-mode']);
  assert.equal(v.help, 'Navigate mode rotates the real 3D preview and keeps wheel zoom enabled. Editing is paused.');
  assert.deepEqual(v.tabs, NAVIGATE_TABS);
  assert.deepEqual(v.markedTabs, ['tab-relief']);
  assert.deepEqual(v.panels, ['panel-relief']);
  assert.deepEqual(v.openGroups, ['relief/clipping'], 'the open marks of the markup are dropped');

  await loadMap(page, 'square.png', squarePng(48, 48), { width: 48, height: 48 });
  await page.click('#tab-relief');
  assert.equal(await page.isVisible('#improve-relief'), false, 'Improvements starts closed');
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  await page.click('#panel-relief [data-accordion-group="improvements"] > .accordion-toggle');
  v = await view(page);
  assert.deepEqual(v.openGroups, ['relief/improvements'], 'a second press keeps the group open');
  await page.click('#improve-relief');
  await waitForStatus(page, 'Relief improved.');
  await pollPage(page, async () => {
    const { state } = (await import('/workspace/workspaceDriver.js')).workspace;
    return state.operations.some((op) => op.type === 'improveRelief') && !state.depthDirty;
  });

  await page.click('#tab-scale');
  v = await view(page);
  assert.deepEqual([v.markedTabs, v.panels, v.openGroups], [['tab-scale'], ['panel-scale'], ['scale/physical-scale']]);
  assert.equal(await page.isVisible('label[for="z-height-mm"]:has-text("Overall Relief Height")'), true);
  assert.equal(await page.isVisible('#z-height-mm'), true);

  // Relief comes back on Clipping; Diagnostics comes back on the group left open there.
  await page.click('#tab-relief');
  assert.deepEqual((await view(page)).openGroups, ['relief/clipping']);
  await page.click('#tab-diagnostics');
  await page.click('#panel-diagnostics [data-accordion-group="notes"] > .accordion-toggle');
  await page.click('#tab-export');
  assert.deepEqual((await view(page)).openGroups, ['export/export']);
  await page.click('#tab-diagnostics');
  v = await view(page);
  assert.deepEqual([v.panels, v.openGroups], [['panel-diagnostics'], ['diagnostics/notes']]);
  assert.deepEqual(page.consoleErrors.filter((t) => !/Failed to load resource/.test(t)), []);
});

test('each mode button marks itself, sets the strip class and shows only its own cards and panel', async () => {
  const page = await openWorkspace(harness, { width: 1000, height: 700 });
  await page.click('#tab-scale');
  // [button, cards shown, tabs shown, panels shown, open groups, help starts with]. Navigate after Text keeps
  // the Text panel active (its group open) but hides it.
  const modes = [
    ['sculpt', ['.tool-card.primary'], [], ['panel-sculpt'], ['sculpt/brush'], 'Sculpt mode writes'],
    ['navigate', ['.panel-tabs-card', '.operations-stack-card', '.tool-card.primary'], NAVIGATE_TABS, ['panel-relief'],
      ['relief/clipping'], 'Navigate mode'],
    ['text', ['.operations-stack-card', '.tool-card.primary'], [], ['panel-text'], ['text/straight'], 'Text mode places'],
    ['navigate', ['.panel-tabs-card', '.operations-stack-card', '.tool-card.primary'], NAVIGATE_TABS, [],
      ['text/straight'], 'Navigate mode'],
    ['assets', ['.operations-stack-card', '.tool-card.primary'], [], ['panel-assets'], ['assets/asset'], 'Assets mode places'],
  ];
  for (const [mode, cards, tabs, panels, groups, help] of modes) {
    await page.click(`#mode-${mode}`);
    const v = await view(page);
    const label = `after ${mode}`;
    assert.deepEqual(v.pressed, [`mode-${mode}`], label);
    assert.deepEqual(v.stripModes, [`is-${mode}-mode`], label);
    assert.deepEqual(v.cards, cards, label);
    assert.deepEqual(v.tabs, tabs, label);
    assert.deepEqual(v.panels, panels, label);
    assert.ok(v.help.startsWith(help), `${label}: ${v.help}`);
    assert.deepEqual(v.openGroups, groups, label);
  }
  // Navigate after Text keeps the Text panel active but hidden: no visible tab is marked until one is picked.
  await page.click('#mode-text');
  await page.click('#mode-navigate');
  let v = await view(page);
  assert.deepEqual(v.markedTabs.filter((id) => NAVIGATE_TABS.includes(id)), []);
  await page.click('#tab-export');
  v = await view(page);
  assert.deepEqual([v.markedTabs, v.panels], [['tab-export'], ['panel-export']]);

  const fallback = await page.evaluate(async () => {
    const { workspace } = await import('/workspace/workspaceDriver.js');
    workspace.setInteractionMode('bogus');
    return [workspace.state.interactionMode, workspace.state.activePanel];
  });
  assert.deepEqual(fallback, ['sculpt', 'sculpt']);
  assert.deepEqual((await view(page)).panels, ['panel-sculpt']);
});
