// What the browser checks share: Debian's Chromium, never a downloaded one
// (playwright adds --headless), a watchdog so that a hang fails the check
// rather than the whole run, and failures gathered, then reported at once.
import { chromium } from 'playwright-core';

export function launch(userDataDir) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--no-first-run'],
  });
}

export function watchdog(ms) {
  return setTimeout(() => {
    console.error('FAIL: browser test timed out');
    process.exit(1);
  }, ms);
}

export const failures = [];
export const expect = (ok, what) => { if (!ok) failures.push(what); };

// Exits 1 after listing what failed, or prints the line of success.
export function finish(name) {
  if (failures.length) {
    for (const f of failures) console.error(`FAIL: ${f}`);
    process.exit(1);
  }
  console.log(`${name}: all checks passed`);
}
