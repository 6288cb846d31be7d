// Base64 of bytes as the "pty" topic carries them (standard alphabet, padded).

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000) as unknown as number[]);
  }
  return btoa(binary);
}

// The engine's own decoder where it has one (it throws on bad input, as atob).
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64?.bind(Uint8Array);

export function base64ToBytes(text: string): Uint8Array {
  if (fromBase64) return fromBase64(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

const encoder = new TextEncoder();

/** UTF-8 bytes of `text` in base64 (what the terminal types). */
export function textToBase64(text: string): string {
  return bytesToBase64(encoder.encode(text));
}

/** Bytes given as a string of char codes 0-255 (the terminal's binary input). */
export function binaryToBase64(binary: string): string {
  return btoa(binary);
}

/** One array of all `chunks`, in order. */
export function concatBytes(chunks: Uint8Array[]): Uint8Array {
  if (chunks.length === 1) return chunks[0];
  let size = 0;
  for (const c of chunks) size += c.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
