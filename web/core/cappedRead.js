// Reads a byte stream to its end, giving up as soon as it passes a limit, so an oversized or endless
// body (a zip bomb, a hostile download) never grows in memory past what was asked for.

/** All bytes of `reader` (a stream reader of Uint8Array chunks); throws `tooLarge()` past `limit` bytes. */
export async function readAllCapped(reader, limit, tooLarge) {
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      reader.cancel().catch(() => {});
      throw tooLarge();
    }
    chunks.push(value);
  }
  if (chunks.length === 1) return chunks[0];
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return bytes;
}
