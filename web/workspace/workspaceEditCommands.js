// The Edit menu's own commands and enabled states: Duplicate Selected and Delete Selected act on the
// operations stack's selection; Undo belongs to the sculpt wiring and is only enabled from here.
import { assertAssetPixelsFit } from '../operations/depthAssetOperation.js';
import { applyOperationSelection, getOperationSummary } from './workspaceOperationsStack.js';

const DUPLICABLE = new Set(['text', 'textCircular', 'depthAsset']);
const DELETABLE = new Set([...DUPLICABLE, 'sculpt']);

/** Which of the four Edit items take presses. */
export function getEditMenuAvailability({ hasMap, operations, selected }) {
  const sculpt = operations.find((op) => op && op.type === 'sculpt');
  const strokes = Array.isArray(sculpt?.strokes) && sculpt.strokes.length > 0;
  return {
    undo: hasMap && strokes,
    redo: false,
    duplicate: hasMap && DUPLICABLE.has(selected?.type),
    delete: hasMap && DELETABLE.has(selected?.type),
  };
}

/** A copy that shares nothing with `entry` (an asset's image fields included), under a new id. */
export function duplicateOperationRecord(entry, id) {
  const copy = structuredClone(entry);
  copy.id = id;
  return copy;
}

/** ctx: the driver context; every callback is looked up on it at call time. */
export function createWorkspaceEditCommands(ctx) {
  const { state, elements, defaultAccordionGroupByPanel } = ctx;
  const hasMap = () => state.baseDepth !== null && state.baseDepth !== undefined;

  function updateEditMenuAvailability() {
    const available = getEditMenuAvailability({
      hasMap: hasMap(),
      operations: state.operations,
      selected: ctx.getSelectedOperationEntry(),
    });
    elements.editMenuUndo.disabled = !available.undo;
    elements.editMenuRedo.disabled = !available.redo;
    elements.editMenuDuplicate.disabled = !available.duplicate;
    elements.editMenuDelete.disabled = !available.delete;
  }

  function duplicateSelectedOperation() {
    const entry = ctx.getSelectedOperationEntry();
    if (!entry || !hasMap() || !DUPLICABLE.has(entry.type)) return;
    // A copy holds its own image, so it counts against the asset total as a load does: past it, the
    // project would save but be refused when opened.
    if (entry.type === 'depthAsset' && entry.imageData) {
      try {
        assertAssetPixelsFit(state.operations, entry.imageData);
      } catch (error) {
        ctx.setStatus(`Duplicate failed: ${error.reason}.`);
        return;
      }
    }
    const copy = duplicateOperationRecord(entry, ctx.createWorkspaceOperationId(entry.type === 'depthAsset' ? 'asset' : 'text'));
    state.operations.push(copy);
    // The copy becomes the selection and the active text or asset, exactly as choosing it in the stack would.
    const sync = applyOperationSelection(state, defaultAccordionGroupByPanel, getOperationSummary(copy));
    ctx[sync](copy);
    ctx.updateAccordionUI();
    ctx.updateActionButtons();
    ctx.markDepthDirty();
    ctx.queueRender('Selected operation duplicated.');
  }

  const DELETE_COMMANDS = {
    depthAsset: 'deleteSelectedAssetOperation',
    text: 'deleteSelectedTextOperation',
    textCircular: 'deleteSelectedTextOperation',
    sculpt: 'clearSculptOperations',
  };

  function deleteSelectedOperationFromEditMenu() {
    const entry = ctx.getSelectedOperationEntry();
    if (!entry || !DELETABLE.has(entry.type)) return;
    // The panels delete their active record: make it the selected one, so nothing else can be removed.
    applyOperationSelection(state, defaultAccordionGroupByPanel, getOperationSummary(entry));
    ctx[DELETE_COMMANDS[entry.type]]();
  }

  return { updateEditMenuAvailability, duplicateSelectedOperation, deleteSelectedOperationFromEditMenu };
}

export function installWorkspaceEditCommands(workspace) {
  Object.assign(workspace, createWorkspaceEditCommands(workspace));
}
