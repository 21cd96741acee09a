// The Text panel's controls, wired to the text tools' functions on the driver context (looked up at call
// time). Every edit of a block goes to the active text of its kind, with the status text it reports.

/** [element key, event, status text] for the straight block's edits. */
const STRAIGHT_EDITS = [
  ['textBasicFont', 'change', 'Text font updated.'],
  ['textBasicSize', 'input', 'Text resized.'],
  ['textBasicIntensity', 'input', 'Text intensity updated.'],
  ['textBasicFeather', 'input', 'Text feather updated.'],
  ['textBasicHeightMm', 'input', 'Text height updated.'],
  ['textBasicX', 'input', 'Text moved.'],
  ['textBasicY', 'input', 'Text moved.'],
];

const CIRCULAR_EDITS = [
  ['circularTextFont', 'change', 'Circular text font updated.'],
  ['circularTextSize', 'input', 'Circular text resized.'],
  ['circularTextIntensity', 'input', 'Circular text intensity updated.'],
  ['circularTextFeather', 'input', 'Circular text feather updated.'],
  ['circularTextHeightMm', 'input', 'Circular text height updated.'],
  ['circularTextX', 'input', 'Circular text center updated.'],
  ['circularTextY', 'input', 'Circular text center updated.'],
  ['circularTextRadius', 'input', 'Circular text radius updated.'],
  ['circularTextAngle', 'input', 'Circular text angle updated.'],
  ['circularTextSpan', 'input', 'Circular text span updated.'],
  ['circularTextDirection', 'change', 'Circular text direction updated.'],
];

const MODE_BUTTONS = [['ModeRelief', 'relief'], ['ModeEngrave', 'engrave'], ['ModeOverlay', 'overlayFlat']];

/**
 * ctx: the driver context. Uses the text tools' functions, updateControlReadouts, updateAccordionUI,
 * setInteractionMode and defaultAccordionGroupByPanel.
 */
export function installWorkspaceTextPanel(ctx) {
  const { elements } = ctx;
  const on = (key, type, handler) => elements[key].addEventListener(type, handler);

  function wireBlock({ prefix, sync, update, active, modeStatus, valueStatus, edits }) {
    for (const [suffix, mode] of MODE_BUTTONS) {
      on(prefix + suffix, 'click', () => {
        ctx[sync](mode);
        ctx[update](modeStatus);
      });
    }
    on(`${prefix}Value`, 'input', () => {
      ctx.updateControlReadouts();
      if (ctx[active]()) ctx[update](valueStatus);
    });
    for (const [key, type, status] of edits) on(key, type, () => ctx[update](status));
  }

  wireBlock({
    prefix: 'textBasic', sync: 'syncTextModeButtons', update: 'updateActiveTextOperationFromControls',
    active: 'getActiveTextOperation', modeStatus: 'Text mode updated.', valueStatus: 'Text updated.', edits: STRAIGHT_EDITS,
  });
  wireBlock({
    prefix: 'circularText', sync: 'syncCircularTextModeButtons', update: 'updateActiveCircularTextOperationFromControls',
    active: 'getActiveCircularTextOperation', modeStatus: 'Circular text mode updated.', valueStatus: 'Circular text updated.',
    edits: CIRCULAR_EDITS,
  });

  on('addBasicText', 'click', () => {
    const operation = ctx.createBasicText();
    if (!operation) return;
    ctx.defaultAccordionGroupByPanel.text = 'straight';
    ctx.updateAccordionUI();
    ctx.syncTextControlsFromOperation(operation);
    ctx.setInteractionMode('text');
  });
  on('addCircularText', 'click', () => {
    const operation = ctx.createCircularText();
    if (!operation) return;
    ctx.updateAccordionUI();
    ctx.syncCircularTextControlsFromOperation(operation);
    ctx.setInteractionMode('text');
  });
  on('deleteSelectedText', 'click', () => ctx.deleteSelectedTextOperation());
}
