// The loader's guard around the background cleanup: it never throws.
//
//   const { runBackgroundCleanupForDepth } = createWorkspaceBackgroundCleanupBridge();
//   runBackgroundCleanupForDepth({ depth, width, height, into, shareUnchanged })
//     -> { cleanedDepth: Float32Array, metadata: BackgroundCleanupMetadata | null, usedFallback: boolean }
//
// `into` and `shareUnchanged` (both optional) are handed to the pass: a field it may write its result
// into instead of a new one, and whether a map it leaves as it was comes back as the input itself.
//
// On fallback `cleanedDepth` is the caller's own `depth` object (an empty
// Float32Array when `depth` was not one), `metadata` is null and a warning is on
// the console.

import { cleanupBackgroundDepthV1 } from "../core/backgroundCleanup.module.js";

export function createWorkspaceBackgroundCleanupBridge() {
  function runBackgroundCleanupForDepth(input) {
    const { depth, width, height, into, shareUnchanged } = input ?? {};
    const fallbackDepth = depth instanceof Float32Array ? depth : new Float32Array(0);
    const fallback = { cleanedDepth: fallbackDepth, metadata: null, usedFallback: true };
    let result;
    try {
      result = cleanupBackgroundDepthV1({ depth: fallbackDepth, width, height, into, shareUnchanged });
    } catch (error) {
      console.warn("Background Cleanup failed. Using raw depth.", error);
      return fallback;
    }
    if (result?.depth instanceof Float32Array && result.depth.length === fallbackDepth.length) {
      return { cleanedDepth: result.depth, metadata: result.metadata ?? null, usedFallback: false };
    }
    console.warn("Background Cleanup returned an unexpected result. Using raw depth.");
    return fallback;
  }

  return { runBackgroundCleanupForDepth };
}
