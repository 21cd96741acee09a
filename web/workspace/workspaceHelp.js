// The Help and About buttons: each opens its page, stored beside the workspace page, in a window of its own.

export const USER_MANUAL_PATH = './help/user-manual.html';
export const ABOUT_PATH = './help/about.html';

/**
 * Opens a help page given relative to the workspace page, as a new window with no link back.
 * Inside the shell the pages exist only in its embedded file table, under its own origin, where neither
 * the system browser nor a file path reaches them; the shell answers this same request for its own help
 * pages with a second window of its own.
 */
export async function openHelpPage(relativePath, scope = globalThis) {
  const absoluteUrl = new URL(relativePath, scope.location.href).href;
  scope.open(absoluteUrl, '_blank', 'noopener');
}

/** A page that fails to open is a console warning only: the status line and the workspace stay as they were. */
export function installWorkspaceHelp(workspace) {
  const { elements } = workspace;
  workspace.openHelpPage = (relativePath) => openHelpPage(relativePath, window);
  const wire = (button, relativePath, failure) => button.addEventListener('click', () => {
    workspace.openHelpPage(relativePath).catch((error) => console.warn(failure, error));
  });
  wire(elements.helpButton, USER_MANUAL_PATH, 'Failed to open Help page.');
  wire(elements.aboutButton, ABOUT_PATH, 'Failed to open About page.');
}
