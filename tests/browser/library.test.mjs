// The library in a real browser: the grid with generated thumbnails, an item
// page that plays an H.264/AAC video (seeking included) with a subtitle
// track, the comment page, and renaming and deleting an item, with
// screenshots of the grid and the item page on a phone and on a desktop.
//
//   node library.test.mjs --server <framestash binary> --artifacts <dir>
//
// The media are made with ffmpeg in the server's library directory before
// the first page is opened. Each step builds on the one before, so they run
// in order as subtests of one test.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  PASSWORD,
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

// A sidecar subtitle name as yt-dlp writes it: the media title (which often
// ends in "...") followed by the language.
const TRACK_LANG = 'Walk in the park... (4K).en';

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

function writeItem(library, dir, marker, files = {}) {
  const itemDir = path.join(library, dir);
  fs.mkdirSync(itemDir, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(itemDir, name)), { recursive: true });
    fs.writeFileSync(path.join(itemDir, name), content);
  }
  const lines = Object.entries(marker).map(([k, v]) => `${k} = ${JSON.stringify(v)}`);
  fs.writeFileSync(path.join(itemDir, '.framestash-item.toml'), lines.join('\n') + '\n');
  return itemDir;
}

// A short clip in the item directory: H.264 video and AAC audio in MP4,
// the pair every Chromium build with proprietary codecs plays (Debian's
// does), with its moov atom first so playback can start at once.
function clip(itemDir, name, source, seconds) {
  ffmpeg(
    '-f', 'lavfi', '-i', `${source}=size=640x360:rate=25`,
    '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', String(seconds), '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-movflags', '+faststart', path.join(itemDir, name),
  );
}

function makeLibrary(library) {
  const park = writeItem(library, 'Walk in the park', {
    name: 'Walk in the park... (4K)',
    source_url: 'https://video.example/watch?v=park',
    description: 'A short walk through the park on a bright morning.\nFilmed in one take.\nNo music, only birds.',
    ytdlp_flags: '-f bestvideo+bestaudio --write-subs',
  });
  clip(park, 'Walk in the park.mp4', 'testsrc2', 8);
  fs.mkdirSync(path.join(park, 'subtitles'));
  fs.writeFileSync(
    path.join(park, 'subtitles', `${TRACK_LANG}.vtt`),
    'WEBVTT\n\n00:00:00.000 --> 00:00:08.000\nBirds in the trees\n',
  );
  const comments = [
    { id: 'c1', parent: 'root', author: '@walker', text: 'Lovely light in this one.', like_count: 12, time_text: '2 days ago' },
    { id: 'c2', parent: 'c1', author: '@uploader', author_is_uploader: true, text: 'Thank you! Early morning.', like_count: 3 },
    { id: 'c3', parent: 'c2', author: '@walker', text: 'Worth getting up for.' },
    { id: 'c4', parent: 'root', author: '@birdwatcher', text: 'Was that a robin at 0:04?', timestamp: 1714568820 },
  ];
  const heatmap = Array.from({ length: 16 }, (_, i) => ({
    start_time: i * 0.5,
    end_time: (i + 1) * 0.5,
    value: Math.round((0.3 + 0.7 * Math.abs(Math.sin(i / 3))) * 100) / 100,
  }));
  fs.writeFileSync(path.join(park, 'info.json'), JSON.stringify({ title: 'Walk in the park... (4K)', duration: 8, comments, heatmap }));

  const sources = [
    ['Test card', 'smptebars', 6],
    ['Colour bars, long take', 'rgbtestsrc', 5],
    ['Classic test pattern', 'testsrc', 4],
  ];
  for (const [name, source, seconds] of sources) {
    const dir = writeItem(library, name, { name });
    clip(dir, `${name}.mp4`, source, seconds);
  }
  const album = writeItem(library, 'Album', { name: 'Morning album' });
  for (const n of [1, 2, 3, 4, 5]) {
    ffmpeg('-f', 'lavfi', '-i', `testsrc=size=320x180:rate=5:duration=2`, '-f', 'lavfi', '-i', 'sine=duration=2',
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path.join(album, `Part ${n}.mp4`));
  }
  const song = writeItem(library, 'Song', { name: 'Birdsong (audio only)' });
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=660:duration=3', path.join(song, 'Birdsong.mp3'));
  writeItem(library, 'Doomed', { name: 'Old upload to delete' });
  fs.mkdirSync(path.join(library, 'Playlists', 'Nature'), { recursive: true });
}

test('library grid, playback, subtitles, comments, rename and delete', async (t) => {
  const server = await Server.start(binary, artifacts);
  let browser;
  let failure;
  try {
    makeLibrary(path.join(server.dataDir, 'library'));
    browser = await launchBrowser();
    const context = await browser.newContext({ baseURL: server.baseURL });
    const page = await context.newPage();
    const problems = watch(page);
    const trackResponses = [];
    page.on('response', (res) => {
      if (new URL(res.url()).pathname.includes('/subtitles/')) trackResponses.push(res);
    });

    // Every image on the page has loaded (lazy ones are scrolled to first).
    const imagesLoaded = async () => {
      await page.evaluate(() => document.querySelectorAll('img').forEach((img) => (img.loading = 'eager')));
      await eventually(
        'every image to load',
        () => page.evaluate(() => [...document.images].every((img) => img.complete && img.naturalWidth > 0)),
        120_000,
      );
    };
    const screenshots = async (name) => {
      for (const { name: size, width, height } of WIDTHS) {
        await page.setViewportSize({ width, height });
        const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(scrollWidth <= width, `${name} is ${scrollWidth} px wide in a ${width} px window`);
        await page.screenshot({ path: path.join(artifacts, `${name}-${size}.png`), fullPage: true });
      }
    };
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

    await step('sign in', async () => {
      await page.goto('/login');
      await page.locator('input[name="username"]').fill(USERNAME);
      await page.locator('input[name="password"]').fill(PASSWORD);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.waitForURL('**/library');
      // Leaving a page before its stylesheets have arrived makes Chromium
      // apply Pico's own rules alone, with its data: icons.
      await page.waitForLoadState('load');
    });

    await step('the grid shows folders and items with their thumbnails', async () => {
      await page.goto('/library?sort=title');
      const titles = await page.locator('.library-grid .media-title').allTextContents();
      assert.deepEqual(titles.map((s) => s.trim()), [
        'Playlists',
        'Birdsong (audio only)',
        'Classic test pattern',
        'Colour bars, long take',
        'Morning album',
        'Old upload to delete',
        'Test card',
        'Walk in the park... (4K)',
      ]);
      assert.equal(await page.locator('.media-item.audio').count(), 1);
      assert.equal(await page.locator('.media-thumbnail.count-many .thumb-tile').count(), 4);
      assert.equal((await page.locator('.thumb-more').textContent()).trim(), '+1');
      assert.equal((await page.locator('.thumb-count').textContent()).trim(), '5 files');
      await imagesLoaded();
      // Real thumbnails were made for the videos, the audio file shows its icon.
      const sources = await page.locator('.library-grid img').evaluateAll((imgs) =>
        imgs.map((img) => [img.getAttribute('src'), img.naturalWidth]),
      );
      const video = sources.find(([src]) => src.includes('Test%20card'));
      assert.ok(video && video[1] > 24, `the test card has a real thumbnail (${JSON.stringify(video)})`);
      await screenshots('library-grid');
    });

    await step('the item page plays the video and seeks', async () => {
      await page.locator('.media-item', { hasText: 'Walk in the park' }).click();
      await page.waitForURL('**/library/item/Walk%20in%20the%20park');
      assert.equal(await page.title(), 'Walk in the park... (4K) - FrameStash');
      const video = page.locator('.player-container video');
      assert.equal(await video.locator('source').getAttribute('type'), 'video/mp4');
      await eventually('the video metadata', () => video.evaluate((v) => v.readyState >= 1 && v.videoWidth > 0), 60_000);
      assert.equal(await video.evaluate((v) => v.videoWidth), 640);
      assert.ok((await video.evaluate((v) => v.duration)) > 7);
      // Seeking needs byte ranges; playing on from there needs them too.
      await video.evaluate((v) => {
        v.muted = true;
        v.currentTime = 4;
      });
      await eventually('the seek to finish', () => video.evaluate((v) => !v.seeking && v.currentTime >= 3.9), 60_000);
      await video.evaluate((v) => v.play());
      await eventually('playback to advance past the seek point', () => video.evaluate((v) => v.currentTime > 4.3), 60_000);
      assert.equal(await video.evaluate((v) => v.error), null);
      await video.evaluate((v) => v.pause());
    });

    await step('the subtitle track loads, its dotted language included', async () => {
      const track = page.locator('.player-container video track');
      assert.equal(await track.count(), 1);
      assert.equal(await track.getAttribute('label'), TRACK_LANG);
      await track.evaluate((el) => {
        el.track.mode = 'showing';
      });
      await eventually('the track cues', () => track.evaluate((el) => el.readyState === 2 && el.track.cues.length === 1), 60_000);
      assert.equal(await track.evaluate((el) => el.track.cues[0].text), 'Birds in the trees');
      assert.ok(trackResponses.some((res) => res.status() === 200), 'the track was served');
      assert.match(trackResponses[0].headers()['content-type'] ?? '', /^text\/vtt/);
    });

    await step('details, heatmap and comment preview', async () => {
      await page.locator('details.more-details > summary').click();
      const details = await page.locator('details.more-details dl').textContent();
      for (const text of ['File', 'Walk in the park.mp4', 'yt-dlp flags', 'Container', 'Resolution', '640x360', 'Video', 'h264', 'Audio', 'aac', 'File Size']) {
        assert.ok(details.includes(text), `More Details shows ${text}: ${details}`);
      }
      assert.equal(await page.locator('svg.heatmap rect.heatmap-bar').count(), 16);
      assert.match(await page.locator('svg.heatmap rect.heatmap-bar title').first().textContent(), /^0:00 to 0:01, activity \d\.\d\d$/);
      assert.equal((await page.locator('.comments-section summary .badge').textContent()).trim(), '4');
      assert.equal(await page.locator('.comments-section article.comment').count(), 4);
      assert.equal(await page.locator('article.comment.comment-depth-2').count(), 1);
      await page.locator('details.more-details > summary').click();
      await rewindToTop(page);
      await screenshots('item');
    });

    await step('the comment page lists every comment', async () => {
      await page.getByRole('link', { name: 'View all comments' }).click();
      await page.waitForURL('**/library/comments/Walk%20in%20the%20park');
      assert.equal(await page.title(), 'Comments - Walk in the park... (4K) - FrameStash');
      assert.equal((await page.locator('h1').textContent()).trim(), 'Walk in the park... (4K) comments');
      assert.equal(await page.locator('article.comment').count(), 4);
      assert.equal((await page.locator('.comment-reply-to').first().textContent()).trim(), 'replying to @walker');
      assert.equal(await page.locator('article.comment .badge', { hasText: 'uploader' }).count(), 1);
      assert.equal((await page.locator('article.comment time').last().textContent()).trim(), '2024-05-01 13:07');
      await screenshots('comments');
      await page.getByRole('link', { name: 'Back to item' }).click();
      await page.waitForURL('**/library/item/Walk%20in%20the%20park');
    });

    await step('an item is renamed', async () => {
      await page.locator('.detail-actions summary', { hasText: 'Edit' }).click();
      const name = page.locator('input[name="name"]');
      assert.equal(await name.inputValue(), 'Walk in the park... (4K)');
      await name.fill('Morning walk');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.locator('.flash.flash-success', { hasText: 'Item renamed.' }).waitFor();
      assert.equal((await page.locator('.detail-header h1').textContent()).trim(), 'Morning walk');
      assert.match(new URL(page.url()).pathname, /^\/library\/item\/Walk%20in%20the%20park$/);
    });

    await step('an item is deleted', async () => {
      await page.goto('/library?sort=title');
      await page.locator('.media-item', { hasText: 'Old upload to delete' }).click();
      await page.locator('.detail-actions summary', { hasText: 'Delete' }).click();
      await page.locator('.overlay-panel', { hasText: 'Are you sure you want to delete this item?' }).waitFor();
      await page.getByRole('button', { name: 'Yes, Delete' }).click();
      await page.waitForURL('**/library');
      await page.locator('.flash.flash-success', { hasText: 'Item deleted.' }).waitFor();
      assert.equal(await page.locator('.media-item', { hasText: 'Old upload to delete' }).count(), 0);
      assert.equal(fs.existsSync(path.join(server.dataDir, 'library', 'Doomed')), false);
      assert.equal(await page.locator('.media-item', { hasText: 'Morning walk' }).count(), 1);
    });

    assert.equal(broken, false, 'every step passed');
    assertNoProblems(problems);
    await context.close();
  } catch (err) {
    failure = err;
    throw err;
  } finally {
    await browser?.close();
    await server.stop().catch((err) => {
      if (!failure) throw err;
      console.error(err);
    });
  }
});

// Screenshots show the page from its top with the player at its start.
async function rewindToTop(page) {
  await page.locator('.player-container video').evaluate((v) => {
    v.pause();
    v.currentTime = 1;
  });
  await page.evaluate(() => window.scrollTo(0, 0));
}
