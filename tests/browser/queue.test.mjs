// The download form and the queue in a real browser, with the real yt-dlp
// fetching media from a loopback server: list a URL's formats, start a
// download and follow it to completion on the self-refreshing queue page,
// open its detail page, watch a slowly served download's progress, and use
// Cancel, Retry, Remove and the three Clear buttons. Screenshots of each
// page on a phone and on a desktop.
//
//   node queue.test.mjs --server <framestash binary> --artifacts <dir>

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import {
  PASSWORD,
  PROGRAM_TIMEOUT_MS,
  Server,
  USERNAME,
  assertNoProblems,
  eventually,
  launchBrowser,
  options,
  watch,
} from './support.mjs';

const { server: binary, artifacts } = options();

const WIDTHS = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'desktop', width: 1280, height: 900 },
];

// A short clip made with ffmpeg, and a loopback server for it: /clip.mp4
// whole at once, /slow.mp4 the clip and 4 MiB more at 64 KiB a second (a
// minute of "downloading"), anything else 404.
function makeClip(dir) {
  const file = path.join(dir, 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10:duration=2',
    '-pix_fmt', 'yuv420p', file]);
  return fs.readFileSync(file);
}

function startMediaServer(clip) {
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    if (req.url === '/clip.mp4') {
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length });
      res.end(clip);
      return;
    }
    if (req.url === '/slow.mp4') {
      const extra = 4 << 20;
      res.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': clip.length + extra });
      res.write(clip);
      let left = extra;
      const timer = setInterval(() => {
        const n = Math.min(left, 6554);
        res.write(Buffer.alloc(n, 0x78));
        left -= n;
        if (left === 0) {
          clearInterval(timer);
          res.end();
        }
      }, 100);
      res.on('close', () => clearInterval(timer));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        baseURL: `http://127.0.0.1:${server.address().port}`,
        close: () => {
          for (const socket of sockets) socket.destroy();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

test('download form, queue, detail page and the queue actions', async (t) => {
  const mediaDir = fs.mkdtempSync(path.join(os.tmpdir(), 'framestash-media-'));
  const media = await startMediaServer(makeClip(mediaDir));
  const server = await Server.start(binary, artifacts, {
    FRAMESTASH_YTDLP_PATH: '/usr/bin/yt-dlp',
    no_proxy: '127.0.0.1',
    NO_PROXY: '127.0.0.1',
  });
  let browser;
  let failure;
  try {
    browser = await launchBrowser();
    const context = await browser.newContext({ baseURL: server.baseURL });
    const page = await context.newPage();
    const problems = watch(page);

    // A page whose stylesheets have not all arrived lays out with Pico
    // alone, whose icons the Content Security Policy refuses: every step
    // lets a page finish loading before it measures or clicks anything.
    const loaded = () => page.waitForLoadState('load');
    const screenshots = async (name) => {
      await loaded();
      for (const { name: size, width, height } of WIDTHS) {
        await page.setViewportSize({ width, height });
        const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(scrollWidth <= width, `${name} is ${scrollWidth} px wide in a ${width} px window`);
        await page.screenshot({ path: path.join(artifacts, `${name}-${size}.png`), fullPage: true });
      }
    };
    const flash = async (kind, text) => {
      const banner = page.locator(`.flash.flash-${kind}`);
      await banner.waitFor();
      await loaded();
      assert.equal((await banner.textContent()).trim(), text);
    };
    // The card of the job whose URL ends with `suffix`.
    const card = (suffix) => page.locator('article.queue-item', { hasText: suffix });
    // The queue refreshes itself; a fresh load before each click leaves the
    // whole refresh interval for the click.
    const onQueue = async () => {
      await page.goto('/queue');
      await page.locator('h1', { hasText: 'Queue' }).waitFor();
    };
    const statusOf = async (suffix) => (await card(suffix).locator('.status-badge').textContent()).trim();

    let broken = false;
    const step = (name, fn) =>
      t.test(name, async (st) => {
        if (broken) return st.skip('an earlier step failed');
        try {
          await fn();
        } catch (err) {
          broken = true;
          throw err;
        }
      });

    await step('sign in and open the download form', async () => {
      await page.goto('/login');
      await page.locator('input[name="username"]').fill(USERNAME);
      await page.locator('input[name="password"]').fill(PASSWORD);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.waitForURL('**/library');
      await page.locator('nav.site-nav a', { hasText: 'Download' }).click();
      await page.waitForURL('**/download');
      await page.locator('h1', { hasText: 'Download' }).waitFor();
      assert.equal(await page.locator('select[name="preset_id"] option').first().textContent(),
        '-- No preset (manual) --');
      // The notes are closed until asked for, and list the refused options.
      const notes = page.locator('details.ytdlp-notes');
      assert.equal(await notes.getAttribute('open'), null);
      await notes.locator('summary').click();
      await notes.locator('code', { hasText: '--exec' }).first().waitFor();
      await screenshots('download-form');
    });

    await step('List Available Formats brings the form back with the format table', async () => {
      await page.locator('input[name="url"]').fill(`${media.baseURL}/clip.mp4`);
      await page.locator('input[name="output_dir"]').fill('browser/tests');
      // The page comes back once yt-dlp has listed the formats.
      await page.getByRole('button', { name: 'List Available Formats' }).click({ timeout: PROGRAM_TIMEOUT_MS });
      await page.locator('h2', { hasText: 'Available Formats' }).waitFor({ timeout: PROGRAM_TIMEOUT_MS });
      const url = new URL(page.url());
      assert.equal(url.pathname, '/download');
      assert.equal(url.searchParams.get('list_formats'), '1');
      assert.equal(await page.locator('input[name="url"]').inputValue(), `${media.baseURL}/clip.mp4`);
      assert.equal(await page.locator('input[name="output_dir"]').inputValue(), 'browser/tests');
      const headers = await page.locator('.download-formats th').allTextContents();
      assert.deepEqual(headers.map((h) => h.trim()), ['ID', 'Extension', 'Resolution', 'FPS', 'Note']);
      assert.ok((await page.locator('.download-formats tbody tr').count()) >= 1);
      await screenshots('download-formats');
    });

    await step('Start Download queues the job and the queue follows it to completion', async () => {
      await page.getByRole('button', { name: 'Start Download' }).click();
      await page.waitForURL('**/queue');
      await flash('success', 'Download queued.');
      // No reloads here: the page's own refresh brings the new status.
      await eventually('the clip to complete', async () => (await statusOf('/clip.mp4')) === 'completed',
        PROGRAM_TIMEOUT_MS);
      await screenshots('queue-completed');
    });

    await step('the detail page shows the record and its log', async () => {
      await onQueue();
      await card('/clip.mp4').locator('a.queue-link').click({ position: { x: 8, y: 8 } });
      await page.waitForURL(/\/queue\/\d+$/);
      await page.locator('h1', { hasText: 'Queue Details' }).waitFor();
      assert.equal((await page.locator('.status-badge').textContent()).trim(), 'completed');
      assert.match(await page.locator('pre.logs').textContent(), /\[download\] 100%/);
      assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Remove' }).count(), 0);
      await screenshots('queue-detail');
    });

    await step('a slow download shows its progress and can be cancelled', async () => {
      await page.goto('/download');
      await page.locator('input[name="url"]').fill(`${media.baseURL}/slow.mp4`);
      await page.getByRole('button', { name: 'Start Download' }).click();
      await page.waitForURL('**/queue');
      await eventually('the progress bar of the slow download', async () => {
        await onQueue();
        return (await card('/slow.mp4').locator('progress').count()) === 1;
      }, PROGRAM_TIMEOUT_MS);
      const value = Number(await card('/slow.mp4').locator('progress').getAttribute('value'));
      assert.ok(value >= 0 && value < 100, `progress ${value}`);
      assert.match(await card('/slow.mp4').locator('.progress-figures').textContent(), /of 4\.\d MiB/);
      await screenshots('queue-progress');
      await onQueue();
      await card('/slow.mp4').getByRole('button', { name: 'Cancel' }).click();
      await flash('success', 'Download cancelled.');
      await eventually('the slow download to be cancelled', async () => {
        await onQueue();
        return (await statusOf('/slow.mp4')) === 'cancelled';
      }, PROGRAM_TIMEOUT_MS);
    });

    await step('Retry queues it again; Cancel on its detail page returns there', async () => {
      await onQueue();
      await card('/slow.mp4').getByRole('button', { name: 'Retry' }).click();
      await flash('success', 'Download queued again.');
      await card('/slow.mp4').locator('a.queue-link').click({ position: { x: 8, y: 8 } });
      await page.waitForURL(/\/queue\/\d+$/);
      const detail = page.url();
      await eventually('the retried download to run', async () => {
        await page.goto(detail);
        return (await page.locator('.status-badge').textContent()).trim() === 'downloading';
      }, PROGRAM_TIMEOUT_MS);
      await page.getByRole('button', { name: 'Cancel' }).click();
      await flash('success', 'Download cancelled.');
      assert.equal(page.url(), detail, 'Cancel returns to the detail page');
    });

    await step('Remove takes the job off the queue', async () => {
      await eventually('the slow download to be cancelled', async () => {
        await onQueue();
        return (await statusOf('/slow.mp4')) === 'cancelled';
      }, PROGRAM_TIMEOUT_MS);
      await card('/slow.mp4').getByRole('button', { name: 'Remove' }).click();
      await flash('success', 'Download removed.');
      assert.equal(await card('/slow.mp4').count(), 0);
    });

    await step('the three Clear buttons', async () => {
      await page.goto('/download');
      await page.locator('input[name="url"]').fill(`${media.baseURL}/missing.mp4`);
      await page.getByRole('button', { name: 'Start Download' }).click();
      await page.waitForURL('**/queue');
      await eventually('the missing file to fail', async () => {
        await onQueue();
        return (await statusOf('/missing.mp4')) === 'error';
      }, PROGRAM_TIMEOUT_MS);
      assert.match(await card('/missing.mp4').locator('.error-message').textContent(), /\S/);
      await screenshots('queue-failed');

      await page.getByRole('button', { name: 'Clear Failed' }).click();
      await flash('success', 'Failed downloads cleared.');
      assert.equal(await card('/missing.mp4').count(), 0);
      assert.equal(await card('/clip.mp4').count(), 1);

      await onQueue();
      await page.getByRole('button', { name: 'Clear Completed' }).click();
      await flash('success', 'Completed downloads cleared.');
      assert.equal(await card('/clip.mp4').count(), 0);
      await page.locator('text=Queue is empty.').waitFor();

      // Clear All also takes jobs that are still waiting.
      await page.goto('/download');
      await page.locator('input[name="url"]').fill(`${media.baseURL}/slow.mp4`);
      await page.getByRole('button', { name: 'Start Download' }).click();
      await page.waitForURL('**/queue');
      await onQueue();
      assert.equal(await card('/slow.mp4').count(), 1);
      await page.getByRole('button', { name: 'Clear All' }).click();
      await flash('success', 'Queue cleared.');
      await page.locator('text=Queue is empty.').waitFor();
      await page.getByRole('link', { name: 'Start a download' }).waitFor();
      await screenshots('queue-empty');
    });

    assert.equal(broken, false, 'every step passed');
    assertNoProblems(problems);
    await context.close();
  } catch (err) {
    failure = err;
    throw err;
  } finally {
    await browser?.close();
    await media.close();
    fs.rmSync(mediaDir, { recursive: true, force: true });
    await server.stop().catch((err) => {
      if (!failure) throw err;
      console.error(err);
    });
  }
});
