// Help and About inside the shell: their pages open in windows of the shell's own, served from its
// table, with no bridge; Close closes only that window; every other new-window request is refused.
// Usage (under Xvfb): node help.e2e.mjs <quillmere-probe>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { runReporting } from './runReporting.mjs';

const [probe] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const MAIN = 'Quillmere Brenlow';
const MANUAL = 'Quillmere Brenlow User Manual';
const ABOUT = 'About Quillmere Brenlow';

async function runScenario(mode, timeoutMs) {
  const root = mkdtempSync(path.join(tmpdir(), 'quillmere-help-e2e-'));
  try {
    const scenario = path.join(root, 'help.scenario.js');
    writeFileSync(scenario, readFileSync(path.join(here, 'help.scenario.js'), 'utf8')
      .replaceAll('__HELP_E2E_MODE__', JSON.stringify(mode)));
    return await runReporting(probe, [scenario], { timeoutMs });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const assertQuietShell = (stderr) => {
  assert.doesNotMatch(stderr, /CRITICAL|web-process-terminated|quillmere:/, stderr);
};

test('Help and About open their pages in windows of their own, and Close closes only that window', async () => {
  const { code, lines, stderr } = await runScenario('pages', 120000);
  const final = lines.find((l) => l.event);
  assert.equal(code, 0, `probe exited ${code}; stderr:\n${stderr}\nlines: ${JSON.stringify(lines)}`);
  assert.equal(final.event, 'results', final.message);
  assertQuietShell(stderr);
  const r = final.results;

  assert.deepEqual(r.initial, [MAIN]);
  assert.deepEqual(r.afterRefused.map((w) => w.title), [MAIN], JSON.stringify(r.afterRefused));
  // The same opener and link, given a help page, do open one: the refused requests were made.
  assert.deepEqual(r.openerControl, [ABOUT, MAIN]);
  assert.deepEqual(r.afterControlClosed, [MAIN]);
  assert.deepEqual(r.linkControl, [ABOUT, MAIN]);

  assert.deepEqual(r.afterHelp, [MAIN, MANUAL]);
  const { manual, manualWindow } = r;
  assert.equal(manual.url, 'app://localhost/help/user-manual.html');
  assert.equal(manual.title, MANUAL);
  assert.equal(manual.image?.src, 'images/full-app-overview.png');
  assert.ok(manual.image.complete && manual.image.naturalWidth > 0, `the manual's image did not load: ${JSON.stringify(manual)}`);
  // No bridge: neither the page globals (nor so the key) nor a call from the window.
  assert.deepEqual([manual.host, manual.internals, manual.invokeStatus], ['undefined', 'undefined', 403]);
  // Wide enough for the manual's two columns, smaller than the main window.
  assert.ok(manual.innerWidth > 980 && manualWindow.width < 1400 && manualWindow.height < 900, JSON.stringify(manualWindow));
  assert.deepEqual(r.afterSecondHelp, [MAIN, MANUAL], 'a second Help click shows the open manual');
  assert.deepEqual(r.afterAbout, [ABOUT, MAIN, MANUAL]);
  assert.equal(r.about.url, 'app://localhost/help/about.html');
  assert.equal(r.about.title, ABOUT);
  assert.deepEqual([r.about.host, r.about.internals, r.about.invokeStatus], ['undefined', 'undefined', 403]);

  assert.equal(r.manualAfterLink, 'app://localhost/help/user-manual.html#export');
  assert.equal(r.manualAfterLeaving, 'app://localhost/help/user-manual.html#export');
  assert.deepEqual(r.afterManualClose, [ABOUT, MAIN]);
  assert.deepEqual(r.afterAboutClose, [MAIN]);
  assert.deepEqual(r.main, { url: 'app://localhost/index.html', status: 'Load a depth map to begin.' });
});

test('closing the main window over an open manual ends the program with exit 0', async () => {
  const { code, lines, stderr } = await runScenario('closeMain', 60000);
  assert.equal(code, 0, `probe exited ${code}; stderr:\n${stderr}\nlines: ${JSON.stringify(lines)}`);
  assert.deepEqual(lines.find((l) => l.event === 'opened')?.titles, [MAIN, MANUAL], JSON.stringify(lines));
  assert.ok(!lines.some((l) => l.timeout || l.event === 'error'), JSON.stringify(lines));
  assertQuietShell(stderr);
});
