// Opens a report page in headless Chromium from the file system and prints, as JSON, the time
// from navigation to the load event, the page's element count at that point, and the time to
// open what the page builds when it is opened: on the phases page the first run's covered files
// and then the first of them, on the index page the first changed file, once the page has
// brought in the module that holds it: the section is scrolled into view, and the time from
// there to the module's files is "module".
// Usage: node page_load.mjs PAGE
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
const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
const opened = async (selector) => page.evaluate(async (selector) => {
  const el = document.querySelector(selector);
  if (!el) return 0;
  const t = performance.now();
  el.open = true;
  await new Promise((done) => el.addEventListener('toggle', () => setTimeout(done), {once: true}));
  return (performance.now() - t) / 1000;
}, selector);
const rowsOf = (selector) => page.evaluate(
    (selector) => document.querySelector(selector)?.querySelectorAll('.row').length ?? 0, selector);
let open = {};
if (await page.$('#changes')) {
  const since = Date.now();
  await page.evaluate(() => document.getElementById('changes').scrollIntoView());
  await page.waitForSelector('#changes details.file', {state: 'attached', timeout: 60000})
      .catch(() => {});
  const module = (Date.now() - since) / 1000;
  const file = await opened('#changes details.file');
  open = {module, file, rows: await rowsOf('#changes details.file')};
} else {
  const files = await opened('details.covered-files');
  const view = await opened('details[data-marks]');
  open = {files, view, rows: await rowsOf('details[data-marks]')};
}
await browser.close();
console.log(JSON.stringify({load, elements, ...open, errors}));
