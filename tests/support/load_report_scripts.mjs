// Runs each of the report's scripts, read from its file as the page embeds it, in a context of
// its own with a minimal document: every element it asks for exists and does nothing. A script
// passes when it runs to its end without an error and hooks at least one event listener, the
// way each of them starts its work on the page. Prints one line per script; exits 1 when one
// fails. Usage: node load_report_scripts.mjs SCRIPT...
import fs from 'node:fs';
import vm from 'node:vm';

// A page whose only elements are the root, the body and one for each id asked for (the
// toolbar's buttons and fields): queries by selector find nothing, elements keep their
// attributes, and listeners are only recorded.
function emptyPage(listeners) {
  const element = () => {
    const attributes = new Map();
    return {
      addEventListener: (type) => listeners.push(type),
      getAttribute: (name) => attributes.get(name) ?? null,
      setAttribute: (name, value) => attributes.set(name, String(value)),
      removeAttribute: (name) => attributes.delete(name),
      hasAttribute: (name) => attributes.has(name),
      querySelector: () => null,
      querySelectorAll: () => [],
      classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
      style: {},
      dataset: {},
      value: '',
      textContent: '',
      options: [],
    };
  };
  const byId = new Map();
  const document = {
    ...element(),
    documentElement: element(),
    body: element(),
    readyState: 'complete',
    getElementById: (id) => {
      if (!byId.has(id)) byId.set(id, element());
      return byId.get(id);
    },
    createElement: element,
  };
  const storage = new Map();
  const window = {
    ...element(),
    location: { hash: '', href: 'file:///report/index.html' },
    history: { replaceState() {}, pushState() {} },
    localStorage: {
      getItem: (key) => storage.get(key) ?? null,
      setItem: (key, value) => storage.set(key, String(value)),
    },
    innerWidth: 1440,
    innerHeight: 900,
    scrollY: 0,
  };
  return { document, window };
}

let failed = false;
for (const file of process.argv.slice(2)) {
  const listeners = [];
  const { document, window } = emptyPage(listeners);
  const context = vm.createContext({
    document, window, localStorage: window.localStorage, location: window.location,
    history: window.history, requestAnimationFrame: () => 0, setTimeout: () => 0,
    clearTimeout: () => {}, Element: function Element() {}, CSS: { escape: (s) => String(s) },
    ROWS: {},
  });
  try {
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
    if (listeners.length === 0) throw new Error('hooked no event listener');
    console.log(`${file}: ran, listens to ${[...new Set(listeners)].sort().join(' ')}`);
  } catch (error) {
    failed = true;
    console.log(`${file}: ${error.stack ?? error}`);
  }
}
process.exit(failed ? 1 : 0);
