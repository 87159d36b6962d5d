// The viewer's "Update firmware" section in headless Chromium against the demo (the real bridge
// with the simulated ZorviCam, updates confirmed by the demo): an update from a URL served over
// HTTP, one from a file picked on the computer, a URL that does not exist, a cancel while the
// board is written, and a connection that drops during an update.
//
// Usage: node firmware.test.mjs --demo BIN --firmware DIR --out DIR [--chromium PATH]

import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

import { Demo } from './demoprocess.mjs';

function option(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  if (fallback !== undefined) return fallback;
  throw new Error('missing --' + name);
}

const demoPath = option('demo');
const firmwareDir = option('firmware');
const outDir = option('out');
const chromiumPath = option('chromium', '/usr/bin/chromium');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createTcpServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The demo firmware folder over HTTP; anything else is 404.
function serveFirmware() {
  const files = new Map();
  for (const name of ['zorvicam-fw-0.5.1.bin', 'zorvicam-fw-0.6.2.bin']) {
    files.set('/' + name, readFileSync(join(firmwareDir, name)));
  }
  const server = createServer((req, res) => {
    const body = files.get(req.url);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Length': body.length }).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function step(name, fn) {
  const started = Date.now();
  await fn();
  console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
}

const text = (page, id) => page.textContent('#' + id);

// Waits for the section's result and returns it with the bar's final state.
async function result(page) {
  await page.waitForFunction(() => document.getElementById('fw-result').textContent !== '',
    null, { timeout: 120000 });
  return {
    result: await text(page, 'fw-result'),
    cls: await page.getAttribute('#fw-result', 'class'),
    bar: await page.evaluate(() => {
      const b = document.getElementById('fw-bar');
      return [b.value, b.max];
    }),
  };
}

async function main() {
  mkdirSync(outDir, { recursive: true });
  const http = await serveFirmware();
  const base = `http://127.0.0.1:${http.address().port}/`;
  const wsPort = await freePort();
  const work = mkdtempSync(join(tmpdir(), 'zc-fw-demo-'));
  const demo = new Demo(demoPath, ['--ws-port', String(wsPort), '--unplugged', '--confirm-updates'],
                        { cwd: work, env: { XDG_CONFIG_HOME: join(work, 'config'),
                                            XDG_DATA_HOME: join(work, 'data') } });
  const profile = mkdtempSync(join(tmpdir(), 'zc-fw-viewer-'));
  let context;
  let page;
  try {
    await demo.waitFor(new RegExp(`ws://localhost:${wsPort}/stream`), 30000);
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 900, height: 1300 },
    });
    page = context.pages()[0] ?? await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // The page as the bridge serves it: its own origin, so no consent is needed.
    await page.goto(`http://localhost:${wsPort}/`);
    await demo.waitFor(/^got connection stream$/, 30000);
    demo.send('plug');
    await page.waitForFunction(() => document.getElementById('status').textContent ===
      'connected on /dev/ttyZC0', null, { timeout: 60000 });
    // The page shows the version the board answered with.
    await page.waitForFunction(() => document.getElementById('board-firmware').textContent ===
      '0.5.1', null, { timeout: 10000 });

    await step('an update from a URL fills the bar and reports the new firmware', async () => {
      const from = demo.lines.length;
      // Progress the page shows while the job runs, sampled as it changes.
      const stages = new Set();
      const watch = setInterval(() => {
        text(page, 'fw-stage').then((s) => stages.add(s.split(':')[0])).catch(() => {});
      }, 50);
      await page.fill('#fw-url', base + 'zorvicam-fw-0.6.2.bin');
      await page.click('#fw-from-url');
      const r = await result(page);
      clearInterval(watch);
      assert.deepEqual(r, { result: 'the board now runs firmware 0.6.2 (zorvicam-fw-0.6.2.bin)', cls: 'ok',
                            bar: [r.bar[1], r.bar[1]] });
      assert.ok(stages.has('writing to the board'), `stages seen: ${[...stages]}`);
      await demo.waitFor(/^\[demo\] the board booted firmware 0\.6\.2 from flash$/, 60000, from);
      await page.waitForFunction(() => document.getElementById('status').textContent ===
        'connected on /dev/ttyZC0', null, { timeout: 60000 });
      await page.waitForFunction(() => document.getElementById('board-firmware').textContent ===
        '0.6.2', null, { timeout: 10000 });
    });

    await step('a file picked on the computer is sent and written', async () => {
      const from = demo.lines.length;
      await page.setInputFiles('#fw-file', join(firmwareDir, 'zorvicam-fw-0.5.1.bin'));
      await page.click('#fw-from-file');
      const r = await result(page);
      assert.equal(r.result, 'the board now runs firmware 0.5.1 (zorvicam-fw-0.5.1.bin)');
      await demo.waitFor(/^\[demo\] the board booted firmware 0\.5\.1 from flash$/, 60000, from);
      const stored = readFileSync(join(work, 'data', 'zorvicam', 'firmware',
                                       basename('zorvicam-fw-0.5.1.bin')));
      assert.ok(stored.equals(readFileSync(join(firmwareDir, 'zorvicam-fw-0.5.1.bin'))));
    });

    await step('a URL that does not exist shows the bridge\'s reason', async () => {
      await page.fill('#fw-url', base + 'nothing-here.bin');
      await page.click('#fw-from-url');
      const r = await result(page);
      assert.equal(r.result, 'download failed: HTTP 404');
      assert.equal(r.cls, 'error');
      assert.equal(await text(page, 'fw-stage'), 'failed');
    });

    await step('Cancel while the board is written: the page says the board needs an update',
      async () => {
        const from = demo.lines.length;
        await page.fill('#fw-url', base + 'zorvicam-fw-0.6.2.bin');
        await page.click('#fw-from-url');
        await page.waitForFunction(() =>
          document.getElementById('fw-stage').textContent.startsWith('writing to the board'),
        null, { timeout: 120000 });
        await page.click('#fw-cancel');
        const r = await result(page);
        assert.equal(r.result,
          'the update was cancelled; the board may not start until it is updated again');
        assert.equal(await page.isDisabled('#fw-cancel'), true);
        await demo.waitFor(/^\[demo\] the board found no bootable firmware in flash$/, 60000, from);
        await page.waitForFunction(() => document.getElementById('board-firmware').textContent ===
          'needs a firmware update', null, { timeout: 60000 });
        await page.waitForFunction(() => document.getElementById('log').textContent.includes(
          'camera not started: the board needs a firmware update'), null, { timeout: 60000 });
        assert.match(await text(page, 'status'), /needs a firmware update$/);
      });

    await step('a dropped connection during an update frees the section for the next one',
      async () => {
        const from = demo.lines.length;
        await page.fill('#fw-url', base + 'zorvicam-fw-0.6.2.bin');
        await page.click('#fw-from-url');
        await page.waitForFunction(() =>
          document.getElementById('fw-stage').textContent.startsWith('writing to the board'),
        null, { timeout: 120000 });
        // "run" without its "code" makes the bridge end the connection; the page reconnects.
        await page.evaluate(() => window.bridgeSend({ cmd: 'run' }));
        await page.waitForFunction(() => document.getElementById('fw-stage').textContent ===
          'connection lost', null, { timeout: 30000 });
        // The update itself goes on (the user said yes) and repairs the board.
        await demo.waitFor(/^\[demo\] the board booted firmware 0\.6\.2 from flash$/, 120000, from);
        await page.waitForFunction(() => document.getElementById('board-firmware').textContent ===
          '0.6.2', null, { timeout: 60000 });
        await page.setInputFiles('#fw-file', join(firmwareDir, 'zorvicam-fw-0.5.1.bin'));
        await page.evaluate(() => { document.getElementById('fw-result').textContent = ''; });
        await page.click('#fw-from-file');
        const r = await result(page);
        assert.equal(r.result, 'the board now runs firmware 0.5.1 (zorvicam-fw-0.5.1.bin)');
      });

    await page.screenshot({ path: join(outDir, 'firmware.png'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  } finally {
    if (context) await context.close().catch(() => {});
    await demo.stop();
    http.close();
    rmSync(profile, { recursive: true, force: true });
    rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log('firmware section test passed');
}, (err) => {
  console.error('firmware section test failed:', err && err.stack ? err.stack : err);
  process.exitCode = 1;
});
