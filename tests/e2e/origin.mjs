// The demo's cross-origin guard in a real browser: a page on a second port
// of 127.0.0.1 (another origin) posts the demo's form and is refused with
// 403; the same form posted from the demo's own page is answered.
// Usage: node origin.mjs URL USER_DATA_DIR
import { createServer } from 'node:http';
import { expect, finish, launch, watchdog } from './browser.mjs';

const [url, userDataDir] = process.argv.slice(2);
const timer = watchdog(120_000);

// The other origin: one page whose form posts to the demo.
const other = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!DOCTYPE html><title>other</title>
<form method="POST" action="${url}">
<input name="name" value="Mallory"><input type="hidden" name="form" value="demo">
<input type="submit" value="Send"></form>`);
});
await new Promise((ok) => other.listen(0, '127.0.0.1', ok));
const otherUrl = `http://127.0.0.1:${other.address().port}/`;

const context = await launch(userDataDir);
try {
  const page = context.pages()[0] ?? await context.newPage();

  await page.goto(otherUrl);
  const [refused] = await Promise.all([
    page.waitForNavigation(), page.click('input[type=submit]')]);
  expect(refused.status() === 403, `cross-origin post: status ${refused.status()}`);
  const body = await page.textContent('body');
  expect(!body.includes('Mallory'), 'the refused form was not read');
  expect(body.includes('403'), `the refusal says 403: ${body}`);

  await page.goto(url);
  await page.fill('input[name=name]', 'Ada');
  await page.fill('input[name=age]', '200');
  const [answered] = await Promise.all([
    page.waitForNavigation(), page.click('input[type=submit] >> nth=0')]);
  expect(answered.status() === 200, `same-origin post: status ${answered.status()}`);
  const hello = await page.textContent('#hello');
  expect(hello.startsWith('Hello, Ada!'), `same-origin post answered: ${hello}`);
  const why = await page.textContent('#why-age');
  expect(why === 'must be at most 150', `age's reason next to it: ${why}`);
} finally {
  await context.close();
  other.close();
  clearTimeout(timer);
}
finish('origin');
