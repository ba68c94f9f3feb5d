// Prints a phases page with its short deferred blocks (file listings, runs' lists of files)
// expanded by the page's own script, as the browser does when it brings them in, back into
// plain deferred blocks. Usage: node expand_phases_page.mjs PAGE
import fs from 'node:fs';

const page = fs.readFileSync(process.argv[2], 'utf8');
const from = page.indexOf('<script>\nvar LABELS = ');
if (from < 0) {
  process.stdout.write(page);
  process.exit(0);
}
// The page's expanding functions, which need no document.
(0, eval)(page.slice(from + '<script>\n'.length, page.indexOf('var ROWS = ', from)));
const block =
    /<script type="text\/html" class="deferred"( data-for="[^"]*")?(?: data-stems="([^"]*)")?( data-entries)?>([\s\S]*?)<\/script>/g;
process.stdout.write(page.replace(block, (all, id, stems, entries, text) => {
  // The browser reads every CR of the page as a line feed.
  text = text.replace(/\r\n?/g, '\n');
  const open = `<script type="text/html" class="deferred"${id ?? ''}>`;
  if (stems !== undefined) return open + tolvexExpandListing(text, stems.split(' ')) + '</script>';
  if (entries) return open + tolvexExpandEntries(text) + '</script>';
  return all;
}));
