// Draws the user manual's overview image from our own page: the workspace before a map is loaded,
// in headless Chromium, written as 8-bit RGB without alpha.
// Usage: node scripts/makeHelpScreenshot.mjs [output.png]
import { writeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { startHarness } from '../tests/browser/harness.mjs';
import { waitForWorkspaceReady } from '../tests/browser/workspacePage.mjs';

const SCREENSHOT_SIZE = { width: 1916, height: 1019 };

const output = process.argv[2] ?? fileURLToPath(new URL('../web/help/images/full-app-overview.png', import.meta.url));

/** Chromium's RGBA capture, flattened onto white and re-encoded with colour type 2 and no extra chunks. */
function toRgbPng(captured) {
  const rgba = PNG.sync.read(captured);
  return PNG.sync.write(rgba, { colorType: 2, inputColorType: 6, inputHasAlpha: true, bgColor: { red: 255, green: 255, blue: 255 } });
}

const harness = await startHarness();
try {
  const page = await harness.newPage(SCREENSHOT_SIZE);
  await waitForWorkspaceReady(page);
  await page.evaluate(() => document.fonts.ready);
  const status = await page.textContent('#status-text');
  if (status !== 'Load a depth map to begin.') throw new Error(`unexpected status line: ${status}`);
  if (page.consoleErrors.length) throw new Error(`page errors: ${page.consoleErrors.join('; ')}`);
  const png = toRgbPng(await page.screenshot({ type: 'png' }));
  await writeFile(output, png);
  console.log(`Wrote ${output} (${SCREENSHOT_SIZE.width} × ${SCREENSHOT_SIZE.height}, ${png.length} bytes).`);
} finally {
  await harness.close();
}
