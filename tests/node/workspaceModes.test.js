import test from 'node:test';
import assert from 'node:assert/strict';
import { normalizeInteractionMode, panelForMode } from '../../web/workspace/workspaceModes.js';
import { createWorkspaceAccordionTabs, PANEL_NAMES, panelElementKeys } from '../../web/ui/workspaceAccordionTabs.module.js';
import { createDefaultAccordionGroupByPanel, createWorkspaceState } from '../../web/workspace/workspaceState.js';

test('an unknown mode name selects Sculpt; each mode brings its own panel forward', () => {
  for (const [given, expected] of [['navigate', 'navigate'], ['text', 'text'], ['assets', 'assets'], ['sculpt', 'sculpt'],
    ['Navigate', 'sculpt'], ['', 'sculpt'], [undefined, 'sculpt'], [null, 'sculpt'], ['relief', 'sculpt']]) {
    assert.equal(normalizeInteractionMode(given), expected, String(given));
  }
  // [mode, active panel before, after]
  for (const [mode, before, after] of [
    ['navigate', 'sculpt', 'relief'], ['navigate', 'scale', 'scale'], ['navigate', 'text', 'text'], ['navigate', 'assets', 'assets'],
    ['sculpt', 'export', 'sculpt'], ['text', 'relief', 'text'], ['assets', 'sculpt', 'assets'],
  ]) {
    assert.equal(panelForMode(mode, before), after, `${mode} from ${before}`);
  }
});

function fakeNode(data = {}) {
  const classes = new Set(data.classes ?? []);
  const attributes = {};
  return {
    dataset: data.dataset ?? {},
    style: { display: data.display ?? '' },
    classes,
    attributes,
    classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)), contains: (name) => classes.has(name) },
    setAttribute: (name, value) => { attributes[name] = value; },
  };
}

/** Every tab and panel, and the groups of three panels, some marked open as the markup may carry them. */
function setup() {
  const groups = [
    ['sculpt', 'brush', true], ['sculpt', 'history', false],
    ['relief', 'clipping', true], ['relief', 'improvements', true], ['relief', 'quality', false],
    ['diagnostics', 'status', false], ['diagnostics', 'relief-volume', false], ['diagnostics', 'notes', false],
  ].map(([panel, group, open]) => fakeNode({ dataset: { accordionPanel: panel, accordionGroup: group }, classes: open ? ['is-open'] : [] }));
  const doc = { querySelectorAll: (selector) => (selector === '.accordion-group' ? groups : []) };
  const elements = { toolStrip: { ownerDocument: doc } };
  for (const name of PANEL_NAMES) {
    const keys = panelElementKeys(name);
    elements[keys.tab] = fakeNode();
    elements[keys.panel] = fakeNode({ display: 'block', classes: ['is-active'] });
  }
  const state = createWorkspaceState();
  const remembered = createDefaultAccordionGroupByPanel();
  const scheduled = [];
  const tabs = createWorkspaceAccordionTabs({
    state, elements, defaultAccordionGroupByPanel: remembered, scheduleReliefDiagnostics: (options) => scheduled.push(options),
  });
  const open = () => groups.filter((g) => g.classes.has('is-open')).map((g) => `${g.dataset.accordionPanel}/${g.dataset.accordionGroup}`);
  return { state, elements, remembered, scheduled, tabs, open };
}

test('one panel and its tab are marked, and only its remembered group is open, whatever the markup carried', () => {
  const { state, elements, tabs, open } = setup();
  state.activePanel = 'relief';
  tabs.updatePanelUI();
  for (const name of PANEL_NAMES) {
    const { tab, panel } = panelElementKeys(name);
    const active = name === 'relief';
    assert.equal(elements[tab].classes.has('is-active'), active, tab);
    assert.equal(elements[tab].attributes['aria-pressed'], String(active), tab);
    assert.equal(elements[panel].classes.has('is-active'), active, panel);
    assert.equal(elements[panel].style.display, active ? 'block' : 'none', panel);
  }
  assert.deepEqual(open(), ['relief/clipping']);

  // Groups only open: a second press on the open one keeps it; other panels remember their own group.
  tabs.setAccordionGroup('relief', 'improvements');
  tabs.setAccordionGroup('relief', 'improvements');
  assert.deepEqual(open(), ['relief/improvements']);
  tabs.setAccordionGroup('sculpt', 'history');
  assert.deepEqual(open(), ['relief/improvements']);
  tabs.setActivePanel('sculpt');
  assert.deepEqual(open(), ['sculpt/history']);
  tabs.setActivePanel('relief');
  assert.deepEqual(open(), ['relief/improvements']);
});

test('the Diagnostics panel asks for the relief statistics at once only when Relief Volume is shown', () => {
  const { state, remembered, scheduled, tabs } = setup();
  tabs.setActivePanel('scale');
  tabs.setAccordionGroup('scale', 'notes');
  assert.deepEqual(scheduled, [], 'other panels schedule nothing');

  tabs.setActivePanel('diagnostics');
  tabs.setAccordionGroup('diagnostics', 'relief-volume');
  tabs.setActivePanel('relief');
  tabs.setActivePanel('diagnostics');
  tabs.setAccordionGroup('diagnostics', 'status');
  assert.deepEqual(scheduled, [false, true, true, false].map((immediate) => ({ immediate })));

  // Remembering Relief Volume while another panel is shown computes nothing at once.
  tabs.setActivePanel('export');
  tabs.setAccordionGroup('diagnostics', 'relief-volume');
  assert.equal(state.activePanel, 'export');
  assert.equal(remembered.diagnostics, 'relief-volume');
  assert.deepEqual(scheduled.slice(4), [{ immediate: false }]);
});
