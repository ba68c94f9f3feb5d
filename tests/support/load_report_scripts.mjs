// Runs each of the report's scripts, read from its file as the page embeds it, in a context of
// its own with a minimal document: every element it asks for exists and does nothing. A script
// that starts its work on the page passes when it runs to its end without an error and hooks
// at least one event listener; a script after the tests script runs after it, as on the page.
// A script that only defines a function the page calls (those of EXPANDERS) passes when, after
// the statements the page writes before it, its function gives each case's expected output.
// Prints one line per script; exits 1 when one fails.
// Usage: node load_report_scripts.mjs SCRIPT...
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

// The page's own values the expanders read, as the phases page writes them before them.
const LISTING = {
  open: {
    c: '<span class="tok-cmt">', s: '<span class="tok-str">', n: '<span class="tok-num">',
    a: '<span class="tok-attr">', k: '<span class="tok-kw">', m: '<span class="tok-mac">',
    f: '<span class="tok-fnc">', t: '<span class="tok-ty">',
  },
  link: '<a class="sym" href="@T@" title="Command-click to jump to the covered definition">',
  gap: '<span class="gap"><b>…</b></span>\n',
};
const LINK = (target) => LISTING.link.replace('@T@', target);

// Per script, the function it defines, the page's values it reads and cases of a block or
// attribute as the tool writes it with what the page makes of it.
const EXPANDERS = {
  'adapter_view.js': {
    name: 'tolvexExpandEntries',
    globals: { LABELS: ['shop/api/src/lib.rs', 'shop/api/src/ü b.rs'] },
    cases: [{
      // A failed run's file with shown lines, then one without any.
      args: ['1 3/4 1:Chq !\n2 0/2\n'],
      want: '<details data-source="src-1" data-marks="1:Chq" data-failed><summary>' +
          'shop/api/src/lib.rs: 3/4 covered lines</summary></details>' +
          '<details><summary>shop/api/src/ü b.rs: 0/2 covered lines</summary></details>',
    }, {
      args: ['2 1/1 7:P\n'],
      want: '<details data-source="src-2" data-marks="7:P"><summary>' +
          'shop/api/src/ü b.rs: 1/1 covered lines</summary></details>',
    }],
  },
  'line_marks.js': {
    name: 'tolvexMarkWindows',
    globals: {},
    cases: [{
      // Three lines a character: covered, uncovered, not measured.
      args: ['1:Chq'],
      want: [{ first: 1, states: 'cc--cu---' }],
    }, {
      // Two windows; the last character of each pads past the window's end.
      args: ['1:qv;12:AAP'],
      want: [{ first: 1, states: '----' }, { first: 12, states: 'ccccccc' }],
    }],
  },
  'source_listing.js': {
    name: 'tolvexExpandListing',
    globals: { LISTING },
    cases: [{
      // Two windows of a file shown by two phases: the first phase's anchors and a link to
      // one of its lines as numbers, the second's anchors listed, a link into another file,
      // a carriage return inside a line.
      args: ['<details class="source" id="src-1"><summary>a.rs</summary>' +
             '<pre class="diff source"><~1|<*0,1|<kfn> <fmain>() {\n' +
             '  <@7|<fhelper>>();\n' +
             '<~7|<*1|<kfn> <fhelper>() {}&#13;\n' +
             '<@cov-unit-b-rs|x>\n' +
             '</pre></details>', ['cov-unit-a-rs', 'cov-int-a-rs']],
      want: '<details class="source" id="src-1"><summary>a.rs</summary>' +
          '<pre class="diff source">' +
          '<span id="cov-unit-a-rs-L1"><b>1</b><i id="cov-int-a-rs-L1"></i>' +
          '<span class="tok-kw">fn</span> <span class="tok-fnc">main</span>() {</span>\n' +
          `<span><b>2</b>  ${LINK('#cov-unit-a-rs-L7')}<span class="tok-fnc">helper</span></a>();</span>\n` +
          LISTING.gap +
          '<span><b>7</b><i id="cov-int-a-rs-L7"></i>' +
          '<span class="tok-kw">fn</span> <span class="tok-fnc">helper</span>() {}\r</span>\n' +
          `<span><b>8</b>${LINK('#cov-unit-b-rs')}x</a></span>\n` +
          '</pre></details>',
    }],
  },
};

// The cases of `expander` that its function, defined in `context`, does not answer.
function failedCases(expander, context) {
  const defined = context[expander.name];
  if (typeof defined !== 'function') return [`defines no function ${expander.name}`];
  const failed = [];
  for (const { args, want } of expander.cases) {
    const got = JSON.stringify(defined(...args));
    if (got !== JSON.stringify(want)) {
      failed.push(`${expander.name}(${JSON.stringify(args)})\n  gave ${got}\n  want ` +
                  JSON.stringify(want));
    }
  }
  return failed;
}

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
  const expander = EXPANDERS[path.basename(file)];
  const context = vm.createContext({
    document, window, localStorage: window.localStorage, location: window.location,
    history: window.history, requestAnimationFrame: () => 0, setTimeout: () => 0,
    clearTimeout: () => {}, Element: function Element() {}, CSS: { escape: (s) => String(s) },
    ROWS: {}, ...expander?.globals,
  });
  try {
    // The tests script, first on every page, defines the helpers the later scripts use.
    const first = process.argv.slice(2).find((f) => f.endsWith('report_shell_test_list.js'));
    if (first && first !== file) {
      vm.runInContext(fs.readFileSync(first, 'utf8'), context, { filename: first });
      listeners.length = 0;
    }
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
    if (expander) {
      const wrong = failedCases(expander, context);
      if (wrong.length > 0) throw new Error(wrong.join('\n'));
      console.log(`${file}: ran, ${expander.name} answers ${expander.cases.length} cases`);
      continue;
    }
    if (listeners.length === 0) throw new Error('hooked no event listener');
    console.log(`${file}: ran, listens to ${[...new Set(listeners)].sort().join(' ')}`);
  } catch (error) {
    failed = true;
    console.log(`${file}: ${error.stack ?? error}`);
  }
}
process.exit(failed ? 1 : 0);
