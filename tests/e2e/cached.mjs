// A page with an ETag is loaded twice: the second load asks with the tag
// and the program answers 304, so the browser shows its own copy, as it
// was. The browser's network log shows it: what went over the wire for
// each request of the page (the status the page itself reports for a copy
// revalidated is the copy's, 200).
// Usage: node cached.mjs URL USER_DATA_DIR
import { expect, finish, launch, watchdog } from './browser.mjs';

const [url, userDataDir] = process.argv.slice(2);
const timer = watchdog(90_000);
const context = await launch(userDataDir);
try {
  const page = context.pages()[0] ?? await context.newPage();
  // The network log: for each request of the page, the headers sent and
  // the status received from the server.
  const cdp = await context.newCDPSession(page);
  const wire = new Map();
  const entry = (id) => wire.get(id) ?? wire.set(id, {}).get(id);
  cdp.on('Network.requestWillBeSent', (e) => { entry(e.requestId).url = e.request.url; });
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
    const sent = Object.fromEntries(
      Object.entries(e.headers).map(([k, v]) => [k.toLowerCase(), v]));
    entry(e.requestId).tag = sent['if-none-match'] ?? null;
  });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).status = e.statusCode; });
  await cdp.send('Network.enable');

  const first = await page.goto(url);
  expect(first.status() === 200, `first load: status ${first.status()}`);
  expect((await first.allHeaders()).etag === '"v1-html"', 'first load: the ETag');
  const before = await page.textContent('p');

  await page.goto(url);
  const after = await page.textContent('p');
  expect(after === before, `second load: the same page from the browser's copy (${after})`);

  // The extra-info events may trail the load by a moment.
  await page.waitForTimeout(500);
  const log = [...wire.values()].filter((w) => w.url === url);
  const shown = JSON.stringify(log);
  expect(log.length === 2, `two requests in the network log: ${shown}`);
  expect(log[0]?.status === 200 && log[0]?.tag === null,
         `first: 200, asked without a tag: ${shown}`);
  expect(log[1]?.status === 304 && log[1]?.tag === '"v1-html"',
         `second: 304, asked with the tag: ${shown}`);
} finally {
  await context.close();
  clearTimeout(timer);
}

finish('cached');
