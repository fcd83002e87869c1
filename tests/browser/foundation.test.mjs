// The page frame in a real browser: the sign-in page, a wrong and a right
// password, the navigation, the theme switch and sign-out, with screenshots
// of the sign-in page and a signed-in page on a phone and on a desktop.
//
//   node foundation.test.mjs --server <framestash binary> --artifacts <dir>
//
// Each step builds on the one before (the session cookie, the theme cookie),
// so they run in order as subtests of one test.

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

test('sign-in, navigation, theme and sign-out', async (t) => {
  const server = await Server.start(binary, artifacts);
  let browser;
  let failure;
  try {
    browser = await launchBrowser();
    const context = await browser.newContext({ baseURL: server.baseURL });
    const page = await context.newPage();
    const problems = watch(page);
    const stylesheets = new Map();
    page.on('response', (res) => {
      if (new URL(res.url()).pathname.startsWith('/static/')) {
        stylesheets.set(new URL(res.url()).pathname, { status: res.status(), type: res.headers()['content-type'] });
      }
    });

    const screenshots = async (name) => {
      for (const { name: size, width, height } of WIDTHS) {
        await page.setViewportSize({ width, height });
        // Nothing may stick out sideways: on a phone that means a page that
        // slides under the finger.
        const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(scrollWidth <= width, `${name} is ${scrollWidth} px wide in a ${width} px window`);
        await page.screenshot({ path: path.join(artifacts, `${name}-${size}.png`), fullPage: true });
      }
    };
    const signInForm = async (username, password) => {
      await page.locator('input[name="username"]').fill(username);
      await page.locator('input[name="password"]').fill(password);
      await page.getByRole('button', { name: 'Sign in' }).click();
    };
    const htmlTheme = () => page.locator('html').getAttribute('data-theme');
    // Each step starts where the one before ended; after a failure the rest
    // are skipped rather than failing on a page they did not expect.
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

    await step('a visitor without a session lands on the sign-in page', async () => {
      await page.goto('/');
      await page.waitForURL('**/login');
      assert.equal(await page.title(), 'Sign in - FrameStash');
      await page.locator('main.login-main .login-page h1', { hasText: 'Sign in' }).waitFor();
      assert.equal(await page.locator('nav.site-nav').count(), 0, 'the sign-in page shows no navigation');
      assert.equal(await page.locator('form[action="/logout"]').count(), 0);
      assert.equal(await page.locator('form[action="/theme"]').count(), 0, 'no theme switch before sign-in');
      const username = page.locator('input[name="username"]');
      assert.equal(await username.getAttribute('autocomplete'), 'username');
      assert.equal(await username.evaluate((el) => document.activeElement === el), true, 'username has the focus');
      assert.equal(await page.locator('input[name="password"]').getAttribute('type'), 'password');
      for (const sheet of ['/static/pico.min.css', '/static/style.css']) {
        const seen = stylesheets.get(sheet);
        assert.ok(seen, `${sheet} was requested`);
        assert.match(seen.type ?? '', /^text\/css/, `${sheet} is served as CSS`);
      }
      await screenshots('sign-in');
    });

    await step('a wrong password shows the error and no session', async () => {
      await signInForm(USERNAME, 'not the password');
      const flash = page.locator('.flash.flash-error');
      await flash.waitFor();
      assert.equal((await flash.textContent()).trim(), 'Wrong username or password.');
      assert.equal(await flash.getAttribute('role'), 'status');
      assert.equal(await flash.getAttribute('aria-live'), 'polite');
      assert.match(new URL(page.url()).pathname, /^\/login$/);
      await screenshots('sign-in-failed');
      // The message is shown once.
      await page.goto('/login');
      await page.locator('.login-page').waitFor();
      assert.equal(await page.locator('.flash').count(), 0, 'the flash is gone after a reload');
      await page.goto('/library');
      await page.waitForURL('**/login');
    });

    await step('the right password signs in and shows the navigation', async () => {
      await signInForm(USERNAME, PASSWORD);
      await page.waitForURL('**/library');
      const active = page.locator('nav.site-nav a.active');
      await active.waitFor();
      assert.equal(await active.count(), 1, 'exactly one tab is active');
      assert.equal((await active.textContent()).trim(), 'Library');
      assert.equal(await active.getAttribute('href'), '/library');
      const tabs = await page.locator('nav.site-nav a').evaluateAll((links) =>
        links.map((a) => [a.textContent.trim(), a.getAttribute('href')]),
      );
      assert.deepEqual(tabs, [
        ['Library', '/library'],
        ['Queue', '/queue'],
        ['Download', '/download'],
        ['Subscriptions', '/subscriptions'],
        ['Settings', '/settings'],
      ]);
      assert.equal(await page.getByRole('button', { name: 'Sign out' }).count(), 1);
      assert.equal(await htmlTheme(), null, 'no theme chosen yet: the system preference applies');
      assert.equal(await page.title(), 'Library - FrameStash');
      assert.equal(await page.locator('main.login-main').count(), 0, 'signed-in pages use the wide column');
      await screenshots('library');

      await page.locator('nav.site-nav a', { hasText: 'Queue' }).click();
      await page.waitForURL('**/queue');
      await page.locator('nav.site-nav a.active[href="/queue"]').waitFor();
      assert.equal(await page.locator('nav.site-nav a.active').count(), 1);
    });

    await step('the theme switch sets and clears data-theme on every page', async () => {
      for (const theme of ['dark', 'light', 'auto']) {
        await page.locator(`.theme-selector button[name="theme"][value="${theme}"]`).click();
        // The switch answers with a redirect back to the page it came from.
        await eventually(`data-theme to become ${theme}`, async () => {
          const current = await htmlTheme();
          return theme === 'auto' ? current === null : current === theme;
        });
        await page.locator(`.theme-selector button.active[value="${theme}"]`).waitFor();
        await page.waitForLoadState('load');
        assert.equal(new URL(page.url()).pathname, '/queue', 'the switch returns to the same page');
        if (theme === 'dark') {
          await screenshots('queue-dark');
          // The choice is kept for the next page.
          await page.goto('/library');
          assert.equal(await htmlTheme(), 'dark');
          await page.goto('/queue');
        }
      }
    });

    await step('signing out ends the session', async () => {
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.waitForURL('**/login');
      await page.locator('.login-page').waitFor();
      await page.goto('/');
      await page.waitForURL('**/login');
      await page.goto('/library');
      await page.waitForURL('**/login');
    });

    assert.equal(broken, false, 'every step passed');
    assertNoProblems(problems);
    await context.close();
  } catch (err) {
    failure = err;
    throw err;
  } finally {
    await browser?.close();
    // A failed stop must not hide the failure that got us here.
    await server.stop().catch((err) => {
      if (!failure) throw err;
      console.error(err);
    });
  }
});
