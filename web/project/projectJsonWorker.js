// Reads a large "project.json" off the page's thread: its parse and its normalising are each one long
// task. Message in: { bytes, baseMapSize }. Out: { operations } batches in list order, then { model }
// with an empty operation list for the page to fill from them; or { error } with the reader's message.
import { readProjectJsonBytes } from './projectZipReader.js';

// Stroke samples count toward a batch, so a batch stays a few milliseconds of copying on the page.
const BATCH_WEIGHT = 4096;

self.onmessage = ({ data }) => {
  let model;
  try {
    model = readProjectJsonBytes(new Uint8Array(data.bytes), data.baseMapSize);
  } catch (error) {
    self.postMessage({ error: error?.message ?? String(error) });
    return;
  }
  let batch = [];
  let weight = 0;
  for (const operation of model.operations) {
    batch.push(operation);
    weight += 1 + (operation.strokes?.length ?? 0);
    if (weight >= BATCH_WEIGHT) {
      self.postMessage({ operations: batch });
      batch = [];
      weight = 0;
    }
  }
  if (batch.length > 0) self.postMessage({ operations: batch });
  self.postMessage({ model: { ...model, operations: [] } });
};
