// What the viewer must show for the simulated board's pictures once the board's RGB565 frame
// buffer has been widened back to eight bits a channel.

export const WIDTH = 320;
export const HEIGHT = 240;

// RGB565 keeps the top 5, 6 and 5 bits; the link widens each field back with a rounded-down
// multiplication (31 and 63 map to 255).
export function through565([r, g, b]) {
  return [Math.floor(((r >> 3) * 255) / 31), Math.floor(((g >> 2) * 255) / 63),
          Math.floor(((b >> 3) * 255) / 31)];
}

// The values a widened 5-bit and 6-bit field can take.
export const FIVE_BIT_LEVELS = new Set(Array.from({ length: 32 }, (_, k) => Math.floor(k * 255 / 31)));
export const SIX_BIT_LEVELS = new Set(Array.from({ length: 64 }, (_, k) => Math.floor(k * 255 / 63)));

// Splits a file of raw 8-bit RGB pictures into pictures.
export function splitPictures(bytes) {
  const size = WIDTH * HEIGHT * 3;
  if (bytes.length === 0 || bytes.length % size !== 0) {
    throw new Error(`${bytes.length} bytes are not whole ${WIDTH}x${HEIGHT} pictures`);
  }
  const pictures = [];
  for (let at = 0; at < bytes.length; at += size) pictures.push(bytes.subarray(at, at + size));
  return pictures;
}

// True when the RGBA `pixels` are exactly the RGB picture `rgb` after the RGB565 round trip.
export function showsPicture(pixels, rgb) {
  for (let p = 0, q = 0; q < rgb.length; p += 4, q += 3) {
    const [r, g, b] = through565([rgb[q], rgb[q + 1], rgb[q + 2]]);
    if (pixels[p] !== r || pixels[p + 1] !== g || pixels[p + 2] !== b || pixels[p + 3] !== 255) {
      return false;
    }
  }
  return true;
}

// The index of the picture that the RGBA `pixels` show exactly, or -1.
export function findPicture(pixels, pictures) {
  return pictures.findIndex((rgb) => showsPicture(pixels, rgb));
}
