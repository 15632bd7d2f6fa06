// Pages opened with vyx_html5_begin (through hello.cpp's program) render in
// standards mode, in UTF-8, with a visitor's text shown as typed; a page of
// vyx_html_begin (hello.c's) stays in quirks mode, so the check can tell.
// Usage: node standards.mjs HTML5_URL OLD_URL USER_DATA_DIR
import { expect, finish, launch, watchdog } from './browser.mjs';

const [html5Url, oldUrl, userDataDir] = process.argv.slice(2);
const timer = watchdog(90_000);
const context = await launch(userDataDir);
try {
  const page = context.pages()[0] ?? await context.newPage();
  const who = 'Zoé 日本 <b>&';
  await page.goto(`${html5Url}?who=${encodeURIComponent(who)}`);
  const mode = await page.evaluate(() => document.compatMode);
  expect(mode === 'CSS1Compat', `standards mode: compatMode is ${mode}`);
  const charset = await page.evaluate(() => document.characterSet);
  expect(charset === 'UTF-8', `character set: ${charset}`);
  expect(await page.title() === 'Hello', `title: ${await page.title()}`);
  const text = await page.textContent('p');
  expect(text === `Hello, ${who}!`, `greeting: ${text}`);
  expect(await page.locator('p b').count() === 0, 'no markup made it into the page');

  await page.goto(oldUrl);
  const old = await page.evaluate(() => document.compatMode);
  expect(old === 'BackCompat', `the old opening: compatMode is ${old}`);
} finally {
  await context.close();
  clearTimeout(timer);
}

finish('standards');
