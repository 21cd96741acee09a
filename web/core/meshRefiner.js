// Runs refined slab builds without holding up the page: in a worker when one can be started, else on
// the page's thread in slices shorter than 8 ms. One build at a time; a newer request cancels the one
// under way. The depth is copied into a buffer that the worker makes (and so pays its first touch) and
// that travels with the build; a build waiting for it takes it over. Without a worker the page makes
// that buffer itself. Making, copying and building all go in slices. The worker also builds fast slabs
// (buildFast), between the slices of a refined build.
import { refinedSlabSteps } from './meshRefine.js';
import { isCanceledRun, runSteps } from './slicedRun.js';

// Values a step of making or filling the copy writes: 256 KB, since fresh memory pays its page faults.
const TOUCH_STEP = 1 << 16;
// A turn on the page works this long and then ends with the step under way, which may take a few ms
// more: together under 8 ms.
const PAGE_SLICE_MS = 4;

function* copySteps(target, source) {
  for (let i = 0; i < target.length; i += TOUCH_STEP) {
    const end = Math.min(target.length, i + TOUCH_STEP);
    target.set(source.subarray(i, end), i);
    yield;
  }
}

function* touchSteps(array) {
  for (let i = 0; i < array.length; i += TOUCH_STEP) {
    array.fill(0.5, i, Math.min(array.length, i + TOUCH_STEP));
    yield;
  }
}

export function createMeshRefiner({ workerUrl = new URL('./meshRefineWorker.js', import.meta.url), useWorker = true } = {}) {
  let worker = null;
  let workerFailed = !useWorker || typeof Worker !== 'function';
  let buffer = null; // at home, or null while the worker holds it
  let job = null; // { id, request, canceled }
  let pending = null; // the request waiting for the job under way to end
  let nextId = 1;
  // Fast builds waiting for the worker's answer, by id: { resolve, reject }.
  const fastBuilds = new Map();

  function settle(request, value, error) {
    if (error) request.reject(error);
    else request.resolve(value);
  }

  function takeBuffer(length) {
    if (!buffer || buffer.length !== length) buffer = new Float32Array(length);
    const copy = buffer;
    buffer = null;
    return copy;
  }

  function ensureWorker() {
    if (worker || workerFailed) return worker;
    try {
      worker = new Worker(workerUrl, { type: 'module' });
    } catch (error) {
      console.warn('Mesh refine worker unavailable, refining on the page in slices:', error?.message ?? error);
      workerFailed = true;
      return null;
    }
    worker.onmessage = ({ data }) => {
      const fastBuild = fastBuilds.get(data.id);
      if (fastBuild) {
        fastBuilds.delete(data.id);
        if (data.type === 'fastDone') fastBuild.resolve(data.arrays);
        else fastBuild.reject(new Error(data.message));
        return;
      }
      if (!job || data.id !== job.id) return;
      // The copy is kept only for a build that waits for it: otherwise it would hold a full-size field
      // between pauses for nothing, and the worker makes a new one cheaply.
      buffer = data.type === 'buffer' || pending ? data.depth : null;
      const { request, canceled } = job;
      job = null;
      if (data.type === 'buffer') {
        if (canceled) settle(request, null);
        else start(request);
        startPending();
        return;
      }
      if (data.type === 'done') settle(request, data.arrays);
      else if (data.type === 'failed') settle(request, null, new Error(data.message));
      else settle(request, null);
      startPending();
    };
    worker.onerror = (event) => {
      // A worker that cannot load its module: every build from now on runs on the page.
      event.preventDefault?.();
      console.warn('Mesh refine worker failed, refining on the page in slices:', event.message ?? event);
      worker.terminate();
      worker = null;
      workerFailed = true;
      // Their callers build on the page.
      for (const { resolve } of fastBuilds.values()) resolve(null);
      fastBuilds.clear();
      const stranded = job;
      job = null;
      if (stranded && !stranded.canceled) start(stranded.request);
      else if (stranded) settle(stranded.request, null);
      startPending();
    };
    return worker;
  }

  async function runOnPage(id, request, copy) {
    const steps = refinedSlabSteps(copy, request.width, request.height, request.options);
    try {
      settle(request, await runSteps(steps, { sliceMs: PAGE_SLICE_MS, isCurrent: () => job?.id === id && !job.canceled }));
    } catch (error) {
      if (isCanceledRun(error)) settle(request, null);
      else settle(request, null, error);
    }
    buffer = pending ? copy : null;
    if (job?.id === id) job = null;
    startPending();
  }

  async function prepareOnPage(id, request, length) {
    const fresh = new Float32Array(length);
    const isCurrent = () => job?.id === id && !job.canceled;
    try {
      await runSteps(touchSteps(fresh), { sliceMs: PAGE_SLICE_MS, isCurrent });
    } catch {
      // canceled: filling cannot fail otherwise
    }
    // A newer request may also have come while the last slice ran.
    const canceled = !isCurrent();
    if (job?.id === id) job = null;
    buffer = !canceled || pending ? fresh : null;
    if (canceled) settle(request, null);
    else start(request);
    startPending();
  }

  function start(request) {
    if (!request.isCurrent()) {
      settle(request, null);
      return;
    }
    const n = request.width * request.height;
    const id = nextId;
    nextId += 1;
    const target = ensureWorker();
    job = { id, request, canceled: false };
    if (buffer?.length !== n) {
      // A fresh field costs its first touch of every page (most of 200 ms at 4096²): the worker pays
      // it, or the page in slices.
      buffer = null;
      if (target) target.postMessage({ type: 'buffer', id, length: n });
      else prepareOnPage(id, request, n);
      return;
    }
    copyAndBuild(id, request, takeBuffer(n), target);
  }

  // The copy is taken in slices, each after `isCurrent()` has said the depth still holds what was asked
  // for; then the build runs on it.
  async function copyAndBuild(id, request, copy, target) {
    const ours = () => job?.id === id;
    const holds = () => ours() && !job.canceled && request.isCurrent();
    try {
      await runSteps(copySteps(copy, request.depth), { sliceMs: PAGE_SLICE_MS, isCurrent: holds });
    } catch {
      // stopped: told apart below
    }
    if (!holds()) {
      // A job started anew for this request (its worker failed) owns it now.
      if (!ours()) return;
      job = null;
      buffer = pending ? copy : null;
      settle(request, null);
      startPending();
      return;
    }
    if (target) target.postMessage({ type: 'build', id, depth: copy, width: request.width, height: request.height, options: request.options }, [copy.buffer]);
    else runOnPage(id, request, copy);
  }

  function startPending() {
    if (job || !pending) return;
    const request = pending;
    pending = null;
    start(request);
  }

  /**
   * Builds the refined slab of `depth`, copied in a few slices as the build starts. `isCurrent()` is asked
   * before each of them and must turn false once `depth` no longer holds what was asked for.
   * Resolves with the arrays, or null when it was canceled, superseded or no longer current.
   */
  function build({ depth, width, height, options, isCurrent = () => true }) {
    return new Promise((resolve, reject) => {
      const request = { depth, width, height, options, isCurrent, resolve, reject };
      if (pending) settle(pending, null);
      pending = request;
      if (job) stopJob();
      else startPending();
    });
  }

  function stopJob() {
    if (!job || job.canceled) return;
    job.canceled = true;
    worker?.postMessage({ type: 'cancel', id: job.id });
  }

  /** Stops the build under way and drops the one waiting; their promises resolve with null. */
  function cancel() {
    if (pending) settle(pending, null);
    pending = null;
    stopJob();
  }

  /**
   * The fast slab from what gatherFastSlabPixelsSteps took of a field (`pixels`, moved to the worker),
   * built in the worker: its arrays, without the texture coordinates and triangles unless `topology`;
   * null where no worker builds it (buildsFast() tells beforehand). Neither waits for a refined build
   * nor cancels one.
   */
  function buildFast({ pixels, width, height, options, topology }) {
    const target = ensureWorker();
    if (!target) return Promise.resolve(null);
    const id = nextId;
    nextId += 1;
    return new Promise((resolve, reject) => {
      fastBuilds.set(id, { resolve, reject });
      target.postMessage({ type: 'fast', id, pixels, width, height, options, topology }, [pixels.values.buffer]);
    });
  }

  return { build, buildFast, buildsFast: () => Boolean(ensureWorker()), cancel };
}
