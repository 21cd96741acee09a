// The Operations Stack card: one item per entry of state.operations, oldest first, and the selection
// that makes a text or an asset the one its panel edits.

const SEPARATOR = ' \u00b7 ';
const TEXT_PREVIEW_LENGTH = 18;

const fixed2 = (value) => Number(value).toFixed(2);

/** The first characters of a text, counted as the user sees them (a surrogate pair is one). */
function quotedText(text, fallback) {
  const value = typeof text === 'string' && text !== '' ? text : fallback;
  return `"${Array.from(value).slice(0, TEXT_PREVIEW_LENGTH).join('')}"`;
}

function strokeCount(entry) {
  const count = Array.isArray(entry.strokes) ? entry.strokes.length : 0;
  if (count === 0) return 'Ready';
  return `${count} ${count === 1 ? 'stroke' : 'strokes'}`;
}

function cleanupLevel(level) {
  if (typeof level !== 'string') return 'Normal';
  return level.charAt(0).toUpperCase() + level.slice(1);
}

/** type → [title, detail line of an entry]. */
const SUMMARIES = Object.freeze({
  sculpt: ['Sculpt', strokeCount],
  text: ['Text', (e) => `${quotedText(e.text, 'TEXT')}${SEPARATOR}${fixed2(e.x)}, ${fixed2(e.y)}`],
  textCircular: ['Circular Text',
    (e) => `${quotedText(e.text, 'ARCTEXT')}${SEPARATOR}${fixed2(e.cx)}, ${fixed2(e.cy)}${SEPARATOR}r ${fixed2(e.radius)}`],
  depthAsset: ['Asset',
    (e) => `${e.imageData?.width ?? 0}x${e.imageData?.height ?? 0}${SEPARATOR}${fixed2(e.cx)}, ${fixed2(e.cy)}`],
  improveRelief: ['Improve Relief', (e) => `Amount ${fixed2(e.amount)}`],
  reliefCleanup: ['Relief Cleanup', (e) => cleanupLevel(e.level)],
  fitReliefToBase: ['Fit Relief to Base', (e) => `Amount ${fixed2(e.amount)}`],
  recoverHeadroom: ['Recover Engraving Space', (e) => `Amount ${fixed2(e.amount)}`],
});

/** The OperationSummary of one entry, or null when there is none. */
export function getOperationSummary(entry) {
  if (!entry) return null;
  const key = String(entry.id);
  const type = String(entry.type);
  const [name, meta] = Object.hasOwn(SUMMARIES, type) ? SUMMARIES[type] : [type, () => ''];
  return { key, operationId: key, type, name, meta: meta(entry) };
}

/** The first entry whose key is `key`; null for no key or no match. */
export function findOperationByKey(operations, key) {
  if (key === null || key === undefined || key === '') return null;
  return operations.find((entry) => entry && String(entry.id) === key) ?? null;
}

/**
 * What a selection writes into the state: the selection key, the active text or asset, and the panel
 * group that shows it. Returns the name of the panel sync to run, or null.
 */
export function applyOperationSelection(state, defaultAccordionGroupByPanel, summary) {
  state.selectedOperationKey = summary.key;
  if (summary.type === 'depthAsset') {
    state.activeTextOperationId = null;
    state.activeAssetOperationId = summary.operationId;
    defaultAccordionGroupByPanel.assets = 'asset';
    return 'syncAssetControlsFromOperation';
  }
  if (summary.type === 'text' || summary.type === 'textCircular') {
    const circular = summary.type === 'textCircular';
    state.activeAssetOperationId = null;
    state.activeTextOperationId = summary.operationId;
    defaultAccordionGroupByPanel.text = circular ? 'circular' : 'straight';
    return circular ? 'syncCircularTextControlsFromOperation' : 'syncTextControlsFromOperation';
  }
  state.activeTextOperationId = null;
  state.activeAssetOperationId = null;
  return null;
}

/** ctx: the driver context; the panels' sync functions and the refreshes are looked up at call time. */
export function createWorkspaceOperationsStack(ctx) {
  const { state, elements, defaultAccordionGroupByPanel } = ctx;
  const list = elements.operationsStackList;

  function selectOperation(summary) {
    const sync = applyOperationSelection(state, defaultAccordionGroupByPanel, summary);
    if (sync) {
      ctx[sync]();
      ctx.updateAccordionUI();
    }
    ctx.updateActionButtons();
  }

  function createItem(summary) {
    const doc = list.ownerDocument;
    const item = doc.createElement('li');
    const selected = summary.key === state.selectedOperationKey;
    item.className = selected ? 'operation-item is-selected' : 'operation-item';
    item.dataset.operationKey = summary.key;
    item.setAttribute('role', 'button');
    item.tabIndex = 0;
    item.setAttribute('aria-pressed', String(selected));
    const name = doc.createElement('span');
    name.className = 'operation-name';
    name.textContent = summary.name;
    const meta = doc.createElement('span');
    meta.className = 'operation-meta';
    meta.textContent = summary.meta;
    item.append(name, meta);
    item.addEventListener('click', () => selectOperation(summary));
    item.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      selectOperation(summary);
    });
    return item;
  }

  /** The key of the item that has the keyboard focus, so a rebuild can hand the focus back. */
  function focusedKey() {
    const focused = list.ownerDocument.activeElement;
    return focused && focused.parentNode === list ? focused.dataset.operationKey ?? null : null;
  }

  function updateOperationsStack() {
    const keepFocus = focusedKey();
    const summaries = state.operations.map(getOperationSummary).filter(Boolean);
    list.replaceChildren();
    if (summaries.length === 0) {
      state.selectedOperationKey = null;
      elements.operationsStackEmpty.style.display = '';
      return;
    }
    if (!summaries.some((summary) => summary.key === state.selectedOperationKey)) state.selectedOperationKey = null;
    elements.operationsStackEmpty.style.display = 'none';
    const items = summaries.map(createItem);
    list.append(...items);
    if (keepFocus !== null) items.find((item) => item.dataset.operationKey === keepFocus)?.focus({ preventScroll: true });
  }

  const getSelectedOperationEntry = () => findOperationByKey(state.operations, state.selectedOperationKey);

  return { getOperationSummary, updateOperationsStack, getSelectedOperationEntry, selectOperation };
}

export function installWorkspaceOperationsStack(workspace) {
  const stack = createWorkspaceOperationsStack(workspace);
  Object.assign(workspace, {
    getOperationSummary: stack.getOperationSummary,
    updateOperationsStack: stack.updateOperationsStack,
    getSelectedOperationEntry: stack.getSelectedOperationEntry,
  });
}
