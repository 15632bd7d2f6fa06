// The sign-in example in a real browser: a wrong password is refused; the
// right one signs in with a new session id, shows the private page, which a
// reload shows again; sign-out ends it, and the private page is refused. The
// session cookie's flags are read from the browser's own cookie jar, and the
// ids from before sign-in and before sign-out, planted again, open nothing.
// Usage: node signin.mjs URL USER PASSWORD USER_DATA_DIR
import { expect, finish, launch, watchdog } from './browser.mjs';

const [url, user, password, userDataDir] = process.argv.slice(2);
const timer = watchdog(120_000);
const privateUrl = `${url}?page=private`;

const context = await launch(userDataDir);
try {
  const page = context.pages()[0] ?? await context.newPage();
  const sessionCookie = async () =>
    (await context.cookies(url)).find((c) => c.name === 'vyxsid');
  // Navigates by submitting the page's form through its button.
  const submit = async (button) => (await Promise.all([
    page.waitForNavigation(), page.click(button)]))[0];
  // The private page's status with only the given id in the jar.
  const privateWith = async (id) => {
    await context.clearCookies();
    await context.addCookies([{ name: 'vyxsid', value: id, url }]);
    return (await page.goto(privateUrl)).status();
  };

  const form = await page.goto(url);
  expect(form.status() === 200, `the form: status ${form.status()}`);
  const before = await sessionCookie();
  expect(before, 'a session cookie before sign-in');

  await page.fill('input[name=name]', user);
  await page.fill('input[name=password]', `${password}x`);
  const wrong = await submit('input[type=submit]');
  expect(wrong.status() === 403, `a wrong password: status ${wrong.status()}`);
  expect((await page.textContent('#why')) === 'Wrong name or password.',
         'a wrong password is said to be wrong');

  await page.fill('input[name=name]', user);
  await page.fill('input[name=password]', password);
  const signedIn = await submit('input[type=submit]');
  expect(signedIn.status() === 200, `signed in: status ${signedIn.status()}`);
  expect(page.url() === privateUrl, `signed in: at ${page.url()}`);
  expect((await page.textContent('#secret')) === `Only ${user} sees this page.`,
         'signed in: the private page');

  const jar = await sessionCookie();
  expect(jar, 'a session cookie after sign-in');
  if (jar && before) {
    expect(jar.value !== before.value, 'the session id changes at sign-in');
    expect(/^[A-Za-z0-9_-]{43}$/.test(jar.value), `the id's form: ${jar.value}`);
    expect(jar.httpOnly === true, 'the cookie is HttpOnly');
    expect(jar.sameSite === 'Lax', `the cookie is SameSite=${jar.sameSite}`);
    expect(jar.path === '/', `the cookie's path is ${jar.path}`);
    expect(jar.secure === false, 'over plain HTTP the cookie is not Secure');
    expect(jar.expires === -1, `the cookie ends with the browser: ${jar.expires}`);
  }
  expect((await page.evaluate(() => document.cookie)) === '',
         "the page's script cannot read the session cookie");

  const reloaded = await page.reload();
  expect(reloaded.status() === 200, `reloaded: status ${reloaded.status()}`);
  expect((await page.textContent('#secret')) === `Only ${user} sees this page.`,
         'reloaded: the private page still');
  expect((await sessionCookie())?.value === jar?.value,
         'a reload keeps the session id');

  const signedOut = await submit('input[value="Sign out"]');
  expect(signedOut.status() === 200, `signed out: status ${signedOut.status()}`);
  expect(await page.isVisible('input[name=password]'), 'signed out: the form again');
  expect((await sessionCookie())?.value !== jar?.value,
         'the signed-in id is gone from the jar');
  const refused = await page.goto(privateUrl);
  expect(refused.status() === 403, `signed out: the private page is ${refused.status()}`);
  expect(!(await page.textContent('body')).includes('sees this page'),
         'signed out: nothing of the private page');

  // Ids that once were good, planted back: neither opens the page.
  if (before) {
    const s = await privateWith(before.value);
    expect(s === 403, `the id from before sign-in opens the private page: ${s}`);
  }
  if (jar) {
    const s = await privateWith(jar.value);
    expect(s === 403, `the id from before sign-out opens the private page: ${s}`);
  }
} finally {
  await context.close();
  clearTimeout(timer);
}
finish('signin');
