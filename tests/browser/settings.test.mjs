// The settings page in a real browser: its four blocks, creating, editing
// and deleting a preset (with the fields the stylesheet shows and hides),
// saving the global and tool settings, "Update Now" without a release host,
// and the theme buttons, with screenshots on a phone and on a desktop.
//
//   node settings.test.mjs --server <framestash binary> --artifacts <dir>
//
// Each step builds on the one before, so they run in order as subtests of
// one test.

import assert from 'node:assert/strict';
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

test('settings: presets, settings, tools and theme', async (t) => {
  const server = await Server.start(binary, artifacts);
  let browser;
  let failure;
  try {
    browser = await launchBrowser();
    const context = await browser.newContext({ baseURL: server.baseURL });
    const page = await context.newPage();
    const problems = watch(page);

    const screenshots = async (name) => {
      for (const { name: size, width, height } of WIDTHS) {
        await page.setViewportSize({ width, height });
        const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(scrollWidth <= width, `${name} is ${scrollWidth} px wide in a ${width} px window`);
        await page.screenshot({ path: path.join(artifacts, `${name}-${size}.png`), fullPage: true });
      }
      await page.setViewportSize({ width: 1280, height: 900 });
    };
    const flash = async (kind, text) => {
      const banner = page.locator(`.flash.flash-${kind}`);
      await banner.waitFor();
      assert.equal((await banner.textContent()).trim(), text);
      assert.equal(new URL(page.url()).pathname, '/settings');
    };
    const createForm = () => page.locator('form[action="/settings/presets"]');
    const card = (name) => page.locator('.presets-list > article', { has: page.locator('h3', { hasText: name }) });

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

    await step('the page shows its four blocks', async () => {
      await page.goto('/login');
      await page.locator('input[name="username"]').fill(USERNAME);
      await page.locator('input[name="password"]').fill(PASSWORD);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.waitForURL('**/library');
      await page.locator('nav.site-nav a', { hasText: 'Settings' }).click();
      await page.waitForURL('**/settings');
      assert.equal(await page.title(), 'Settings - FrameStash');
      assert.equal((await page.locator('nav.site-nav a.active').textContent()).trim(), 'Settings');
      const headings = await page.locator('main h2').allTextContents();
      assert.deepEqual(
        headings.map((h) => h.trim()),
        ['Global Settings', 'Tools', 'Theme', 'Presets', 'Create Preset'],
      );
      await page.getByText('No presets yet. Create one below.').waitFor();
      // No release host is reachable, so neither managed tool is there.
      const rows = await page.locator('.tools-table tbody tr').evaluateAll((trs) =>
        trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())),
      );
      assert.equal(rows.length, 2);
      assert.deepEqual([rows[0][0], rows[0][1], rows[0][3]], ['yt-dlp', 'not installed', 'managed']);
      assert.deepEqual([rows[1][0], rows[1][1], rows[1][3]], ['JS runtime (deno)', 'not installed', 'managed']);
      assert.match(await page.locator('.tools-update').textContent(), /Last automatic check: never/);
      // The create form's dependent fields stay hidden until asked for.
      const form = createForm();
      assert.equal(await form.locator('select[name="format"]').isVisible(), false);
      assert.equal(await form.locator('input[name="custom_format"]').isVisible(), false);
      assert.equal(await form.locator('input[name="sub_langs"]').isVisible(), false);
      assert.equal(await form.locator('input[name="write_comments"]').isVisible(), true);
      assert.equal(await form.locator('input[name="comment_sort"]').isVisible(), false);
      await screenshots('settings-empty');
    });

    await step('a preset is created from the form', async () => {
      const form = createForm();
      await form.locator('input[name="name"]').fill('  Small clips  ');
      await form.locator('input[name="description"]').fill('720p at most');
      await form.locator('input[name="format_mode"][value="preset"]').check();
      await form.locator('select[name="format"]').waitFor({ state: 'visible' });
      assert.equal(await form.locator('input[name="custom_format"]').isVisible(), false);
      await form.locator('select[name="quality"]').selectOption('720');
      await form.locator('input[name="embed_subs"]').check();
      await form.locator('input[name="sub_langs"]').waitFor({ state: 'visible' });
      await form.locator('input[name="write_comments"]').check();
      await form.locator('input[name="max_comments"]').fill('100');
      // Unticking the info JSON hides the comment options altogether.
      await form.locator('input[name="write_info_json"]').uncheck();
      assert.equal(await form.locator('input[name="write_comments"]').isVisible(), false);
      await form.locator('input[name="write_info_json"]').check();
      await form.locator('input[name="is_default"]').check();
      await form.getByRole('button', { name: 'Create Preset' }).click();
      await flash('success', 'Preset created.');

      const created = card('Small clips');
      await created.waitFor();
      assert.equal((await created.locator('h3').textContent()).replace(/\s+/g, ' ').trim(), 'Small clips default');
      assert.equal((await created.locator('.preset-description').textContent()).trim(), '720p at most');
      assert.equal(
        (await created.locator('.preset-flags').textContent()).trim(),
        '-f best[height<=720]/best --embed-subs --sub-langs en --embed-thumbnail --embed-metadata ' +
          '--write-info-json --write-comments --extractor-args youtube:max_comments=100',
      );
      await screenshots('settings-preset');
    });

    await step('a preset is edited in its card', async () => {
      const c = card('Small clips');
      const summary = c.locator('details.edit-form > summary');
      assert.equal((await summary.innerText()).trim(), 'Edit');
      await summary.click();
      assert.equal((await summary.innerText()).trim(), 'Cancel');
      const form = c.locator('form.preset-form');
      await form.waitFor({ state: 'visible' });
      assert.equal(await form.locator('input[name="name"]').inputValue(), 'Small clips');
      assert.equal(await form.locator('select[name="quality"]').inputValue(), '720');
      assert.equal(await form.locator('input[name="max_comments"]').inputValue(), '100');
      await screenshots('settings-edit');
      await form.locator('input[name="name"]').fill('Audio');
      await form.locator('input[name="extract_audio"]').check();
      await form.locator('input[name="audio_format"][value="mp3"]').check();
      await form.locator('input[name="format_mode"][value="default"]').check();
      await form.locator('input[name="write_comments"]').uncheck();
      await form.getByRole('button', { name: 'Update Preset' }).click();
      await flash('success', 'Preset updated.');
      const edited = card('Audio');
      await edited.waitFor();
      assert.equal(await card('Small clips').count(), 0);
      assert.equal(
        (await edited.locator('.preset-flags').textContent()).trim(),
        '--extract-audio --audio-format mp3 --embed-subs --sub-langs en --embed-thumbnail --embed-metadata ' +
          '--write-info-json',
      );
    });

    await step('a preset is deleted after confirming', async () => {
      const c = card('Audio');
      await c.locator('details.overlay > summary', { hasText: 'Delete' }).click();
      const panel = c.locator('.overlay-panel');
      await panel.waitFor({ state: 'visible' });
      assert.match(await panel.textContent(), /Delete the preset “Audio”\?/);
      await screenshots('settings-delete');
      await panel.getByRole('button', { name: 'Yes, Delete' }).click();
      await flash('success', 'Preset deleted.');
      await page.getByText('No presets yet. Create one below.').waitFor();
    });

    await step('the global settings are saved', async () => {
      const form = page.locator('form[action="/settings"]');
      await form.locator('input[name="refresh_interval"]').fill('15');
      await form.locator('input[name="auto_refresh_library"]').check();
      await form.locator('input[name="auto_refresh_downloads"]').uncheck();
      await form.locator('textarea[name="cookies"]').fill('# Netscape HTTP Cookie File\n');
      await form.getByRole('button', { name: 'Save Settings' }).click();
      await flash('success', 'Settings saved.');
      await page.reload();
      assert.equal(await form.locator('input[name="refresh_interval"]').inputValue(), '15');
      assert.equal(await form.locator('input[name="auto_refresh_library"]').isChecked(), true);
      assert.equal(await form.locator('input[name="auto_refresh_downloads"]').isChecked(), false);
      assert.equal(await form.locator('textarea[name="cookies"]').inputValue(), '# Netscape HTTP Cookie File\n');
    });

    await step('the tool settings are saved and Update Now reports its failure', async () => {
      const form = page.locator('form[action="/settings/tools"]');
      await form.locator('input[name="tool_auto_update"]').check();
      await form.getByRole('button', { name: 'Save Tool Settings' }).click();
      await flash('success', 'Tool settings saved.');
      assert.equal(await form.locator('input[name="tool_auto_update"]').isChecked(), true);
      assert.equal(await form.locator('input[name="js_runtime_enabled"]').isChecked(), false);

      // The managed yt-dlp is missing and its release host unreachable.
      await page.getByRole('button', { name: 'Update Now' }).click();
      const banner = page.locator('.flash.flash-error');
      await banner.waitFor({ timeout: 120_000 });
      assert.match((await banner.textContent()).trim(), /^Tool update failed: install yt-dlp: /);
      await screenshots('settings-update-failed');
    });

    await step('the theme buttons switch the theme and mark the current one', async () => {
      const block = page.locator('.settings-theme');
      assert.equal((await block.locator('button.active').textContent()).trim(), 'Auto');
      await block.getByRole('button', { name: 'Dark' }).click();
      await eventually('data-theme to become dark', async () => (await page.locator('html').getAttribute('data-theme')) === 'dark');
      await page.waitForLoadState('load');
      assert.equal(new URL(page.url()).pathname, '/settings');
      assert.equal((await page.locator('.settings-theme button.active').textContent()).trim(), 'Dark');
      assert.equal(await page.locator('.settings-theme button.active').count(), 1);
      await screenshots('settings-dark');
      await page.locator('.settings-theme').getByRole('button', { name: 'Auto' }).click();
      await eventually('data-theme to be cleared', async () => (await page.locator('html').getAttribute('data-theme')) === null);
      assert.equal((await page.locator('.settings-theme button.active').textContent()).trim(), 'Auto');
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
