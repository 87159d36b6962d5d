// Checks the test's own model of the RGB565 round trip against the levels worked out by hand,
// so that a slip in the model cannot make the viewer test pass or fail on its own.
import assert from 'node:assert/strict';
import { FIVE_BIT_LEVELS, SIX_BIT_LEVELS, findPicture, through565 } from './pattern.mjs';

// Rounding down maps the 5-bit values 0..5 to 0, 8, 16, 24, 32, 41 and only the top one to
// 255; the 6-bit values 0, 1, 2 to 0, 4, 8 and 62, 63 to 250, 255.
assert.deepEqual([...FIVE_BIT_LEVELS].slice(0, 6), [0, 8, 16, 24, 32, 41]);
assert.deepEqual([...FIVE_BIT_LEVELS].slice(-2), [246, 255]);
assert.deepEqual([...SIX_BIT_LEVELS].slice(0, 3), [0, 4, 8]);
assert.deepEqual([...SIX_BIT_LEVELS].slice(-2), [250, 255]);
const cases = [
  // [8-bit RGB in, widened RGB out]
  [[255, 255, 255], [255, 255, 255]],
  [[7, 3, 7], [0, 0, 0]],           // below the first step of each field
  [[8, 4, 8], [8, 4, 8]],
  [[40, 8, 40], [41, 8, 41]],       // 5 << 3: 5 * 255 / 31 = 41.1
  [[250, 250, 30], [255, 250, 24]],  // the box's light and dark squares
];
for (const [rgb, out] of cases) assert.deepEqual(through565(rgb), out, `through565(${rgb})`);

// Two tiny "pictures" of the full size, told apart by one pixel.
const size = 320 * 240;
const a = new Uint8Array(size * 3).fill(100);
const b = new Uint8Array(size * 3).fill(100);
b[3 * 1000] = 200;
const shown = new Uint8Array(size * 4);
for (let i = 0; i < size; ++i) shown.set([...through565([b[3 * i], b[3 * i + 1], b[3 * i + 2]]), 255], 4 * i);
assert.equal(findPicture(shown, [a, b]), 1);
shown[4 * 1000 + 3] = 254;  // a pixel that is not opaque matches nothing
assert.equal(findPicture(shown, [a, b]), -1);
console.log('pattern model ok');
