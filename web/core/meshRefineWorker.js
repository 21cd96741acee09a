// Builds refined slabs off the page's thread. It receives a copy of the depth, works in slices so that
// a cancel can reach it between them, and sends the arrays back as transfers, the copy with them.
import { refinedSlabSteps } from './meshRefine.js';

const SLICE_MS = 12;
let job = null;
// A message to ourselves ends a slice: messages from the page (a cancel) get their turn in between.
const channel = new MessageChannel();
channel.port1.onmessage = () => runSlice();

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
  if (data.type === 'build') {
    job = { id: data.id, depth: data.depth, steps: refinedSlabSteps(data.depth, data.width, data.height, data.options), canceled: false };
    runSlice();
  }
};

function finish(message, transfer) {
  job = null;
  self.postMessage(message, transfer);
}

function runSlice() {
  if (!job) return;
  const { id, depth } = job;
  if (job.canceled) {
    finish({ type: 'canceled', id, depth }, [depth.buffer]);
    return;
  }
  const end = performance.now() + SLICE_MS;
  try {
    while (performance.now() < end) {
      const { done, value } = job.steps.next();
      if (!done) continue;
      const { positions, normals, colors, uvs, indices, cellStart, segX, segY, quality } = value;
      const arrays = { positions, normals, colors, uvs, indices, cellStart, segX, segY, quality };
      const transfer = [depth.buffer, positions.buffer, normals.buffer, uvs.buffer, indices.buffer, cellStart.buffer];
      if (colors) transfer.push(colors.buffer);
      finish({ type: 'done', id, depth, arrays }, transfer);
      return;
    }
  } catch (error) {
    finish({ type: 'failed', id, depth, message: String(error?.message ?? error) }, [depth.buffer]);
    return;
  }
  channel.port2.postMessage(0);
}
