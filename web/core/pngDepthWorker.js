// Turns the inflated scanlines of the PNGs the page reads into depth fields, off the page's thread, so
// the conversion and the first touch of each fresh field run while the page inflates what follows.
// Messages: { id, header } opens a read, { id, bytes } brings the next piece, { id, end } closes it
// (end false drops it). The answer is { id, depth }, the field transferred, or depth null as soon as
// the read is refused.
import { createPngDepthSink } from './depthMap.js';

const reads = new Map();

function answer(id, depth) {
  reads.delete(id);
  self.postMessage({ id, depth }, depth ? [depth.buffer] : []);
}

self.onmessage = ({ data }) => {
  const { id } = data;
  if (data.header) {
    try {
      reads.set(id, createPngDepthSink(data.header));
    } catch {
      // No memory for the field: the page's decoder is asked instead.
      answer(id, null);
    }
    return;
  }
  const sink = reads.get(id);
  if (!sink) return;
  if (data.bytes) {
    if (!sink.push(data.bytes)) answer(id, null);
    return;
  }
  answer(id, data.end ? sink.depth : null);
};
