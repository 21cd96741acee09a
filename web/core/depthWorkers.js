// The page's side of depthWorker.js: long passes (reading a map, the background cleanup, encoding a
// PNG) run there, off the page's thread. Each job gets a module worker of its own, ended when the job is
// over, which frees whatever the job left there; one spare is kept started, since a worker takes a
// while to come up. Without workers, or once one has failed, no job is taken and the callers work on the
// page. Uses the page's Worker when called; imports nothing else from the page.
import { canceledRunError } from './slicedRun.js';

const WORKER_URL = new URL('./depthWorker.js', import.meta.url);

let usable = typeof Worker === 'function';
// A promise of a worker that has said it is ready (null once it could not start), or null.
let spare = null;

function refuseWorkers(worker, cause) {
  worker?.terminate();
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

/** Starts the spare now, so that the first job does not wait for a worker to come up. */
export function prepareDepthWorker() {
  if (usable && spare === null) spare = startWorker();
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
  const ready = spare ?? startWorker();
  spare = null;
  const worker = await ready;
  if (!worker) return null;
  let settle;
  const result = new Promise((resolve, reject) => {
    settle = (error, answer) => {
      worker.onmessage = null;
      worker.onerror = null;
      worker.terminate();
      settle = () => {};
      prepareDepthWorker();
      if (error) reject(error);
      else resolve(answer);
    };
  });
  // A job given up before anyone awaits its result is no unhandled failure.
  result.catch(() => {});
  const cancel = () => settle(canceledRunError());
  worker.onmessage = ({ data }) => {
    if (!isCurrent()) cancel();
    else if (typeof data?.progress === 'number') onProgress?.(data.progress);
    else if (data?.error) settle(reportedError(data.error));
    else settle(null, data?.result);
  };
  worker.onerror = (event) => {
    event.preventDefault?.();
    refuseWorkers(worker, event);
    settle(workerFailure(event?.message ?? event));
  };
  if (!isCurrent()) cancel();
  else worker.postMessage(job, transfer);
  return {
    post(message, moved = []) {
      worker.postMessage(message, moved);
    },
    result,
    cancel,
  };
}
