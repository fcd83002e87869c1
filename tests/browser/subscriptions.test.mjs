// The subscription page in a real browser: create (after a refused form),
// edit, pause and resume, run now and delete a subscription, with
// screenshots on a phone and on a desktop.
//
//   node subscriptions.test.mjs --server <framestash binary> --artifacts <dir>
//
// Each step builds on the one before, so they run in order as subtests of
// one test.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { PASSWORD, Server, USERNAME, assertNoProblems, launchBrowser, options, watch } from './support.mjs';

const { server: binary, artifacts } = options();

const WIDTHS = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'desktop', width: 1280, height: 900 },
];

test('subscriptions: create, edit, pause, run and delete', async (t) => {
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
    };
    const card = () => page.locator('.subscriptions-list > article');
    const createForm = () => page.locator('form[action="/subscriptions"]');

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

    await step('the empty page offers the create form', async () => {
      await page.goto('/login');
      await page.locator('input[name="username"]').fill(USERNAME);
      await page.locator('input[name="password"]').fill(PASSWORD);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.waitForURL('**/library');
      await page.locator('nav.site-nav a', { hasText: 'Subscriptions' }).click();
      await page.waitForURL('**/subscriptions');
      assert.equal(await page.title(), 'Subscriptions - FrameStash');
      await page.locator('nav.site-nav a.active[href="/subscriptions"]').waitFor();
      await page.getByText('No subscriptions yet. Create one below.').waitFor();
      const form = createForm();
      assert.equal(await form.locator('input[name="refresh_mode"][value="overwrite"]').isChecked(), true);
      assert.equal(await form.locator('select[name="schedule_kind"]').inputValue(), 'daily');
      // The cron field is inert until the custom schedule is chosen.
      const cron = form.locator('input[name="cron_expr"]');
      assert.equal(await cron.evaluate((el) => getComputedStyle(el).pointerEvents), 'none');
      await form.locator('select[name="schedule_kind"]').selectOption('cron');
      assert.equal(await cron.evaluate((el) => getComputedStyle(el).pointerEvents), 'auto');
      await screenshots('subscriptions-empty');
    });

    await step('a custom schedule without an expression is refused', async () => {
      const form = createForm();
      await form.locator('input[name="name"]').fill('Evening news');
      await form.locator('input[name="url"]').fill('http://127.0.0.1:9/channel');
      await form.locator('input[name="output_dir"]').fill('channels/news');
      await form.getByRole('button', { name: 'Create Subscription' }).click();
      await flash('error', 'custom schedule requires a cron expression');
      assert.equal(await card().count(), 0);
    });

    await step('a subscription is created and listed', async () => {
      const form = createForm();
      await form.locator('input[name="name"]').fill('Evening news');
      await form.locator('input[name="url"]').fill('http://127.0.0.1:9/channel');
      await form.locator('input[name="output_dir"]').fill('channels/news');
      await form.locator('select[name="schedule_kind"]').selectOption('weekly');
      await form.locator('input[name="refresh_mode"][value="metadata"]').check();
      await form.locator('input[name="prune_removed"]').check();
      await form.getByRole('button', { name: 'Create Subscription' }).click();
      await flash('success', 'Subscription created.');
      assert.equal(await card().count(), 1);
      const text = await card().textContent();
      for (const part of ['Evening news', 'active', 'Folder: channels/news', 'Mode: metadata',
        'Schedule: weekly (0 3 * * 0)', 'prunes removed', 'Last run: never']) {
        assert.ok(text.includes(part), `the card shows ${part}`);
      }
      assert.match(text, /Next run: \d{4}-\d\d-\d\d 03:00/);
      await screenshots('subscriptions');
    });

    await step('the edit form changes the subscription', async () => {
      const edit = card().locator('details.edit-form');
      await edit.locator(':scope > summary').click();
      assert.equal((await edit.locator(':scope > summary').innerText()).trim(), 'Cancel');
      const form = edit.locator('form');
      assert.equal(await form.locator('input[name="name"]').inputValue(), 'Evening news');
      assert.equal(await form.locator('input[name="refresh_mode"][value="metadata"]').isChecked(), true);
      assert.equal(await form.locator('input[name="prune_removed"]').isChecked(), true);
      await screenshots('subscriptions-edit');
      await form.locator('input[name="name"]').fill('Morning news');
      await form.locator('select[name="schedule_kind"]').selectOption('cron');
      await form.locator('input[name="cron_expr"]').fill('30 6 * * 1-5');
      await form.getByRole('button', { name: 'Update Subscription' }).click();
      await flash('success', 'Subscription updated.');
      const text = await card().textContent();
      assert.ok(text.includes('Morning news'));
      assert.ok(text.includes('Schedule: cron (30 6 * * 1-5)'));
    });

    await step('pause and resume', async () => {
      await card().getByRole('button', { name: 'Pause' }).click();
      await flash('success', 'Subscription paused.');
      await card().locator('.badge', { hasText: 'paused' }).waitFor();
      await screenshots('subscriptions-paused');
      await card().getByRole('button', { name: 'Resume' }).click();
      await flash('success', 'Subscription resumed.');
      await card().locator('.badge', { hasText: 'active' }).waitFor();
    });

    await step('run now queues a run and lands on the queue', async () => {
      await card().getByRole('button', { name: 'Run now' }).click();
      await page.waitForURL('**/queue');
      await flash('success', 'Subscription run queued.');
      await page.goto('/subscriptions');
      const text = await card().textContent();
      assert.doesNotMatch(text, /Last run: never/);
      assert.match(text, /Last run: \d{4}-\d\d-\d\d \d\d:\d\d \(\w+\)/);
    });

    await step('delete asks first, then removes it', async () => {
      await card().locator('details.overlay > summary').click();
      const panel = card().locator('.overlay-panel');
      await panel.waitFor();
      assert.ok((await panel.textContent()).includes('Morning news'));
      await screenshots('subscriptions-delete');
      await panel.getByRole('button', { name: 'Yes, Delete' }).click();
      await flash('success', 'Subscription deleted.');
      await page.getByText('No subscriptions yet. Create one below.').waitFor();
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
