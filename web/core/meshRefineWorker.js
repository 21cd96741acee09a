// Builds refined slabs off the page's thread. It receives a copy of the depth, works in slices so that
// a cancel can reach it between them, and sends the arrays back as transfers, the copy with them. A fast
// slab, from the few pixels it reads, is built at once, between those slices.
import { fastSlabSteps } from './meshPreviewGeometry.js';
import { refinedSlabSteps } from './meshRefine.js';
import { drainSteps, isCanceledRun, runSteps } from './slicedRun.js';

const SLICE_MS = 12;
let job = null;

self.onmessage = ({ data }) => {
  if (data.type === 'cancel') {
    if (job && job.id === data.id) job.canceled = true;
    return;
  }
  if (data.type === 'buffer') {
    // Written once here, so the page copies into memory that is already in place.
    const depth = new Float32Array(data.length).fill(0.5);
    self.postMessage({ type: 'buffer', id: data.id, depth }, [depth.buffer]);
    return;
  }
  if (data.type === 'build') build(data);
  if (data.type === 'fast') fast(data);
};

function fast({ id, pixels, width, height, options, topology }) {
  try {
    const { positions, normals, colors, uvs, indices, cellStart } = drainSteps(fastSlabSteps(pixels, width, height, options));
    const arrays = { positions, normals, colors, ...(topology ? { uvs, indices, cellStart } : {}) };
    self.postMessage({ type: 'fastDone', id, arrays }, Object.values(arrays).filter(Boolean).map((array) => array.buffer));
  } catch (error) {
    self.postMessage({ type: 'fastFailed', id, message: String(error?.message ?? error) });
  }
}

function finish(message, transfer) {
  job = null;
  self.postMessage(message, transfer);
}

async function build({ id, depth, width, height, options }) {
  const own = { id, canceled: false };
  job = own;
  try {
    // Between slices the cancel message gets its turn.
    const value = await runSteps(refinedSlabSteps(depth, width, height, options), { sliceMs: SLICE_MS, isCurrent: () => !own.canceled });
    const { positions, normals, colors, uvs, indices, cellStart, segX, segY, quality } = value;
    const arrays = { positions, normals, colors, uvs, indices, cellStart, segX, segY, quality };
    const transfer = [depth.buffer, positions.buffer, normals.buffer, uvs.buffer, indices.buffer, cellStart.buffer];
    if (colors) transfer.push(colors.buffer);
    finish({ type: 'done', id, depth, arrays }, transfer);
  } catch (error) {
    if (isCanceledRun(error)) finish({ type: 'canceled', id, depth }, [depth.buffer]);
    else finish({ type: 'failed', id, depth, message: String(error?.message ?? error) }, [depth.buffer]);
  }
}
