// The loader's guard around the background cleanup: it never throws.
//
//   const { runBackgroundCleanupForDepth, runBackgroundCleanupForDepthAsync } = createWorkspaceBackgroundCleanupBridge();
//   runBackgroundCleanupForDepth({ depth, width, height, into, shareUnchanged })
//     -> { cleanedDepth: Float32Array, metadata: BackgroundCleanupMetadata | null, usedFallback: boolean }
//   runBackgroundCleanupForDepthAsync({ depth, width, height, shareUnchanged, onProgress, isCurrent })
//     -> a promise of the same, the pass run in a worker (depthWorker.js), or on the page in short turns
//        where there is none; it rejects only with canceledRunError(), once isCurrent() is false.
//
// `into` and `shareUnchanged` (both optional) are handed to the pass: a field it may write its result
// into instead of a new one, and whether a map it leaves as it was comes back as the input itself.
// The worker writes into fresh memory of its own: the caller's fields are only read. A map that
// loadDepthMapFromFile read in a worker was cleaned there already: both forms hand on that result.
//
// On fallback `cleanedDepth` is the caller's own `depth` object (an empty
// Float32Array when `depth` was not one), `metadata` is null and a warning is on
// the console.

import {
  cleanupBackgroundDepthSteps, cleanupBackgroundDepthV1, isValidDepthInput, takeCleanupResult,
} from "../core/backgroundCleanup.module.js";
import { isWorkerFailure, startWorkerJob } from "../core/depthWorkers.js";
import { createTurnPacer, isCanceledRun, runSteps } from "../core/slicedRun.js";

// Values copied to the worker in one message, and the share of the progress that the copying takes.
const PIECE_VALUES = 1 << 18;
const COPY_SHARE = 0.1;

function fallbackFor(depth) {
  return { cleanedDepth: depth instanceof Float32Array ? depth : new Float32Array(0), metadata: null, usedFallback: true };
}

/** The bridge's answer for what the pass gave. */
function accept(result, fallback) {
  if (result?.depth instanceof Float32Array && result.depth.length === fallback.cleanedDepth.length) {
    return { cleanedDepth: result.depth, metadata: result.metadata ?? null, usedFallback: false };
  }
  console.warn("Background Cleanup returned an unexpected result. Using raw depth.");
  return fallback;
}

/** The pass in a worker: its result, or null when no worker can run it. The depth is sent in copies. */
async function cleanInWorker({ depth, width, height, shareUnchanged }, { onProgress, isCurrent }) {
  const progress = (fraction) => onProgress?.(fraction);
  const job = await startWorkerJob({ type: "cleanup", width, height, shareUnchanged: shareUnchanged === true }, [], {
    onProgress: (fraction) => progress(COPY_SHARE + (1 - COPY_SHARE) * fraction),
    isCurrent,
  });
  if (!job) return null;
  const pause = createTurnPacer({ isCurrent });
  try {
    for (let at = 0; at < depth.length; at += PIECE_VALUES) {
      const piece = depth.slice(at, at + PIECE_VALUES);
      job.post({ piece, at }, [piece.buffer]);
      progress(COPY_SHARE * Math.min(1, (at + PIECE_VALUES) / depth.length));
      await pause();
    }
    job.post({ run: true });
    const answer = await job.result;
    return answer?.unchanged === true ? { depth, metadata: answer.metadata } : answer;
  } catch (error) {
    job.cancel();
    if (isWorkerFailure(error)) return null;
    throw error;
  }
}

/**
 * The pass's result worked out where the map was read, for this very field: as the pass gives it, or
 * null when there is none. A pass that failed there throws its error here.
 */
function keptResult(depth, width, height, shareUnchanged) {
  const kept = takeCleanupResult(depth, width, height);
  if (!kept) return null;
  if (kept.error) throw Object.assign(new Error(kept.error.message), { name: kept.error.name ?? "Error" });
  if (kept.unchanged) return { depth: shareUnchanged === true ? depth : depth.slice(), metadata: kept.metadata };
  return kept;
}

export function createWorkspaceBackgroundCleanupBridge() {
  function runBackgroundCleanupForDepth(input) {
    const { depth, width, height, into, shareUnchanged } = input ?? {};
    const fallback = fallbackFor(depth);
    let result;
    try {
      result = keptResult(fallback.cleanedDepth, width, height, shareUnchanged)
        ?? cleanupBackgroundDepthV1({ depth: fallback.cleanedDepth, width, height, into, shareUnchanged });
    } catch (error) {
      console.warn("Background Cleanup failed. Using raw depth.", error);
      return fallback;
    }
    return accept(result, fallback);
  }

  async function runBackgroundCleanupForDepthAsync(input) {
    const { depth, width, height, shareUnchanged, onProgress = null, isCurrent = () => true } = input ?? {};
    const fallback = fallbackFor(depth);
    const pass = { depth: fallback.cleanedDepth, width, height, shareUnchanged };
    let result;
    try {
      result = keptResult(pass.depth, width, height, shareUnchanged);
      if (!result && isValidDepthInput(pass.depth, width, height)) result = await cleanInWorker(pass, { onProgress, isCurrent });
      result ??= await runSteps(cleanupBackgroundDepthSteps(pass), { onProgress, isCurrent });
    } catch (error) {
      if (isCanceledRun(error)) throw error;
      console.warn("Background Cleanup failed. Using raw depth.", error);
      return fallback;
    }
    return accept(result, fallback);
  }

  return { runBackgroundCleanupForDepth, runBackgroundCleanupForDepthAsync };
}
