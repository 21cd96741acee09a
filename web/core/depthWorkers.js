// The page's side of depthWorker.js: long passes (reading a map, the background cleanup, encoding a
// PNG) run there, off the page's thread. Each job gets a module worker of its own. Up to two idle ones
// are kept for the next jobs (a map read takes two), since a worker takes a while to come up, and
// ending one that has read an image through a canvas waits on the graphics process on the page's
// thread; one more is ended when its job is over. Without workers, or once one has failed, no job is
// taken and the callers work on the page. Uses the page's Worker when called; imports nothing else from
// the page.
import { canceledRunError } from './slicedRun.js';

const WORKER_URL = new URL('./depthWorker.js', import.meta.url);

let usable = typeof Worker === 'function';
// Promises of workers ready for a job (null once one could not start), the first taken first.
const spares = [];
const MAX_SPARES = 2;
let lastJobId = 0;

function refuseWorkers(worker, cause) {
  worker?.terminate();
  // The kept ones go too: once one has failed, the page does the work.
  for (const kept of spares.splice(0)) kept.then((spare) => spare?.terminate());
  if (usable) console.warn('Depth worker failed; long passes run on the page from now on:', cause?.message ?? cause);
  usable = false;
}

function startWorker() {
  return new Promise((resolve) => {
    let worker;
    try {
      worker = new Worker(WORKER_URL, { type: 'module' });
    } catch (error) {
      refuseWorkers(null, error);
      resolve(null);
      return;
    }
    worker.onmessage = ({ data }) => {
      if (data?.ready !== true) return;
      worker.onmessage = null;
      worker.onerror = null;
      resolve(worker);
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      refuseWorkers(worker, event);
      resolve(null);
    };
  });
}

/**
 * Starts spares now, up to `count` (a map read takes two), so that the next jobs do not wait for workers
 * to come up.
 */
export function prepareDepthWorkers(count = 1) {
  while (usable && spares.length < Math.min(count, MAX_SPARES)) spares.push(startWorker());
}

/** A worker whose job is over: kept while there is room, else ended. */
function retire(worker) {
  if (usable && spares.length < MAX_SPARES) spares.push(Promise.resolve(worker));
  else worker.terminate();
}

/** Whether a job may still be given to a worker. */
export const depthWorkersUsable = () => usable;

/** The error a job's result rejects with when its worker failed; the caller then works on the page. */
function workerFailure(cause) {
  const error = new Error(`The depth worker failed: ${cause?.message ?? cause}`);
  error.workerFailed = true;
  return error;
}

export const isWorkerFailure = (error) => error?.workerFailed === true;

/** An error the worker reported, with the fields it carried (a reason, a flag). */
function reportedError({ name, message, cause, ...fields }) {
  const error = new Error(message, cause ? { cause: Object.assign(new Error(cause.message), { name: cause.name }) } : undefined);
  if (name) error.name = name;
  return Object.assign(error, fields);
}

/**
 * Starts `job` (a message whose `type` names the job) in a worker, its buffers in `transfer` moved
 * there. Resolves null when no worker can take it; else a handle: post(message, transfer) sends the
 * job more, `result` settles with the worker's answer or rejects with the error it reported, or with
 * a worker failure (isWorkerFailure). Progress the worker reports goes to onProgress; at each report,
 * and at the answer, a job that is no longer current is ended and `result` rejects with
 * canceledRunError(), as it does after cancel().
 */
export async function startWorkerJob(job, transfer = [], { onProgress = null, isCurrent = () => true } = {}) {
  if (!usable) return null;
  const worker = await (spares.shift() ?? startWorker());
  if (!worker) return null;
  const id = (lastJobId += 1);
  let settle;
  const result = new Promise((resolve, reject) => {
    // A worker that answered is done with the job and may be kept; one ended mid-job (canceled) is not.
    settle = (error, answer, answered = false) => {
      worker.onmessage = null;
      worker.onerror = null;
      settle = () => {};
      if (answered) retire(worker);
      else worker.terminate();
      prepareDepthWorkers();
      if (error) reject(error);
      else resolve(answer);
    };
  });
  // A job given up before anyone awaits its result is no unhandled failure.
  result.catch(() => {});
  const cancel = () => settle(canceledRunError());
  worker.onmessage = ({ data }) => {
    if (data?.id !== id) return;
    if (!isCurrent()) cancel();
    else if (typeof data.progress === 'number') onProgress?.(data.progress);
    else if (data.error) settle(reportedError(data.error), undefined, true);
    else settle(null, data.result, true);
  };
  worker.onerror = (event) => {
    event.preventDefault?.();
    refuseWorkers(worker, event);
    settle(workerFailure(event?.message ?? event));
  };
  if (!isCurrent()) cancel();
  else worker.postMessage({ ...job, id }, transfer);
  return {
    post(message, moved = []) {
      worker.postMessage({ ...message, id }, moved);
    },
    result,
    cancel,
  };
}
