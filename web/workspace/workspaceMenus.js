// The File, Edit and Window menus of the top bar, the Window menu's way to a card or panel, the
// project chooser behind "Open Project...", and the one shortcut of the workspace, Ctrl/Cmd+Z.
// Whether a menu is open is held by its drop-down alone.
import { panelElementKeys } from '../ui/workspaceAccordionTabs.module.js';
import { normalizeInteractionMode } from './workspaceModes.js';

const titled = (name) => name.charAt(0).toUpperCase() + name.slice(1);

/** menu → element keys of its trigger and drop-down, and the title in its functions' names (openFileMenu). */
const MENUS = Object.freeze({
  file: { title: 'File', trigger: 'fileMenuTrigger', dropdown: 'fileMenuDropdown' },
  edit: { title: 'Edit', trigger: 'editMenuTrigger', dropdown: 'editMenuDropdown' },
  window: { title: 'Window', trigger: 'windowMenuTrigger', dropdown: 'windowMenuDropdown' },
});
const MENU_NAMES = Object.keys(MENUS);

/** Window menu target → the interaction mode it shows its panel in. */
const WINDOW_MODES = Object.freeze({
  relief: 'navigate',
  scale: 'navigate',
  diagnostics: 'navigate',
  export: 'navigate',
  assets: 'assets',
  text: 'text',
});

const saveCommand = (saveAs, consolePrefix, status) => async (ws) => {
  try {
    await ws.saveProjectToDownload({ saveAs });
  } catch (error) {
    console.error(consolePrefix, error);
    ws.setStatus(status);
  }
};

/** [menu, item key, command]. Exit and Redo have none: they stay disabled. */
export const MENU_ITEMS = Object.freeze([
  ['file', 'fileMenuNewBlank', (ws) => ws.requestNewBlankProject()],
  ['file', 'fileMenuOpenProject', (ws) => ws.requestProjectOpen()],
  ['file', 'fileMenuSaveProject', saveCommand(false, 'Project save failed:', 'Project save failed.')],
  ['file', 'fileMenuSaveProjectAs', saveCommand(true, 'Project Save As failed:', 'Project Save As failed.')],
  ['file', 'fileMenuLoadDepth', (ws) => ws.requestDepthMapLoad()],
  // Both buttons are disabled without a map, and then the press does nothing.
  ['file', 'fileMenuImportAsset', (ws) => ws.elements.loadAssetPng.click()],
  ['file', 'fileMenuExport', (ws) => ws.elements.exportFinalPng.click()],
  ['edit', 'editMenuUndo', (ws) => ws.undoLastStroke()],
  ['edit', 'editMenuDuplicate', (ws) => ws.duplicateSelectedOperation()],
  ['edit', 'editMenuDelete', (ws) => ws.deleteSelectedOperationFromEditMenu()],
  ...['operations', 'relief', 'scale', 'diagnostics', 'export', 'assets', 'text'].map((target) => [
    'window', `windowMenu${titled(target)}`, (ws) => ws.openWorkspaceWindow(target),
  ]),
]);

/** Ctrl or Cmd with Z, neither Shift nor Alt, not a held key's repeat; Caps Lock makes no difference. */
export function isUndoShortcut(event) {
  if (!event || event.repeat) return false;
  if (!(event.ctrlKey || event.metaKey) || event.shiftKey || event.altKey) return false;
  return String(event.key ?? '').toLowerCase() === 'z';
}

/** ctx: the driver context; the commands the menus reach are looked up on it at call time. */
export function createWorkspaceMenus(ctx) {
  const { state, elements } = ctx;
  const parts = (menu) => ({ trigger: elements[MENUS[menu].trigger], dropdown: elements[MENUS[menu].dropdown] });

  function isOpen(menu) {
    const { dropdown } = parts(menu);
    return !dropdown.hidden && dropdown.style.display !== 'none';
  }

  function show(menu) {
    const { trigger, dropdown } = parts(menu);
    dropdown.hidden = false;
    dropdown.style.display = 'flex';
    trigger.setAttribute('aria-expanded', 'true');
  }

  function close(menu) {
    const { trigger, dropdown } = parts(menu);
    dropdown.hidden = true;
    dropdown.style.display = 'none';
    trigger.setAttribute('aria-expanded', 'false');
  }

  const menus = {
    openFileMenu: () => show('file'),
    openEditMenu: () => {
      ctx.updateEditMenuAvailability();
      show('edit');
    },
    openWindowMenu: () => show('window'),
    closeFileMenu: () => close('file'),
    closeEditMenu: () => close('edit'),
    closeWindowMenu: () => close('window'),
    closeMenus: () => {
      for (const menu of MENU_NAMES) close(menu);
    },
  };
  for (const menu of MENU_NAMES) {
    const { title } = MENUS[menu];
    menus[`toggle${title}Menu`] = () => (isOpen(menu) ? ctx[`close${title}Menu`]() : ctx[`open${title}Menu`]());
  }

  function scrollToView(element) {
    element?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }

  function openWorkspaceWindow(target) {
    if (target === 'operations') {
      // Sculpt mode hides the card; the item means "show me the stack", so it leaves Sculpt first.
      if (normalizeInteractionMode(state.interactionMode) === 'sculpt') ctx.setInteractionMode('navigate');
      scrollToView(elements.operationsStackList.closest('.operations-stack-card'));
      return;
    }
    if (!Object.hasOwn(WINDOW_MODES, target)) return;
    ctx.setInteractionMode(WINDOW_MODES[target]);
    if (target === 'relief') ctx.defaultAccordionGroupByPanel.relief = 'clipping';
    ctx.setActivePanel(target);
    scrollToView(elements[panelElementKeys(target).panel]);
  }

  // The chooser opens inside the click (a later one is refused by the web view); the unsaved-changes
  // question follows the pick, as for depth maps.
  async function requestProjectOpen() {
    elements.projectOpenInput.click();
  }

  /** The chooser's change event. Cleared afterwards, so choosing the same file again reports it again. */
  async function handleProjectOpenInputChange() {
    const input = elements.projectOpenInput;
    const file = input.files?.[0];
    if (!file) return;
    try {
      if (!(await ctx.confirmDiscardDirtyChanges())) {
        ctx.setStatus('Open canceled.');
        return;
      }
      await ctx.openProjectFromFile(file);
    } catch (error) {
      console.error('Project open failed:', error);
      ctx.setStatus('Project open failed.');
    } finally {
      input.value = '';
    }
  }

  function handleUndoShortcut(event) {
    if (!isUndoShortcut(event) || ctx.shouldIgnoreUndoShortcut(event.target)) return;
    const sculpt = state.operations.find((op) => op && op.type === 'sculpt');
    // Without strokes the key press stays the web view's.
    if (!Array.isArray(sculpt?.strokes) || sculpt.strokes.length === 0) return;
    event.preventDefault();
    ctx.undoLastStroke();
  }

  /** Closes every open menu that the click landed neither in nor on the trigger of. */
  function handleOutsideClick(event) {
    for (const menu of MENU_NAMES) {
      const { trigger, dropdown } = parts(menu);
      if (!dropdown.hidden && !dropdown.contains(event.target) && !trigger.contains(event.target)) close(menu);
    }
  }

  return { ...menus, openWorkspaceWindow, requestProjectOpen, handleProjectOpenInputChange, handleUndoShortcut, handleOutsideClick };
}

/** Runs a menu command, leaving a failure it did not handle itself in the console. */
function run(name, command) {
  Promise.resolve()
    .then(command)
    .catch((error) => console.error(`${name} failed:`, error));
}

/** Start-up step 7: the triggers, the items, the outside click, the chooser and the shortcut. */
export function installWorkspaceMenus(workspace) {
  const { elements } = workspace;
  const doc = elements.toolStrip.ownerDocument;
  const view = doc.defaultView;

  for (const menu of MENU_NAMES) {
    elements[MENUS[menu].trigger].addEventListener('click', (event) => {
      // The press is the trigger's alone: the page's outside-click handling must not see it.
      event.stopPropagation();
      for (const other of MENU_NAMES) {
        if (other !== menu) workspace[`close${MENUS[other].title}Menu`]();
      }
      workspace[`toggle${MENUS[menu].title}Menu`]();
    });
  }
  for (const [menu, key, command] of MENU_ITEMS) {
    const item = elements[key];
    item.addEventListener('click', () => {
      if (item.disabled) return;
      workspace[`close${MENUS[menu].title}Menu`]();
      run(item.textContent.trim(), () => command(workspace));
    });
  }
  doc.addEventListener('click', (event) => workspace.handleOutsideClick(event));
  elements.projectOpenInput.addEventListener('change', () => run('Project chooser', () => workspace.handleProjectOpenInputChange()));
  view.addEventListener('keydown', (event) => workspace.handleUndoShortcut(event));
}
