// The demo in a real browser: fill and post the form, find every value
// shown escaped (as text, never as markup), get the cookie back, and upload
// a small file and one of 64 MiB. Given the JSON endpoint's URL too (same origin), page script calls
// it with fetch() as today's pages call their APIs.
// Usage: node demo.mjs URL USER_DATA_DIR [JSON_URL]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, finish, launch, watchdog } from './browser.mjs';

const [url, userDataDir, jsonUrl] = process.argv.slice(2);

// CRC-32 as zip computes it, to check the demo's; by table, as 64 MiB go
// through it.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
const timer = watchdog(240_000);
const files = mkdtempSync(join(tmpdir(), 'vyx-e2e-'));

const context = await launch(userDataDir);
try {
  const page = context.pages()[0] ?? await context.newPage();
  // Markup that ran would show itself through a dialog.
  page.on('dialog', async (d) => {
    expect(false, `a script ran: ${d.message()}`);
    await d.dismiss();
  });

  await page.goto(url);
  expect(await page.title() === 'vyx demo', 'title of the form page');
  expect((await page.textContent('body')).includes('(none)'),
         'no cookies before the first post');

  const name = '<script>alert("x")</script> & <b>café</b>';
  await page.fill('input[name=name]', name);
  await page.check('input[name=topping][value=cheese]');
  await page.check('input[name=topping][value="salt & pepper"]');
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);

  // Shown as the very text that was typed, so it was escaped on the way.
  const hello = await page.textContent('#hello');
  expect(hello === `Hello, ${name}! Your toppings: cheese, salt & pepper.`,
         `greeting: ${hello}`);
  const sent = await page.$$eval('h2 + ul li', (lis) => lis.map((li) => li.textContent));
  for (const item of [`name = ${name}`, 'topping = cheese',
                      'topping = salt & pepper', 'form = demo']) {
    expect(sent.includes(item), `listed: ${item} (got ${JSON.stringify(sent)})`);
  }
  expect(await page.locator('body script, body b').count() === 0,
         'no markup made it into the page');

  // The cookie arrived with its flags: a day's Max-Age, HttpOnly, Lax.
  const cookie = (await context.cookies()).find((c) => c.name === 'demo_posts');
  const ahead = cookie ? cookie.expires - Date.now() / 1000 : 0;
  expect(cookie && cookie.value === '1' && cookie.path === '/' &&
         ahead > 23 * 3600 && ahead < 25 * 3600,
         `cookie set for a day: ${JSON.stringify(cookie)}`);
  expect(cookie && cookie.httpOnly === true && cookie.sameSite === 'Lax' &&
         cookie.secure === false,
         `cookie flags: ${JSON.stringify(cookie)}`);
  // HttpOnly: page script never sees it.
  const seen = await page.evaluate(() => document.cookie);
  expect(!seen.includes('demo_posts'), `page script read the cookie: ${seen}`);

  // A UTF-8 page: text in any script is shown exactly as typed.
  const mixed = 'Zoé 日本 <b>';
  await page.goto(url);
  await page.fill('input[name=name]', mixed);
  await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
  const shown = await page.textContent('#hello');
  expect(shown === `Hello, ${mixed}! Your toppings: none.`, `UTF-8 greeting: ${shown}`);
  expect(await page.locator('#hello b').count() === 0, 'the <b> stayed text');

  // Come back without posting: the browser sends the cookie (two posts now).
  await page.goto(url);
  const items = await page.$$eval('li', (lis) => lis.map((li) => li.textContent));
  expect(items.includes('demo_posts = 2'), `cookie came back: ${JSON.stringify(items)}`);

  // Upload a binary file through the second form: the page reports its name,
  // type, size and CRC-32, and the note arrives as a field.
  const bytes = Buffer.alloc(200_000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919 + (i >> 8)) & 0xff;
  bytes.write('\r\n--', 1000); // the start of a delimiter, inside the data
  await page.setInputFiles('input[name=upload]', {
    name: 'a <b>.bin', mimeType: 'application/octet-stream', buffer: bytes });
  await page.fill('input[name=note]', 'Zoé & <i>');
  await Promise.all([page.waitForNavigation(),
                     page.click('input[type=submit][value=Upload]')]);
  const report = await page.textContent('#upload');
  const want = `File a <b>.bin, type application/octet-stream, ${bytes.length} bytes, ` +
               `CRC-32 ${crc32(bytes).toString(16).padStart(8, '0')}.`;
  expect(report === want, `upload report: ${report} (want ${want})`);
  const fields = await page.$$eval('h2 + ul li', (lis) => lis.map((li) => li.textContent));
  for (const item of ['note = Zoé & <i>', 'form = upload']) {
    expect(fields.includes(item), `upload field: ${item} (got ${JSON.stringify(fields)})`);
  }

  // 64 MiB through the same form, from a file as a visitor would pick it.
  // The demo spools it to disk as it arrives; the page still reports its
  // size and CRC-32.
  const big = Buffer.alloc(64 << 20);
  for (let i = 0; i < big.length; i += 4) big.writeUInt32LE(Math.imul(i, 2654435761) >>> 0, i);
  for (let at = 1000; at < big.length; at += 7_000_001) big.write('\r\n--', at);
  const bigPath = join(files, 'big.bin');
  writeFileSync(bigPath, big);
  await page.goto(url);
  await page.setInputFiles('input[name=upload]', bigPath);
  await Promise.all([page.waitForNavigation({ timeout: 180_000 }),
                     page.click('input[type=submit][value=Upload]')]);
  const bigReport = await page.textContent('#upload');
  const bigWant = `File big.bin, type application/octet-stream, ${big.length} bytes, ` +
                  `CRC-32 ${crc32(big).toString(16).padStart(8, '0')}.`;
  expect(bigReport === bigWant, `64 MiB upload report: ${bigReport} (want ${bigWant})`);

  if (jsonUrl) {
    // fetch() from the page: JSON with POST and PUT, and a body fetch()
    // types as text/plain by itself, which the endpoint refuses.
    const doc = { name: 'Zoé <b>', n: [1, 2.5, true, null], nested: { a: [] } };
    const calls = await page.evaluate(async ({ api, doc }) => {
      const call = async (method, query, body, type) => {
        const headers = type ? { 'Content-Type': type } : {};
        const r = await fetch(api + query, { method, headers, body });
        return { status: r.status, type: r.headers.get('content-type'),
                 json: await r.json() };
      };
      return [
        await call('POST', '?id=7', JSON.stringify(doc), 'application/json'),
        await call('PUT', '', JSON.stringify([doc]), 'application/json; charset=utf-8'),
        await call('POST', '', JSON.stringify(doc)),
      ];
    }, { api: jsonUrl, doc });
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
    const [post, put, untyped] = calls;
    const sent = JSON.stringify(doc);
    expect(post.status === 200 && post.type === 'application/json' &&
           same(post.json, { method: 'POST', form: { id: '7' },
                             bytes: Buffer.byteLength(sent), json: doc }),
           `fetch POST: ${JSON.stringify(post)}`);
    expect(put.status === 200 && put.json.method === 'PUT' && same(put.json.json, [doc]),
           `fetch PUT: ${JSON.stringify(put)}`);
    expect(untyped.status === 415 && same(untyped.json, { error: 'send application/json' }),
           `fetch without a JSON type: ${JSON.stringify(untyped)}`);
  }
} finally {
  await context.close();
  clearTimeout(timer);
  rmSync(files, { recursive: true, force: true });
}

finish('web_browser');
