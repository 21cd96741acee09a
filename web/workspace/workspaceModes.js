// The four interaction modes: the mode bar, the tool strip's mode class (which cards and panels it
// hides), the help line, and the panel each mode brings forward. Also wires the panel tabs and the
// accordion toggles to the tab controller.

/** mode → its button's element key, the tool strip's class and the help line. */
export const INTERACTION_MODES = Object.freeze({
  navigate: {
    button: 'modeNavigate',
    stripClass: 'is-navigate-mode',
    help: 'Navigate mode rotates the real 3D preview and keeps wheel zoom enabled. Editing is paused.',
  },
  sculpt: {
    button: 'modeSculpt',
    stripClass: 'is-sculpt-mode',
    help: 'Sculpt mode writes real sculpt strokes. Navigation drag is disabled while editing.',
  },
  text: {
    button: 'modeText',
    stripClass: 'is-text-mode',
    help: 'Text mode places and moves a basic text operation on the workspace surface.',
  },
  assets: {
    button: 'modeAssets',
    stripClass: 'is-assets-mode',
    help: 'Assets mode places and moves a selected depth asset on the workspace surface.',
  },
});

/** Sculpt is the fallback for any name that is not one of the other three. */
export function normalizeInteractionMode(mode) {
  return mode === 'navigate' || mode === 'text' || mode === 'assets' ? mode : 'sculpt';
}

/** The panel a mode leaves active. Navigate only moves off Sculpt, whose panel it hides. */
export function panelForMode(mode, activePanel) {
  if (mode === 'navigate') return activePanel === 'sculpt' ? 'relief' : activePanel;
  return mode;
}

/** tab element key → panel, in tab order; Relief has its own handler. */
const TABS = [
  ['tabSculpt', 'sculpt'],
  ['tabRelief', 'relief'],
  ['tabScale', 'scale'],
  ['tabDiagnostics', 'diagnostics'],
  ['tabExport', 'export'],
  ['tabText', 'text'],
  ['tabAssets', 'assets'],
];

export function installWorkspaceModes(workspace) {
  const { state, elements, defaultAccordionGroupByPanel } = workspace;

  function updateInteractionModeUI() {
    const current = normalizeInteractionMode(state.interactionMode);
    for (const [mode, { button, stripClass }] of Object.entries(INTERACTION_MODES)) {
      const on = mode === current;
      elements[button].classList.toggle('is-active', on);
      elements[button].setAttribute('aria-pressed', String(on));
      elements.toolStrip.classList.toggle(stripClass, on);
    }
    elements.modeHelp.textContent = INTERACTION_MODES[current].help;
    const panel = panelForMode(current, state.activePanel);
    if (panel !== state.activePanel) {
      state.activePanel = panel;
      workspace.updatePanelUI();
    }
    workspace.updateDiagnostics();
  }

  function setInteractionMode(mode) {
    state.interactionMode = normalizeInteractionMode(mode);
    workspace.updateInteractionModeUI();
  }

  // Relief always opens on its Clipping group, so it skips setActivePanel's remembered group.
  function showReliefPanel() {
    state.activePanel = 'relief';
    defaultAccordionGroupByPanel.relief = 'clipping';
    workspace.updatePanelUI();
  }

  workspace.updateInteractionModeUI = updateInteractionModeUI;
  workspace.setInteractionMode = setInteractionMode;

  for (const mode of Object.keys(INTERACTION_MODES)) {
    elements[INTERACTION_MODES[mode].button].addEventListener('click', () => workspace.setInteractionMode(mode));
  }
  for (const [key, panel] of TABS) {
    const open = panel === 'relief' ? showReliefPanel : () => workspace.setActivePanel?.(panel);
    elements[key].addEventListener('click', open);
  }
  const doc = elements.toolStrip.ownerDocument;
  for (const group of doc.querySelectorAll('.accordion-group')) {
    const toggle = group.querySelector(':scope > .accordion-toggle');
    toggle?.addEventListener('click', () => {
      workspace.setAccordionGroup?.(group.dataset.accordionPanel, group.dataset.accordionGroup);
    });
  }
}
