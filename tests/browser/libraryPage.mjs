// What the online library's browser tests share: the dialog as a user sees it and the few moves they make.

export const SAMPLE_NAMES = [
  'Beads Ring', 'Thin Ring', 'Ornate Ring', 'Rope Ring', 'Wood Texture',
  'Marble Texture', 'Metal Texture', 'Fog Texture', 'Cells Texture', 'Leaf Pattern',
];

/** What the dialog shows, read from its visible text and controls. */
export function libraryView(page) {
  return page.evaluate(() => {
    const dialog = document.querySelector('[role="dialog"][aria-label="Online asset library"]');
    const group = (label) => dialog.querySelector(`[role="group"][aria-label="${label}"]`);
    const preview = group('Asset preview');
    const add = Array.from(preview.querySelectorAll('button')).find((b) => b.textContent === 'Add Asset to Workspace');
    const image = preview.querySelector('img');
    const cards = Array.from(group('Library assets').querySelectorAll('button'));
    return {
      open: dialog.checkVisibility(),
      cards: cards.map((c) => c.textContent),
      selected: cards.filter((c) => c.style.background.includes('0.12')).map((c) => c.textContent),
      loadedImages: cards.filter((c) => c.querySelector('img').naturalWidth > 0).length,
      gridText: group('Library assets').textContent,
      pressed: Array.from(group('Library filters').querySelectorAll('button'))
        .filter((b) => b.getAttribute('aria-pressed') === 'true' && b.classList.contains('is-active')).map((b) => b.textContent),
      preview: Array.from(preview.children).slice(2, 5).map((el) => el.textContent),
      previewImage: image.checkVisibility() ? image.naturalWidth : 0,
      add: add.checkVisibility() ? (add.disabled ? 'disabled' : 'enabled') : 'hidden',
      status: dialog.querySelector('[role="status"]').textContent,
    };
  });
}

export const openDialog = (page) => page.getByRole('button', { name: 'Library', exact: true }).click();
export const dialogStatus = (page, text) => page.waitForFunction(
  (t) => document.querySelector('[role="dialog"] [role="status"]').textContent === t, text, { timeout: 20000 });
export const clickInDialog = (page, name) => page.getByRole('dialog').getByRole('button', { name, exact: true }).first().click();
