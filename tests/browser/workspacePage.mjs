// What the workspace's browser tests share: a booted page, the status line, controls, and small gray maps.
import { strFromU8, strToU8, unzipSync, zipSync } from 'fflate';
import { PNG } from 'pngjs';

/** A gray PNG whose sample at (x, y) is gray(x, y) in 0..255. */
export function grayPng(width, height, gray) {
  const png = new PNG({ width, height, colorType: 0, inputColorType: 0, inputHasAlpha: false });
  const data = Buffer.alloc(width * height);
  for (let y = 0; y < height; y += 1) for (let x = 0; x < width; x += 1) data[y * width + x] = gray(x, y);
  png.data = data;
  return PNG.sync.write(png, { colorType: 0, inputColorType: 0, inputHasAlpha: false });
}

/** A dark background with a bright square over the middle half. */
export const squarePng = (width, height) => grayPng(width, height, (x, y) => {
  const inside = x >= width / 4 && x < (3 * width) / 4 && y >= height / 4 && y < (3 * height) / 4;
  return inside ? 220 : 30;
});

/** Waits for the end of the page's start-up: the driver marks the root element, or marks it failed. */
export async function waitForWorkspaceReady(page, timeout = 60000) {
  const root = await page.waitForSelector('html[data-workspace-ready]', { state: 'attached', timeout });
  const value = await root.getAttribute('data-workspace-ready');
  if (value !== 'true') throw new Error(`workspace start-up ended with "${value}": ${await page.textContent('#status-text')}`);
}

export async function openWorkspace(harness, options = { width: 900, height: 640 }) {
  const page = await harness.newPage(options);
  await waitForWorkspaceReady(page);
  return page;
}

export const waitForStatus = (page, text, timeout = 60000) => page.waitForFunction(
  (expected) => document.getElementById('status-text').textContent === expected, text, { timeout });

/** Picks a PNG in the load chooser and waits for the load's status line. */
export async function loadMap(page, name, buffer, { width, height }) {
  await page.setInputFiles('#depth-input', { name, mimeType: 'image/png', buffer });
  await waitForStatus(page, `Loaded ${name} (${width} × ${height}).`);
}

/** Sets a control's value as a user would leave it and fires the event its handler listens to. */
export function setControl(page, selector, value, type = 'input') {
  return page.evaluate(([sel, v, t]) => {
    const el = document.querySelector(sel);
    el.value = v;
    el.dispatchEvent(new Event(t, { bubbles: true }));
  }, [selector, value, type]);
}

/**
 * Evaluates fn(arg) in the page until it gives a truthy value. Unlike waitForFunction this awaits an async
 * fn's promise, so a check may import the driver.
 */
export async function pollPage(page, fn, arg, { timeout = 30000, interval = 50 } = {}) {
  for (const deadline = Date.now() + timeout; ;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`page condition not met within ${timeout} ms: ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

/** The saved project with its one text made `count` copies of "ZOE" in Arial at size 0.95, each with its own id. */
export function withTexts(saved, count) {
  const entries = unzipSync(saved);
  const model = JSON.parse(strFromU8(entries['project.json']));
  const text = model.operations.find((op) => op.type === 'text');
  const others = model.operations.filter((op) => op !== text);
  const texts = Array.from({ length: count }, (_, i) => ({ ...text, id: `text-${i + 1}`, text: 'ZOE', fontFamily: 'Arial', size: 0.95 }));
  return Buffer.from(zipSync({ ...entries, 'project.json': strToU8(JSON.stringify({ ...model, operations: [...others, ...texts] }, null, 2)) }));
}
