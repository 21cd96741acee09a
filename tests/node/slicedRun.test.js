import test from 'node:test';
import assert from 'node:assert/strict';
import { createTurnPacer, drainSteps, isCanceledRun, nextTurn, runSteps, scaledProgress } from '../../web/core/slicedRun.js';

function* counted(log, n) {
  try {
    for (let i = 0; i < n; i += 1) {
      log.push(i);
      yield (i + 1) / n;
    }
    return 'done';
  } finally {
    log.push('closed');
  }
}

test('drainSteps and runSteps give what the generator returns, and its errors', async () => {
  assert.equal(drainSteps(counted([], 5)), 'done');
  assert.equal(await runSteps(counted([], 5), { sliceMs: 0 }), 'done');
  function* failing() { yield; throw new Error('broken'); }
  assert.throws(() => drainSteps(failing()), /broken/);
  await assert.rejects(runSteps(failing(), { sliceMs: 0 }), /broken/);
});

test('runSteps does its first turn in the caller\'s task and lets a queued task run between turns', async () => {
  const log = [];
  const run = runSteps(counted(log, 3), { sliceMs: 0 });
  assert.deepEqual(log, [0]);
  const queued = nextTurn().then(() => log.push('other task'));
  await Promise.all([run, queued]);
  assert.ok(log.indexOf('other task') > 0 && log.indexOf('other task') < log.indexOf(2), log.join(' '));
});

test('a run that is no longer current closes its generator and rejects as canceled', async () => {
  const log = [];
  let current = true;
  const run = runSteps(scaledProgress(counted(log, 10), 0, 1), { sliceMs: 0, isCurrent: () => current });
  current = false;
  const error = await run.catch((e) => e);
  assert.ok(isCanceledRun(error));
  assert.deepEqual(log, [0, 'closed']);
});

test('progress is the last fraction of each turn, scaled into its stage', async () => {
  const seen = [];
  await runSteps(scaledProgress(counted([], 4), 0.5, 1), { sliceMs: 0, onProgress: (p) => seen.push(p) });
  assert.deepEqual(seen, [0.625, 0.75, 0.875, 1]);
});

test('a pacer ends the turn once its time is up, lets a queued task run, and rejects once the work is no longer current', async () => {
  let clock = 0;
  let current = true;
  const log = [];
  const pause = createTurnPacer({ sliceMs: 5, isCurrent: () => current, now: () => clock });
  const queued = nextTurn().then(() => log.push('other task'));
  await pause();
  log.push('within the turn');
  clock = 5;
  await pause();
  log.push('next turn');
  await queued;
  assert.deepEqual(log, ['within the turn', 'other task', 'next turn']);
  current = false;
  await pause();
  clock = 20;
  const error = await pause().catch((e) => e);
  assert.ok(isCanceledRun(error));
});
