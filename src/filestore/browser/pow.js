// The browser's side of the server's proof-of-work challenges: a counter
// whose SHA-256 digest of nonce "|" counter has at least the asked number of
// leading zero bits. One source for every page that solves them: the file
// store's landing page inlines it, the console imports it. Pages served over
// plain HTTP have no crypto.subtle, so a script SHA-256 stands in there.
// The landing page is a template: this file holds no double braces and no
// regular expression literals.

const K = [
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
];
const W = new Int32Array(64);

/**
 * SHA-256 of the bytes, in script.
 * @param {Uint8Array} m0
 * @returns {Uint8Array}
 */
export function sha256(m0) {
  const l = m0.length, n = ((l + 72) >> 6) << 6, m = new Uint8Array(n), bits = l * 8;
  m.set(m0);
  m[l] = 0x80;
  m[n - 4] = bits >>> 24;
  m[n - 3] = (bits >>> 16) & 255;
  m[n - 2] = (bits >>> 8) & 255;
  m[n - 1] = bits & 255;
  const H = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
  for (let i = 0; i < n; i += 64) {
    for (let t = 0; t < 16; t++) W[t] = (m[i + 4 * t] << 24) | (m[i + 4 * t + 1] << 16) | (m[i + 4 * t + 2] << 8) | m[i + 4 * t + 3];
    for (let t = 16; t < 64; t++) {
      const x = W[t - 15], y = W[t - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      W[t] = (W[t - 16] + s0 + W[t - 7] + s1) | 0;
    }
    let a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
    for (let t = 0; t < 64; t++) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (h + S1 + ((e & f) ^ (~e & g)) + K[t] + W[t]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    H[0] = (H[0] + a) | 0; H[1] = (H[1] + b) | 0; H[2] = (H[2] + c) | 0; H[3] = (H[3] + d) | 0;
    H[4] = (H[4] + e) | 0; H[5] = (H[5] + f) | 0; H[6] = (H[6] + g) | 0; H[7] = (H[7] + h) | 0;
  }
  const out = new Uint8Array(32);
  for (let i = 0; i < 8; i++) {
    out[4 * i] = H[i] >>> 24;
    out[4 * i + 1] = (H[i] >>> 16) & 255;
    out[4 * i + 2] = (H[i] >>> 8) & 255;
    out[4 * i + 3] = H[i] & 255;
  }
  return out;
}

/**
 * Leading zero bits of a digest, from the first byte's top bit.
 * @param {Uint8Array} d
 * @returns {number}
 */
export function leadingZeroBits(d) {
  let z = 0;
  for (let i = 0; i < d.length; i++) {
    if (d[i] === 0) {
      z += 8;
      continue;
    }
    let v = d[i];
    while (!(v & 0x80)) {
      z++;
      v <<= 1;
    }
    break;
  }
  return z;
}

/**
 * Whether this browser can solve challenges at all.
 * @returns {boolean}
 */
export function canSolve() {
  return typeof TextEncoder !== "undefined" && typeof Uint8Array !== "undefined";
}

/**
 * The first counter, from 0 up, that meets the challenge. Digests are asked
 * for 256 at a time, which keeps crypto.subtle busy without one promise per try
 * in flight. Digests resolve as microtasks, so the search steps aside for
 * the page every 50 ms: otherwise nothing renders or answers until it ends.
 * @param {string} nonce the challenge as the server sent it
 * @param {number} difficulty leading zero bits wanted
 * @returns {Promise<number>}
 */
export async function solveChallenge(nonce, difficulty) {
  const c = globalThis.crypto;
  const subtle = c && c.subtle && typeof c.subtle.digest === "function" ? c.subtle : null;
  const enc = new TextEncoder();
  /** @param {string} text @returns {Promise<Uint8Array>} */
  const digest = (text) =>
    subtle ? subtle.digest("SHA-256", enc.encode(text)).then((b) => new Uint8Array(b)) : Promise.resolve(sha256(enc.encode(text)));
  let stepped = Date.now();
  for (let from = 0; ; from += 256) {
    const batch = [];
    for (let i = 0; i < 256; i++) batch.push(digest(nonce + "|" + (from + i)));
    const ds = await Promise.all(batch);
    for (let k = 0; k < ds.length; k++) if (leadingZeroBits(ds[k]) >= difficulty) return from + k;
    if (Date.now() - stepped >= 50) {
      await new Promise((r) => setTimeout(r, 0));
      stepped = Date.now();
    }
  }
}
