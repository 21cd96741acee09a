// The panel tabs of the tool strip and the accordion groups inside every panel: one panel shown at a
// time, and in it the one group remembered for that panel open.

/** The tool panels, in tab order. */
export const PANEL_NAMES = Object.freeze(['sculpt', 'relief', 'scale', 'diagnostics', 'export', 'text', 'assets']);

const capitalised = (name) => name.charAt(0).toUpperCase() + name.slice(1);

/** `relief` → the element-map keys of its tab and its panel (`tabRelief`, `panelRelief`). */
export function panelElementKeys(panel) {
  return { tab: `tab${capitalised(panel)}`, panel: `panel${capitalised(panel)}` };
}

/** Every accordion group of the page; the groups sit in the tool strip's document. */
function accordionGroupsOf(elements) {
  const doc = elements.toolStrip?.ownerDocument ?? globalThis.document;
  return doc ? Array.from(doc.querySelectorAll('.accordion-group')) : [];
}

/**
 * deps: { state, elements, defaultAccordionGroupByPanel, scheduleReliefDiagnostics }. The map of remembered
 * groups is shared with other panels and written in place.
 */
export function createWorkspaceAccordionTabs({ state, elements, defaultAccordionGroupByPanel, scheduleReliefDiagnostics }) {
  const remembered = defaultAccordionGroupByPanel;
  const schedule = (immediate) => {
    if (typeof scheduleReliefDiagnostics === 'function') scheduleReliefDiagnostics({ immediate });
  };

  function updateAccordionUI() {
    const openGroup = remembered[state.activePanel];
    for (const group of accordionGroupsOf(elements)) {
      const open = group.dataset.accordionPanel === state.activePanel && group.dataset.accordionGroup === openGroup;
      group.classList.toggle('is-open', open);
    }
  }

  function updatePanelUI() {
    for (const name of PANEL_NAMES) {
      const keys = panelElementKeys(name);
      const active = name === state.activePanel;
      const tab = elements[keys.tab];
      const panel = elements[keys.panel];
      if (tab) {
        tab.classList.toggle('is-active', active);
        tab.setAttribute('aria-pressed', String(active));
      }
      if (panel) {
        panel.classList.toggle('is-active', active);
        panel.style.display = active ? 'block' : 'none';
      }
    }
    updateAccordionUI();
  }

  function setActivePanel(panel) {
    state.activePanel = panel;
    updatePanelUI();
    if (panel === 'diagnostics') schedule(remembered.diagnostics === 'relief-volume');
  }

  function setAccordionGroup(panelName, groupName) {
    remembered[panelName] = groupName;
    updateAccordionUI();
    if (panelName === 'diagnostics') schedule(groupName === 'relief-volume' && state.activePanel === 'diagnostics');
  }

  return { updatePanelUI, setActivePanel, updateAccordionUI, setAccordionGroup };
}
