// Reads a byte stream to its end, giving up as soon as it passes a limit, so an oversized or endless
// body (a zip bomb, a hostile download) never grows in memory past what was asked for.

/**
 * All bytes of `reader` (a stream reader of Uint8Array chunks); throws `tooLarge()` past `limit` bytes.
 * With `fill`, a buffer of `limit` bytes is filled in as the chunks arrive and its used part returned:
 * for a limit that is the size expected, where joining tens of megabytes at the end would hold up the page.
 */
export async function readAllCapped(reader, limit, tooLarge, { fill = false } = {}) {
  const filled = fill ? new Uint8Array(limit) : null;
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (total + value.length > limit) {
      reader.cancel().catch(() => {});
      throw tooLarge();
    }
    if (filled) filled.set(value, total);
    else chunks.push(value);
    total += value.length;
  }
  if (filled) return total === limit ? filled : filled.subarray(0, total);
  if (chunks.length === 1) return chunks[0];
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return bytes;
}
