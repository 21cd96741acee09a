// Closing the main window as by its close button, in the real shell under Xvfb: without unsaved
// changes it closes at once and the shell exits 0; with them the shell asks the unsaved-changes
// question first, and No keeps the window and the work.
// Usage (under Xvfb): node close.e2e.mjs <quillmere-bridge-e2e>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { runReporting } from './runReporting.mjs';

const [binary] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const QUESTION = 'You have unsaved changes. Continue?';
const BUSY = 'The workspace is busy. Close it anyway? Any unsaved changes will be lost.';

async function closeRun(mode, confirm) {
  const root = mkdtempSync(path.join(tmpdir(), 'quillmere-close-e2e-'));
  try {
    const scenario = path.join(root, 'close.scenario.js');
    writeFileSync(scenario, readFileSync(path.join(here, 'close.scenario.js'), 'utf8')
      .replaceAll('__CLOSE_E2E_MODE__', JSON.stringify(mode)));
    const answers = path.join(root, 'answers.json');
    writeFileSync(answers, JSON.stringify({ confirm }));
    return await runReporting(binary, [scenario, answers], { timeoutMs: 90000 });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const failureOf = ({ code, lines, stderr }) => `exit ${code}; stderr:\n${stderr}\nlines: ${JSON.stringify(lines)}`;

test('without unsaved changes the window closes at once and the shell exits 0', async () => {
  const run = await closeRun('clean', []);
  const { code, lines, stderr } = run;
  assert.equal(code, 0, failureOf(run));
  const edited = lines.find((l) => l.event === 'edited');
  assert.deepEqual(edited, { event: 'edited', dirty: false, status: 'Loaded close map.png (40 × 30).', windows: ['Quillmere Brenlow'] },
    failureOf(run));
  assert.deepEqual(lines.filter((l) => l.dialog), [], 'nothing was asked');
  assert.ok(!lines.some((l) => l.timeout || l.event === 'error'), failureOf(run));
  assert.doesNotMatch(stderr, /web-process-terminated/);
});

test('with unsaved changes closing asks first: No keeps the window and the work, Yes closes with exit 0', async () => {
  const run = await closeRun('dirty', [false, true]);
  const { code, lines, stderr } = run;
  assert.equal(code, 0, failureOf(run));
  assert.ok(!lines.some((l) => l.timeout || l.event === 'error'), failureOf(run));
  const edited = lines.find((l) => l.event === 'edited');
  assert.equal(edited?.dirty, true, failureOf(run));

  const asked = lines.map((l, i) => ({ ...l, at: i })).filter((l) => l.dialog === 'confirm');
  assert.deepEqual(asked.map((l) => [l.message, l.answer]), [[QUESTION, false], [QUESTION, true]], failureOf(run));
  const stayed = lines.findIndex((l) => l.event === 'stayed');
  assert.ok(asked[0].at < stayed && stayed < asked[1].at, `the page reported between the two questions: ${failureOf(run)}`);
  assert.deepEqual(lines[stayed], { event: 'stayed', dirty: true, status: 'Relief cleanup light.', windows: ['Quillmere Brenlow'] });
  assert.doesNotMatch(stderr, /web-process-terminated/);
});

test('a page busy when the close request comes is still asked, once it is free', async () => {
  const run = await closeRun('busy', [true]);
  const { code, lines } = run;
  assert.equal(code, 0, failureOf(run));
  assert.equal(lines.find((l) => l.event === 'edited')?.dirty, true, failureOf(run));
  const free = lines.findIndex((l) => l.event === 'free');
  const asked = lines.findIndex((l) => l.dialog === 'confirm');
  assert.ok(free >= 0 && free < asked, failureOf(run));
  assert.deepEqual(lines.filter((l) => l.dialog).map((l) => [l.message, l.answer]), [[QUESTION, true]]);
});

test('a page busy again right after each free moment is still asked, and No keeps the window', async () => {
  const run = await closeRun('busyAgain', [false]);
  const { code, lines } = run;
  assert.equal(code, 0, failureOf(run));
  assert.equal(lines.find((l) => l.event === 'edited')?.dirty, true, failureOf(run));
  assert.deepEqual(lines.filter((l) => l.dialog).map((l) => [l.message, l.answer]), [[QUESTION, false]], failureOf(run));
  assert.deepEqual(lines.find((l) => l.event === 'stayed'),
    { event: 'stayed', dirty: true, status: 'Relief cleanup light.', windows: ['Quillmere Brenlow'], done: true }, failureOf(run));
});

test('a second close request while the page is busy asks whether to close it anyway; No waits for its own question', async () => {
  const run = await closeRun('busyTwice', [false, false]);
  assert.equal(run.code, 0, failureOf(run));
  assert.deepEqual(run.lines.filter((l) => l.dialog).map((l) => [l.message, l.answer]), [[BUSY, false], [QUESTION, false]], failureOf(run));
  assert.deepEqual(run.lines.find((l) => l.event === 'stayed'),
    { event: 'stayed', dirty: true, status: 'Relief cleanup light.', windows: ['Quillmere Brenlow'], done: true }, failureOf(run));
});

test('a page that never answers does not hold the window: a second close request asks, and Yes closes it', async () => {
  const run = await closeRun('hung', [true]);
  assert.equal(run.code, 0, failureOf(run));
  assert.ok(run.lines.some((l) => l.event === 'hanging'), failureOf(run));
  assert.deepEqual(run.lines.filter((l) => l.dialog).map((l) => [l.message, l.answer]), [[BUSY, true]], failureOf(run));
  assert.ok(!run.lines.some((l) => l.timeout), failureOf(run));
});
