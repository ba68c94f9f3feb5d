// Opens a phases page in headless Chromium from the file system and prints, as JSON, the time
// from navigation to the load event and the time to open the first covered file of the
// first run. Usage: node phases_load.mjs PAGE
import {pathToFileURL} from 'node:url';
import {chromium} from 'playwright-core';

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const page = await browser.newPage();
const errors = [];
page.on('pageerror', (error) => errors.push(error.message));
const start = Date.now();
await page.goto(pathToFileURL(process.argv[2]).href, {waitUntil: 'load', timeout: 600000});
const load = (Date.now() - start) / 1000;
// Open the first run's covered files, then the first of them: its rows are built then.
const opened = async (selector) => page.evaluate(async (selector) => {
  const el = document.querySelector(selector);
  if (!el) return 0;
  const t = performance.now();
  el.open = true;
  await new Promise((done) => el.addEventListener('toggle', () => setTimeout(done), {once: true}));
  return (performance.now() - t) / 1000;
}, selector);
const files = await opened('details.covered-files');
const view = await opened('details[data-marks]');
const rows = await page.evaluate(
    () => document.querySelector('details[data-marks]')?.querySelectorAll('.row').length ?? 0);
const open = {files, view, rows};
await browser.close();
console.log(JSON.stringify({load, ...open, errors}));
