// The viewer page in headless Chromium against the demo program (the real bridge with the
// simulated board): opened as a file it is refused (no one is there to allow its origin);
// served by the bridge it hears of the board, shows the board's camera picture pixel for
// pixel, measures a ping, runs a script on the board and saves a file on it.
//
// Usage: node viewer.test.mjs --demo BIN --pattern-dump BIN --viewer HTML --out DIR
//                             [--chromium PATH]

import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

import { Demo } from './demoprocess.mjs';
import { FIVE_BIT_LEVELS, SIX_BIT_LEVELS, findPicture, splitPictures } from './pattern.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error('missing --' + name);
}

const demoPath = option('demo');
const patternDumpPath = option('pattern-dump');
const viewerPath = option('viewer');
const outDir = option('out');
const chromiumPath = option('chromium', '/usr/bin/chromium');
const WIDTH = 320;
const HEIGHT = 240;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const configDir = mkdtempSync(join(tmpdir(), 'zc-viewer-config-'));

async function canvasPixels(page) {
  const b64 = await page.evaluate(() => {
    const c = document.getElementById('canvas');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    }
    return btoa(s);
  });
  return new Uint8Array(Buffer.from(b64, 'base64'));
}

async function frameCount(page) {
  return Number(await page.textContent('#frames'));
}

async function step(name, fn) {
  const started = Date.now();
  await fn();
  console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
}

async function main() {
  mkdirSync(outDir, { recursive: true });
  const wsPort = await freePort();
  // The board comes in only once the page is there: the bridge announces a board as it comes.
  let demo = new Demo(demoPath, ['--ws-port', String(wsPort), '--unplugged'],
                         // A settings folder of its own: no origin the user allowed here counts.
                         { env: { XDG_CONFIG_HOME: configDir } });
  const profile = mkdtempSync(join(tmpdir(), 'zc-viewer-'));
  let context;
  let page;
  try {
    await demo.waitFor(new RegExp(`ws://localhost:${wsPort}/stream`), 30000);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 900, height: 1100 },
    });
    page = context.pages()[0] ?? await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // Whatever the page's content policy blocks is reported on the console.
    const blocked = [];
    page.on('console', (m) => {
      if (/Content Security Policy/i.test(m.text())) blocked.push(m.text());
    });

    await step('opened as a file, the page is refused: nobody is there to allow it', async () => {
      const fileUrl = pathToFileURL(viewerPath);
      fileUrl.search = `?port=${wsPort}`;
      const from = demo.lines.length;
      await page.goto(fileUrl.href);
      const line = await demo.waitFor(/^\[ZorviServer\] refused the origin /, 30000, from);
      console.log(`  the bridge: ${line}`);
      assert.match(line, /^\[ZorviServer\] refused the origin (null|file:\/\/): allow it when the tray asks, or add it to "allowed_origins" in /);
      await page.waitForFunction(() => document.getElementById('link').textContent
        .startsWith('not reachable'), null, { timeout: 30000 });
      assert.equal(demo.lines.slice(from).filter((l) => l === 'got connection stream').length, 0);
    });

    // The bridge serves the page itself, so it is of the bridge's own origin.
    const url = `http://localhost:${wsPort}/`;

    await step('the page served by the bridge', async () => {
      const res = await fetch(url);
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(await res.text(), readFileSync(viewerPath, 'utf8'));
      assert.equal((await fetch(`http://localhost:${wsPort}/viewer.html`)).status, 404);
      assert.equal(res.headers.get('x-frame-options'), 'DENY');
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
      assert.match(res.headers.get('content-security-policy'), /frame-ancestors 'none'/);
    });

    await step('no other page can show the viewer in a frame', async () => {
      const from = demo.lines.length;
      const framing = await context.newPage();
      try {
        await framing.setContent(`<iframe src="${url}" width="600" height="400"></iframe>`);
        await framing.waitForTimeout(3000);
        const framed = framing.frames().find((f) => f !== framing.mainFrame());
        assert.ok(framed, 'no frame');
        assert.equal(await framed.$('#canvas'), null, 'the viewer loaded inside the frame');
      } finally {
        await framing.close();
      }
      assert.equal(demo.lines.slice(from).filter((l) => l === 'got connection stream').length, 0,
                   'the framed viewer connected');
    });

    await step('the page reaches the bridge and hears of the board', async () => {
      await page.goto(url);
      await page.waitForFunction(() => document.getElementById('link').textContent
        .startsWith('connected'), null, { timeout: 30000 });
      await demo.waitFor(/^got connection stream$/, 10000);
      demo.send('plug');
      // The board's reset and start-up take a few seconds on the real clock.
      await page.waitForFunction(() => document.getElementById('status').textContent ===
        'connected on /dev/ttyZC0', null, { timeout: 60000 });
    });

    // Every picture the board's camera can show, straight from the board model.
    const picturesFile = join(outDir, 'pattern.rgb');
    execFileSync(patternDumpPath, [picturesFile]);
    const pictures = splitPictures(new Uint8Array(readFileSync(picturesFile)));

    let firstIndex;
    await step('the camera starts by itself and its picture is the board\'s test pattern, ' +
               'pixel for pixel', async () => {
      await page.waitForFunction(() => Number(document.getElementById('frames').textContent) >= 2,
        null, { timeout: 60000 });
      const pixels = await canvasPixels(page);
      assert.equal(pixels.length, WIDTH * HEIGHT * 4);
      // Checks that do not lean on the board model: opaque pixels, and only the levels that
      // widened 5- and 6-bit fields can take.
      for (let i = 0; i < pixels.length; i += 4) {
        assert.ok(pixels[i + 3] === 255 && FIVE_BIT_LEVELS.has(pixels[i]) &&
                  SIX_BIT_LEVELS.has(pixels[i + 1]) && FIVE_BIT_LEVELS.has(pixels[i + 2]),
                  `pixel ${i / 4} is ${pixels.subarray(i, i + 4)}`);
      }
      firstIndex = findPicture(pixels, pictures);
      if (firstIndex === -1) writeFileSync(join(outDir, 'canvas.rgba'), pixels);
      assert.notEqual(firstIndex, -1, 'the canvas shows none of the board\'s pictures ' +
                      '(kept as canvas.rgba)');
    });

    await step('the picture moves and the rate readout follows it', async () => {
      const before = await frameCount(page);
      await page.waitForFunction((n) => Number(document.getElementById('frames').textContent) >
        n + 1, before, { timeout: 30000 });
      const later = findPicture(await canvasPixels(page), pictures);
      assert.notEqual(later, -1);
      assert.notEqual(later, firstIndex, `still picture ${firstIndex}`);
      await page.waitForFunction(() => Number(document.getElementById('fps').textContent) > 0,
        null, { timeout: 10000 });
      const fps = Number(await page.textContent('#fps'));
      assert.ok(fps <= 15, `rate readout ${fps} above the relay's 15 frames a second`);
    });

    await step('ping shows its round trip while frames flow', async () => {
      const from = demo.lines.length;
      await page.click('#ping');
      await page.waitForFunction(() => /^\d+(\.\d)? ms$/.test(
        document.getElementById('rtt').textContent), null, { timeout: 20000 });
      await demo.waitFor(/^Got command : +ping$/, 10000, from);
    });

    await step('a script without the camera stops the picture, the camera script brings it back',
      async () => {
        const cameraScript = await page.inputValue('#script');
        let from = demo.lines.length;
        await page.fill('#script', 'print("hello from the viewer")\n');
        await page.click('#run');
        await demo.waitFor(/^\[demo\] the board runs a script of 1 lines, camera off$/, 20000, from);
        // A capture already under way may still deliver; after that no frame comes any more.
        await new Promise((r) => setTimeout(r, 3000));
        const stopped = await frameCount(page);
        await new Promise((r) => setTimeout(r, 3000));
        assert.equal(await frameCount(page), stopped, 'frames go on without a camera script');

        from = demo.lines.length;
        await page.fill('#script', cameraScript);
        await page.click('#run');
        await demo.waitFor(/^\[demo\] the board runs a script of 9 lines, camera on$/, 20000,
          from);
        await page.waitForFunction((n) => Number(document.getElementById('frames').textContent) >
          n, stopped, { timeout: 60000 });
      });

    await step('a chosen file is saved on the board byte for byte', async () => {
      const from = demo.lines.length;
      const content = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7 + 3) & 0xff));
      await page.setInputFiles('#file', { name: 'main.py', mimeType: 'text/plain',
                                          buffer: content });
      await page.click('#save');
      await page.waitForFunction(() => document.getElementById('save-result').textContent ===
        'sent main.py (3000 bytes)', null, { timeout: 10000 });
      const digest = createHash('sha256').update(content).digest('hex');
      await demo.waitFor(new RegExp(`^\\[demo\\] the board saved main\\.py: 3000 bytes, ` +
                                    `SHA-256 ${digest}$`), 30000, from);
      await demo.waitFor(/^save file$/, 10000, from);
    });

    await page.screenshot({ path: join(outDir, 'viewer.png'), fullPage: true });

    await step('a page opened while the board is there knows the board at once', async () => {
      const from = demo.lines.length;
      await page.reload();
      await demo.waitFor(/^got connection stream$/, 30000, from);
      await page.waitForFunction(() => document.getElementById('status').textContent ===
        'connected on /dev/ttyZC0', null, { timeout: 10000 });
    });

    await step('the page shows the board gone, then waits for the bridge to come back',
      async () => {
        demo.send('unplug');
        await page.waitForFunction(() => document.getElementById('status').textContent ===
          'no board', null, { timeout: 30000 });
        await page.click('#run');
        await page.waitForFunction(() => document.getElementById('log').textContent
          .endsWith('not sent: no board'), null, { timeout: 10000 });
        await demo.stop();
        await page.waitForFunction(() => document.getElementById('link').textContent
          .startsWith('not reachable'), null, { timeout: 30000 });
        demo = new Demo(demoPath, ['--ws-port', String(wsPort), '--unplugged'],
                         // A settings folder of its own: no origin the user allowed here counts.
                         { env: { XDG_CONFIG_HOME: configDir } });
        await demo.waitFor(/^got connection stream$/, 30000);
        demo.send('plug');
        await page.waitForFunction(() => document.getElementById('status').textContent ===
          'connected on /dev/ttyZC0', null, { timeout: 60000 });
      });

    assert.deepEqual(pageErrors, []);
    assert.deepEqual(blocked, [], 'the content policy blocked part of the viewer');
  } finally {
    if (page) await page.screenshot({ path: join(outDir, 'viewer-last.png') }).catch(() => {});
    if (context) await context.close().catch(() => {});
    await demo.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(configDir, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log('viewer test passed');
}, (err) => {
  console.error('viewer test failed:', err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
