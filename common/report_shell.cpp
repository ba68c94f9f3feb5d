#include "common/report_shell.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvex::common {

namespace {

// Palette, frame, tables, trees, source rows, pop-ups, the tests toolbar and the token
// colours. Colours appear only through the custom properties, so the dark theme is the one
// attribute selector that overrides the palette.
constexpr std::string_view STYLESHEET = R"css(:root {
  color-scheme: light;
  --gray-1: #fcfcfd;
  --gray-6: #d2d7df;
  --gray-10: #5f6979;
  --gray-12: #171c24;
  --accent-8: #6987e8;
  --accent-11: #2348c2;
  --pass-11: #157341;
  --fail-9: #d93636;
  --fail-11: #b42323;
  --warn-11: #94600a;
  --covered: #dbeafe;
  --uncovered: #fef9c3;
  --fail-line: #fecaca;
  --diff-bg: #ffffff;
  --diff-add-bg: #e6ffec;
  --diff-add-gutter: #ccffd8;
  --diff-del-bg: #ffebe9;
  --diff-del-gutter: #ffd7d5;
  --diff-sign-add: #1a7f37;
  --diff-sign-del: #cf222e;
  --diff-gutter-fg: #59636e;
  --diff-expander-bg: #eff6ff;
  --diff-expander-fg: #1d4ed8;
  --tok-kw: #cf222e;
  --tok-str: #0a3069;
  --tok-num: #0550ae;
  --tok-cmt: #6e7781;
  --tok-ty: #953800;
  --tok-fnc: #8250df;
  --tok-mac: #116329;
  --tok-attr: #116329;
  --rail-pass: #1a7f37;
  --rail-fail: #cf222e;
  --rail-covered: #0550ae;
  --rail-gap: #e59a1a;
  --font-sans: ui-sans-serif, system-ui, -apple-system, "Segoe UI", sans-serif;
  --font-mono: ui-monospace, "SF Mono", Menlo, Consolas, monospace;
  --text-sm: 0.875rem;
  --radius-2: 6px;
  --radius-3: 10px;
  --bg: var(--gray-1);
  --fg: var(--gray-12);
  --muted: var(--gray-10);
  --border: var(--gray-6);
  --ok: var(--pass-11);
  --skip: var(--warn-11);
  --fail: var(--fail-11);
  --low: var(--warn-11);
}
html[data-theme="dark"] {
  color-scheme: dark;
  --gray-1: #0d1014;
  --gray-6: #2f3741;
  --gray-10: #7d8898;
  --gray-12: #eceff3;
  --accent-8: #3e63c4;
  --accent-11: #9db5ff;
  --pass-11: #7fdca3;
  --fail-9: #f25454;
  --fail-11: #ff9d9d;
  --warn-11: #f5c878;
  --covered: #1e3a5f;
  --uncovered: #422006;
  --fail-line: #7f1d1d;
  --diff-bg: #0d1117;
  --diff-add-bg: rgba(46, 160, 67, 0.15);
  --diff-add-gutter: rgba(63, 185, 80, 0.3);
  --diff-del-bg: rgba(248, 81, 73, 0.12);
  --diff-del-gutter: rgba(248, 81, 73, 0.3);
  --diff-sign-add: #3fb950;
  --diff-sign-del: #f85149;
  --diff-gutter-fg: #8d96a0;
  --diff-expander-bg: #161b22;
  --diff-expander-fg: #58a6ff;
  --tok-kw: #ff7b72;
  --tok-str: #a5d6ff;
  --tok-num: #79c0ff;
  --tok-cmt: #8b949e;
  --tok-ty: #ffa657;
  --tok-fnc: #d2a8ff;
  --tok-mac: #7ee787;
  --tok-attr: #7ee787;
  --rail-pass: #3fb950;
  --rail-fail: #f85149;
  --rail-covered: #79c0ff;
  --rail-gap: #f0a83a;
}
* { box-sizing: border-box; }
html, body { width: 100%; max-width: none; margin: 0; }
body {
  padding: 0;
  font: var(--text-sm)/1.5 var(--font-sans);
  background: var(--bg);
  color: var(--fg);
  -webkit-font-smoothing: antialiased;
  -moz-osx-font-smoothing: grayscale;
}
header { border-bottom: 1px solid var(--border); padding: 12px 0; background: var(--bg); }
.header-bar { display: flex; flex-direction: row; align-items: center; gap: 12px; }
.page { width: 100%; max-width: none; margin: 0; padding: 0 24px; box-sizing: border-box; }
main.page { padding-top: 16px; padding-bottom: 32px; }
.status {
  flex: 1;
  min-width: 0;
  overflow-wrap: anywhere;
  font-variant-numeric: tabular-nums;
}
#theme-toggle { flex-shrink: 0; padding: 2px 8px; font: inherit; line-height: 1.4; }
button {
  background: transparent;
  color: var(--fg);
  border: 1px solid var(--border);
  border-radius: var(--radius-2);
  padding: 4px 8px;
  cursor: pointer;
  font: inherit;
}
section { margin-bottom: 24px; }
h2 { font-size: inherit; margin: 0 0 8px; font-weight: 600; }
.table-wrap { width: 100%; overflow-x: auto; }
.table-scroll { max-width: 100%; }
table { width: 100%; border-collapse: collapse; }
th, td { border-bottom: 1px solid var(--border); padding: 6px 8px; text-align: left; }
th { color: var(--muted); }
.num { text-align: right; }
.cell-detail { white-space: nowrap; font-variant-numeric: tabular-nums; }
.ok { color: var(--ok); }
.skip { color: var(--skip); }
.fail { color: var(--fail); }
.low { color: var(--low); }
.covered { color: var(--accent-11); }
.uncovered { color: var(--skip); }
.neutral { color: var(--fg); }
.muted, .sub { color: var(--muted); }
.fold-summary {
  display: flex;
  flex-direction: row;
  flex-wrap: wrap;
  justify-content: space-between;
  align-items: baseline;
  column-gap: 16px;
  row-gap: 2px;
  width: 100%;
}
.fold-title { flex: 1 1 12rem; min-width: min(12rem, 100%); overflow-wrap: anywhere; }
.fold-stats {
  flex-shrink: 0;
  text-align: right;
  white-space: nowrap;
  font-variant-numeric: tabular-nums;
  min-width: 280px;
}
#tests .fold-stats { min-width: 120px; }
#changes .fold-stats { min-width: 320px; }
@media (max-width: 720px) {
  .page { padding: 0 12px; }
  .fold-stats, #tests .fold-stats, #changes .fold-stats {
    flex-shrink: 1;
    min-width: 0;
    white-space: normal;
    text-align: left;
  }
}
main li, main pre, main h2, main summary { overflow-wrap: anywhere; }
main pre { white-space: pre-wrap; }
details.project, details.test-project {
  border: 1px solid var(--border);
  border-radius: var(--radius-3);
  margin-bottom: 8px;
  overflow: hidden;
}
details.project details.module, details.module details.file,
details.test-project details.test-suite, details.test-suite details.test-case {
  border: none;
  border-top: 1px solid var(--border);
  margin-bottom: 0;
  border-radius: 0;
}
details.project > summary, details.module > summary, details.file > summary,
details.test-project > summary, details.test-suite > summary, details.test-case > summary {
  padding: 8px 10px;
  cursor: pointer;
  list-style: none;
}
details.project > summary::-webkit-details-marker, details.module > summary::-webkit-details-marker,
details.file > summary::-webkit-details-marker, details.test-project > summary::-webkit-details-marker,
details.test-suite > summary::-webkit-details-marker, details.test-case > summary::-webkit-details-marker {
  display: none;
}
details.project > summary::marker, details.module > summary::marker, details.file > summary::marker,
details.test-project > summary::marker, details.test-suite > summary::marker,
details.test-case > summary::marker {
  content: "";
}
details.module > summary, details.test-suite > summary { padding-left: 22px; }
details.file > summary, details.test-case > summary { padding-left: 34px; }
details.project > summary::before, details.module > summary::before, details.file > summary::before,
details.test-project > summary::before, details.test-suite > summary::before,
details.test-case > summary::before {
  content: "\25B8  ";
  color: var(--muted);
}
details.project[open] > summary::before, details.module[open] > summary::before,
details.file[open] > summary::before, details.test-project[open] > summary::before,
details.test-suite[open] > summary::before, details.test-case[open] > summary::before {
  content: "\25BE  ";
}
.diff {
  margin: 0;
  padding: 0;
  overflow-x: auto;
  font: 12px/20px var(--font-mono);
  background: var(--diff-bg);
}
.diff::before {
  content: "run  green passed \B7  red failed !    \B1   ++ added \B7  -- removed    cov  blue covered \B7  amber gap";
  display: block;
  padding: 3px 10px 4px;
  font: 11px/16px var(--font-sans);
  color: var(--muted);
  white-space: normal;
}
.diff .row {
  display: flex;
  flex-direction: row;
  flex-wrap: nowrap;
  white-space: pre;
  align-items: stretch;
  width: 100%;
  min-width: 0;
}
.diff .rail {
  flex: 0 0 14px;
  width: 14px;
  display: flex;
  align-items: center;
  justify-content: center;
  user-select: none;
}
.diff .no {
  width: 52px;
  text-align: right;
  padding: 0 8px;
  color: var(--diff-gutter-fg);
  flex-shrink: 0;
  font-variant-numeric: tabular-nums;
  user-select: none;
}
.diff .mark { width: 28px; flex-shrink: 0; text-align: center; user-select: none; font-weight: 600; }
.diff .code { flex: 1; min-width: 0; padding: 0 10px; color: var(--fg); }
.diff .row.covered:not(.fail-line) .rail.run { background: var(--rail-pass); }
.diff .row.fail-line .rail.run { background: var(--rail-fail); }
.diff .row.covered .rail.cov { background: var(--rail-covered); }
.diff .row.uncovered .rail.cov { background: var(--rail-gap); }
.diff .row.ctx { background: var(--diff-bg); }
.diff .row.add { background: var(--diff-add-bg); }
.diff .row.add .no { background: var(--diff-add-gutter); }
.diff .row.add .mark { color: var(--diff-sign-add); }
.diff .row.del { background: var(--diff-del-bg); }
.diff .row.del .no { background: var(--diff-del-gutter); }
.diff .row.del .mark { color: var(--diff-sign-del); }
.diff .row.covered .code { background: var(--covered); }
.diff .row.uncovered .code { background: var(--uncovered); }
.diff .row.fail-line .code { background: var(--fail-line); }
.diff .row.ellipsis { background: var(--diff-expander-bg); }
.diff .row.ellipsis .code { color: var(--diff-expander-fg); }
.diff .row.column-labels {
  background: var(--diff-bg);
  font: 11px/20px var(--font-sans);
  border-bottom: 1px solid var(--border);
}
.diff .row.column-labels > span {
  background: transparent;
  color: var(--diff-gutter-fg);
  font-weight: 600;
}
.diff .row.column-labels > .rail { overflow: hidden; font-size: 0; line-height: 0; }
.diff .row.column-labels > .rail.run {
  background: linear-gradient(to right, var(--rail-pass) 50%, var(--rail-fail) 50%);
}
.diff .row.column-labels > .rail.cov {
  background: linear-gradient(to right, var(--rail-covered) 50%, var(--rail-gap) 50%);
}
.diff .row.jump-target .code { outline: 2px solid var(--accent-8); outline-offset: -2px; }
details.source > summary { padding: 4px 0; cursor: pointer; }
pre.diff.source { padding: 4px 0; }
pre.diff.source::before { content: none; }
pre.diff.source > span { display: block; padding-right: 10px; color: var(--fg); }
pre.diff.source b {
  display: inline-block;
  width: 52px;
  margin-right: 10px;
  padding: 0 8px;
  text-align: right;
  font-weight: normal;
  color: var(--diff-gutter-fg);
  font-variant-numeric: tabular-nums;
  user-select: none;
}
pre.diff.source > span.gap { background: var(--diff-expander-bg); color: var(--diff-expander-fg); }
pre.diff.source > .jump-target { outline: 2px solid var(--accent-8); outline-offset: -2px; }
.diff .rail .flag, .why .flag {
  border: none;
  background: transparent;
  padding: 0;
  line-height: 20px;
  font-weight: 700;
  cursor: pointer;
}
.diff .rail .flag { color: #fff; min-width: 14px; }
.why {
  position: relative;
  display: inline-flex;
  align-items: center;
  gap: 2px;
  margin-right: 6px;
}
.why .flag { color: var(--fail); font: inherit; }
.why-pop {
  display: none;
  position: absolute;
  z-index: 20;
  right: 0;
  top: calc(100% + 4px);
  width: max-content;
  max-width: 360px;
  padding: 8px 10px;
  background: var(--bg);
  color: var(--fg);
  border: 1px solid var(--fail-9);
  border-radius: var(--radius-2);
  box-shadow: 0 8px 24px rgba(0, 0, 0, 0.12);
  white-space: pre-wrap;
  text-align: left;
  font-weight: 400;
}
.why.open .why-pop, .why:hover .why-pop, .why:focus-within .why-pop { display: block; }
.test-toolbar {
  display: flex;
  flex-wrap: wrap;
  gap: 8px;
  margin-bottom: 12px;
  align-items: center;
  max-width: 100%;
}
.test-toolbar input, .test-toolbar select, #test-view-toggle {
  font: inherit;
  padding: 4px 8px;
  border: 1px solid var(--border);
  border-radius: var(--radius-2);
  background: var(--bg);
  color: var(--fg);
  max-width: 100%;
  min-width: 0;
}
#tests[data-view="flat"] #test-list-grouped { display: none; }
#tests[data-view="grouped"] #test-list-flat { display: none; }
#test-list-flat details.test-case > summary { padding-left: 10px; }
#test-list-flat .test-path { color: var(--muted); }
.test-detail { padding: 0 10px 10px 34px; }
#test-list-flat .test-detail { padding-left: 10px; }
.test-reason { margin: 6px 0; white-space: pre-wrap; overflow-wrap: anywhere; word-break: break-word; }
.test-meta { color: var(--muted); margin: 4px 0; }
.test-snippet { margin-top: 8px; }
.test-snippet .row.highlight .code { background: var(--covered); }
.test-snippet.fail .row.highlight .code { background: var(--fail-line); }
.test-hidden { display: none !important; }
/* A suite out of view is not laid out: a run of many thousand tests lists them all. One whose
   failure pop-up shows is, since the pop-up is placed against the window. */
#test-list-grouped details.test-suite {
  content-visibility: auto;
  contain-intrinsic-size: auto 480px;
}
#test-list-grouped details.test-suite:has(.why.open, .why:hover, .why:focus-within) {
  content-visibility: visible;
}
#test-list-grouped .test-later { height: 1px; }
/* A module of changed files out of view is not laid out either. */
#changes details.module {
  content-visibility: auto;
  contain-intrinsic-size: auto 480px;
}
.diff .tok-kw { color: var(--tok-kw); }
.diff .tok-str { color: var(--tok-str); }
.diff .tok-num { color: var(--tok-num); }
.diff .tok-ty { color: var(--tok-ty); }
.diff .tok-fnc { color: var(--tok-fnc); }
.diff .tok-mac { color: var(--tok-mac); }
.diff .tok-attr { color: var(--tok-attr); }
.diff .tok-cmt { color: var(--tok-cmt); font-style: italic; }
.diff a.sym {
  color: inherit;
  text-decoration: underline dotted;
  text-underline-offset: 2px;
}
.diff a.sym:hover { text-decoration-thickness: 2px; }
)css";

constexpr std::string_view THEME_SCRIPT = R"js((function () {
  var key = "tolvex-test-theme";
  var root = document.documentElement;
  var stored = null;
  try { stored = window.localStorage.getItem(key); } catch (e) { stored = null; }
  if (stored) root.setAttribute("data-theme", stored);
  var toggle = document.getElementById("theme-toggle");
  function syncThemeIcon() {
    if (!toggle) return;
    toggle.textContent = root.getAttribute("data-theme") === "dark" ? "\uD83C\uDF19" : "\u2600";
  }
  syncThemeIcon();
  if (toggle) {
    toggle.addEventListener("click", function () {
      var next = root.getAttribute("data-theme") === "dark" ? "light" : "dark";
      root.setAttribute("data-theme", next);
      try { window.localStorage.setItem(key, next); } catch (e) {}
      syncThemeIcon();
    });
  }
})();
)js";

constexpr std::string_view TESTS_SCRIPT = R"js((function () {
  var filter = document.getElementById("test-filter");
  var tagSelect = document.getElementById("test-tag");
  var statusSelect = document.getElementById("test-status");
  var sortSelect = document.getElementById("test-sort");
  var toggle = document.getElementById("test-view-toggle");
  var section = document.getElementById("tests");
  if (!filter) return;
  var MARGIN = 8;
  function testViewMode() {
    return section && section.getAttribute("data-view") === "flat" ? "flat" : "grouped";
  }
  function syncViewToggle() {
    if (!toggle) return;
    var mode = testViewMode();
    toggle.textContent = mode;
    toggle.setAttribute("aria-label", mode + " view");
  }
  function directCases(parent) {
    return Array.prototype.filter.call(parent.children, function (el) {
      return el.matches("details.test-case");
    });
  }
  function tagsOf(el) {
    var list = [];
    try { list = JSON.parse(el.getAttribute("data-tags") || "[]"); } catch (e) { list = []; }
    if (!Array.isArray(list)) return [];
    return list.filter(function (t) { return typeof t === "string"; });
  }
  function isVisible(el, text, tag, status) {
    var tags = tagsOf(el);
    var lowered = tags.join("\n").toLowerCase();
    var label = (el.getAttribute("data-label") || "").toLowerCase();
    if (text && lowered.indexOf(text) < 0 && label.indexOf(text) < 0) return false;
    if (tag && tags.indexOf(tag) < 0) return false;
    var outcome = el.getAttribute("data-outcome");
    if (status === "fail" && outcome !== "fail") return false;
    if (status === "skip" && outcome !== "skip") return false;
    return true;
  }
  function sortCases(cases, sort) {
    function num(el, name) {
      var v = parseFloat(el.getAttribute(name) || "");
      return isNaN(v) ? 0 : v;
    }
    var keyed = cases.map(function (el, i) {
      var k;
      if (sort === "fast") k = num(el, "data-ms");
      else if (sort === "slow") k = -num(el, "data-ms");
      else k = num(el, "data-order");
      return { el: el, k: k, i: i };
    });
    keyed.sort(function (a, b) { return a.k - b.k || a.i - b.i; });
    return keyed.map(function (x) { return x.el; });
  }
  // A suite's cases are markup in deferred blocks, brought in one block at a time when a
  // marker after the cases shown so far comes near the view, and all at once before the
  // cases are filtered, sorted or listed flat.
  function nextBlock(suite) {
    return suite.querySelector(":scope > script.deferred");
  }
  function bringInBlock(block) {
    block.insertAdjacentHTML("beforebegin", block.textContent);
    block.remove();
  }
  var suites = document.querySelectorAll("#test-list-grouped details.test-suite");
  var watcher = null;
  if ("IntersectionObserver" in window) {
    watcher = new IntersectionObserver(function (entries) {
      entries.forEach(function (entry) {
        if (!entry.isIntersecting) return;
        var marker = entry.target;
        var block = nextBlock(marker.parentElement);
        if (block) bringInBlock(block);
        // Watched afresh, the marker is reported again if the block left it in view.
        watcher.unobserve(marker);
        if (nextBlock(marker.parentElement)) watcher.observe(marker);
        else marker.remove();
      });
    }, { rootMargin: "2000px 0px" });
  }
  suites.forEach(function (suite) {
    if (!nextBlock(suite)) return;
    if (!watcher) {
      for (var block; (block = nextBlock(suite));) bringInBlock(block);
      return;
    }
    var marker = document.createElement("div");
    marker.className = "test-later";
    suite.appendChild(marker);
    watcher.observe(marker);
  });
  function bringInCases() {
    suites.forEach(function (suite) {
      for (var block; (block = nextBlock(suite));) bringInBlock(block);
      var marker = suite.querySelector(":scope > .test-later");
      if (!marker) return;
      watcher.unobserve(marker);
      marker.remove();
    });
  }
  // The flat list is made the first time the reader switches to it, from the grouped cases: a
  // copy of each in its suite's order, with its project and suite before its name.
  var flatMade = false;
  function bringInFlat() {
    var flat = document.getElementById("test-list-flat");
    if (!flat || flatMade) return;
    flatMade = true;
    var order = 0;
    suites.forEach(function (suite) {
      var project = suite.closest("details.test-project");
      var path = (project ? project.getAttribute("data-project") : "") + " > " +
          suite.getAttribute("data-suite") + " >";
      sortCases(directCases(suite), "default").forEach(function (el) {
        var copy = el.cloneNode(true);
        copy.className = "test-case test-case-flat";
        copy.removeAttribute("open");
        copy.setAttribute("data-order", String(order++));
        var title = copy.querySelector(":scope > summary > .fold-title");
        if (title) {
          var span = document.createElement("span");
          span.className = "test-path";
          span.textContent = path;
          title.insertBefore(document.createTextNode(" "), title.firstChild);
          title.insertBefore(span, title.firstChild);
        }
        flat.appendChild(copy);
      });
    });
  }
  function applyTestFilters() {
    var text = filter.value.trim().toLowerCase();
    var tag = tagSelect ? tagSelect.value : "";
    var status = statusSelect ? statusSelect.value : "all";
    var sort = sortSelect ? sortSelect.value : "default";
    var flat = document.getElementById("test-list-flat");
    var grouped = document.getElementById("test-list-grouped");
    var mode = testViewMode();
    bringInCases();
    if (mode === "flat") bringInFlat();
    var cases = [];
    if (mode === "flat") {
      if (flat) cases = directCases(flat);
    } else if (grouped) {
      cases = Array.prototype.slice.call(grouped.querySelectorAll("details.test-case"));
    }
    cases.forEach(function (el) {
      el.classList.toggle("test-hidden", !isVisible(el, text, tag, status));
    });
    function visibleOf(list) {
      return list.filter(function (el) { return !el.classList.contains("test-hidden"); });
    }
    if (mode === "flat") {
      if (!flat) return;
      sortCases(visibleOf(cases), sort).forEach(function (el) { flat.appendChild(el); });
      return;
    }
    if (!grouped) return;
    grouped.querySelectorAll("details.test-suite").forEach(function (suite) {
      var shown = visibleOf(directCases(suite));
      sortCases(shown, sort).forEach(function (el) { suite.appendChild(el); });
      suite.classList.toggle("test-hidden", shown.length === 0);
    });
    grouped.querySelectorAll("details.test-project").forEach(function (project) {
      var suites = Array.prototype.slice.call(project.querySelectorAll("details.test-suite"));
      var any = suites.some(function (s) { return !s.classList.contains("test-hidden"); });
      project.classList.toggle("test-hidden", !any);
    });
  }
  if (toggle && section) {
    syncViewToggle();
    toggle.addEventListener("click", function () {
      section.setAttribute("data-view", testViewMode() === "flat" ? "grouped" : "flat");
      syncViewToggle();
      applyTestFilters();
    });
  }
  filter.addEventListener("input", applyTestFilters);
  [tagSelect, statusSelect, sortSelect].forEach(function (select) {
    if (!select) return;
    select.addEventListener("input", applyTestFilters);
    select.addEventListener("change", applyTestFilters);
  });
  function placeWhy(why) {
    var pop = why.querySelector(".why-pop");
    if (!pop) return;
    var anchor = why.querySelector(".flag.ask") || why;
    pop.style.position = "fixed";
    pop.style.right = "auto";
    pop.style.width = "max-content";
    pop.style.maxWidth = Math.min(360, window.innerWidth - 2 * MARGIN) + "px";
    var previous = pop.style.display;
    pop.style.display = "block";
    var box = pop.getBoundingClientRect();
    var rect = anchor.getBoundingClientRect();
    pop.style.display = previous;
    var left = Math.max(MARGIN, rect.right - box.width);
    if (left + box.width > window.innerWidth - MARGIN) {
      left = Math.max(MARGIN, window.innerWidth - MARGIN - box.width);
    }
    var top = rect.bottom + 4;
    if (top + box.height > window.innerHeight - MARGIN) {
      top = Math.max(MARGIN, rect.top - box.height - 4);
    }
    pop.style.left = left + "px";
    pop.style.top = top + "px";
  }
  function whyOf(target) {
    return target instanceof Element ? target.closest(".why") : null;
  }
  document.addEventListener("pointerover", function (ev) {
    var why = whyOf(ev.target);
    if (why) placeWhy(why);
  }, true);
  document.addEventListener("click", function (ev) {
    if (!(ev.target instanceof Element)) return;
    var flag = ev.target.closest(".flag");
    if (!flag) return;
    var why = flag.closest(".why");
    if (!why) return;
    ev.preventDefault();
    ev.stopPropagation();
    var opening = !why.classList.contains("open");
    document.querySelectorAll(".why.open").forEach(function (other) {
      other.classList.remove("open");
      var ask = other.querySelector(".flag.ask");
      if (ask) ask.setAttribute("aria-expanded", "false");
    });
    if (opening) {
      why.classList.add("open");
      var ask = why.querySelector(".flag.ask");
      if (ask) ask.setAttribute("aria-expanded", "true");
      placeWhy(why);
    }
  }, true);
  window.addEventListener("scroll", function () {
    document.querySelectorAll(".why.open").forEach(placeWhy);
  }, true);
})();
)js";

constexpr std::string_view JUMP_SCRIPT = R"js((function () {
  function reveal(id) {
    var el = document.getElementById(id);
    if (!el && window.tolvexBringIn) el = window.tolvexBringIn(id);
    if (!el) return false;
    for (var p = el.parentElement; p; p = p.parentElement) {
      if (p.tagName === "DETAILS") p.open = true;
    }
    el.scrollIntoView({ block: "center" });
    document.querySelectorAll(".jump-target").forEach(function (t) {
      t.classList.remove("jump-target");
    });
    el.classList.add("jump-target");
    return true;
  }
  document.addEventListener("click", function (ev) {
    if (!(ev.target instanceof Element)) return;
    var link = ev.target.closest("a.sym");
    if (!link) return;
    ev.preventDefault();
    if (!ev.metaKey && !ev.ctrlKey) return;
    var href = link.getAttribute("href") || "";
    var hash = href.indexOf("#");
    var fragment = hash < 0 ? "" : href.slice(hash + 1);
    if (href.charAt(0) === "#") {
      if (reveal(fragment)) history.pushState(null, "", "#" + fragment);
    } else {
      window.location.href = href;
    }
  });
  window.addEventListener("hashchange", function () {
    var fragment = window.location.hash.slice(1);
    if (fragment) reveal(fragment);
  });
  var initial = window.location.hash.slice(1);
  if (initial) reveal(initial);
})();
)js";

// A changed file on the index page holds its rows as markup in a deferred block (a
// `script type="text/html"`, whose text the browser keeps as text), parsed into the page when
// the file is opened.
constexpr std::string_view CHANGES_SCRIPT = R"js((function () {
  function bringIn(file) {
    var block = file.querySelector(":scope > script.deferred");
    if (!block) return;
    block.insertAdjacentHTML("afterend", block.textContent);
    block.remove();
  }
  document.addEventListener("toggle", function (ev) {
    var el = ev.target;
    if (el instanceof Element && el.open && el.matches("#changes details.file")) bringIn(el);
  }, true);
  document.querySelectorAll("#changes details.file[open]").forEach(bringIn);
})();
)js";

// The phases page's deferred markup and coverage views. A deferred block is a
// `script type="text/html"` whose text is markup the page parses only when it is needed: a
// run's list of covered files when the reader opens it, a file's shared listing when a view
// needs its lines or a jump goes to an anchor in it. A listing (with "data-stems") and a run's
// list of files (with "data-entries") are held in a short form that the page's
// `tolvexExpandListing` and `tolvexExpandEntries` expand. A covered file's view in one run is built
// when the reader opens it: the marks of its "data-marks" (windows of lines with their states,
// read by the page's `tolvexMarkWindows`) applied to the lines of the listing named by
// "data-source".
constexpr std::string_view COVERAGE_VIEWS_SCRIPT = R"js((function () {
  function bringIn(block) {
    var stems = block.getAttribute("data-stems");
    var markup = stems !== null ? tolvexExpandListing(block.textContent, stems.split(" "))
               : block.hasAttribute("data-entries") ? tolvexExpandEntries(block.textContent)
               : block.textContent;
    block.insertAdjacentHTML("afterend", markup);
    block.remove();
  }
  function listing(id) {
    var block = document.querySelector('script.deferred[data-for="' + id + '"]');
    if (block) bringIn(block);
    return document.getElementById(id);
  }
  // For the jump script: the element with this id, once the block holding it is parsed.
  // Only listings hold ids: their own ("data-for") and their lines', "{stem}-L{line}" on
  // their phases' stems.
  window.tolvexBringIn = function (id) {
    var cut = id.lastIndexOf("-L");
    var stem = cut > 0 ? " " + id.slice(0, cut) + " " : null;
    var blocks = document.querySelectorAll("script.deferred[data-stems]");
    for (var i = 0; i < blocks.length; i++) {
      var stems = " " + blocks[i].getAttribute("data-stems") + " ";
      var holds = blocks[i].getAttribute("data-for") === id ||
                  (stem !== null && stems.indexOf(stem) >= 0);
      if (!holds) continue;
      bringIn(blocks[i]);
      var el = document.getElementById(id);
      if (el) return el;
    }
    return null;
  };
  var listings = {};
  function linesOf(id) {
    if (listings[id]) return listings[id];
    var lines = (listings[id] = {});
    var source = listing(id);
    if (!source) return lines;
    source.querySelectorAll("pre.source > span").forEach(function (line) {
      var no = line.firstElementChild;
      if (no && no.tagName === "B") lines[no.textContent] = line;
    });
    return lines;
  }
  function codeOf(line) {
    if (!line) return "";
    return line.innerHTML.replace(/^<b>[^<]*<\/b>(?:<i id="[^"]*"><\/i>)*/, "");
  }
  function fill(view) {
    if (view.querySelector(".diff")) return;
    var lines = linesOf(view.getAttribute("data-source"));
    var failed = view.hasAttribute("data-failed");
    var html = [ROWS.labels];
    tolvexMarkWindows(view.getAttribute("data-marks")).forEach(function (span, w) {
      if (w > 0) html.push(ROWS.gap);
      var n = span.first;
      var states = span.states;
      for (var k = 0; k < states.length; k++, n++) {
        var state = states.charAt(k);
        if (state === "u" && failed) state = "f";
        var code = codeOf(lines[n]);
        html.push(ROWS[state].split("@N@").join(String(n)).replace("@C@", function () {
          return code;
        }));
      }
    });
    var diff = document.createElement("div");
    diff.className = "diff";
    diff.innerHTML = html.join("");
    view.appendChild(diff);
  }
  document.addEventListener("toggle", function (ev) {
    var el = ev.target;
    if (!(el instanceof Element) || !el.open) return;
    if (el.matches("details[data-marks]")) fill(el);
    if (el.matches("details.covered-files")) {
      var block = el.querySelector(":scope > script.deferred");
      if (block) bringIn(block);
    }
  }, true);
})();
)js";

bool is_white_space_at(std::string_view text, size_t at, size_t& next) {
  int32_t offset = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
  next = static_cast<size_t>(offset);
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

void append_html_entities(std::string& out, std::string_view text, bool double_quote,
                          bool single_quote) {
  auto special = [&](char c) {
    return c == '&' || c == '<' || c == '>' || (double_quote && c == '"') ||
           (single_quote && c == '\'');
  };
  // One pass, copying the runs between special characters whole: no entity holds a character
  // that another one replaces.
  size_t run = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (!special(c)) continue;
    out.append(text.data() + run, at - run);
    run = at + 1;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += "&#39;";
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string html_entities(std::string_view text, bool double_quote, bool single_quote) {
  std::string out;
  out.reserve(text.size());
  append_html_entities(out, text, double_quote, single_quote);
  return out;
}

void append_html_escape(std::string& out, std::string_view text) {
  append_html_entities(out, text, true, false);
}

std::string html_escape(std::string_view text) { return html_entities(text, true, false); }

bool class_has(std::string_view classes, std::string_view name) {
  size_t at = 0;
  size_t word_start = std::string_view::npos;
  while (at < classes.size()) {
    size_t next = at;
    bool space = is_white_space_at(classes, at, next);
    if (space) {
      if (word_start != std::string_view::npos &&
          classes.substr(word_start, at - word_start) == name) {
        return true;
      }
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at = next;
  }
  return word_start != std::string_view::npos && classes.substr(word_start) == name;
}

std::string diff_row_with_id(std::string_view id, std::string_view classes, std::string_view old_no,
                             std::string_view new_no, std::string_view mark,
                             std::string_view code) {
  std::string class_attr = classes.empty() ? std::string("row") : fmt::format("row {}", classes);
  std::string id_attr = id.empty() ? std::string() : fmt::format(" id=\"{}\"", id);
  bool labels = class_has(classes, "column-labels");
  std::string_view run_rail;
  if (labels) {
    run_rail = "run";
  } else if (class_has(classes, "fail-line")) {
    run_rail = R"(<button type="button" class="flag bang" aria-label="failed line">!</button>)";
  }
  std::string_view cov_rail = labels ? "cov" : "";
  return fmt::format(
      R"(<div class="{}"{}><span class="rail run">{}</span><span class="no old">{}</span>)"
      R"(<span class="no new">{}</span><span class="mark">{}</span><span class="code">{}</span>)"
      R"(<span class="rail cov">{}</span></div>)",
      class_attr, id_attr, run_rail, old_no, new_no, mark, code, cov_rail);
}

std::string diff_row_html(std::string_view classes, std::string_view old_no,
                          std::string_view new_no, std::string_view mark, std::string_view code) {
  return diff_row_with_id("", classes, old_no, new_no, mark, code);
}

DocumentFrame report_document_frame(std::string_view title, std::string_view status,
                                    std::string_view page_script) {
  DocumentFrame frame;
  std::string& page = frame.head;
  page.reserve(STYLESHEET.size() + status.size() + 1024);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>";
  page += html_escape(title);
  page += "</title>\n<style>\n";
  page += STYLESHEET;
  page += "\n</style>\n</head>\n<body>\n<header>\n";
  page += "<div class=\"page header-bar\"><div class=\"status\">";
  page += status;
  page +=
      "</div><button type=\"button\" id=\"theme-toggle\" aria-label=\"theme\">\u2600</button>"
      "</div></header>\n";
  page += "<main class=\"page\">\n";
  std::string& tail = frame.tail;
  tail.reserve(THEME_SCRIPT.size() + TESTS_SCRIPT.size() + JUMP_SCRIPT.size() + page_script.size() +
               256);
  tail += "\n</main>\n<script>\n";
  tail += THEME_SCRIPT;
  tail += "\n";
  tail += TESTS_SCRIPT;
  tail += "\n";
  tail += JUMP_SCRIPT;
  if (!page_script.empty()) {
    tail += "\n";
    tail += page_script;
  }
  tail += "\n</script>\n</body>\n</html>\n";
  return frame;
}

std::string render_combined_report_document(std::string_view title, std::string_view status,
                                            std::string_view body) {
  DocumentFrame frame = report_document_frame(title, status);
  std::string page;
  page.reserve(frame.head.size() + body.size() + frame.tail.size());
  page += frame.head;
  page += body;
  page += frame.tail;
  return page;
}

std::string_view report_stylesheet() { return STYLESHEET; }
std::string_view theme_script() { return THEME_SCRIPT; }
std::string_view tests_script() { return TESTS_SCRIPT; }
std::string_view jump_script() { return JUMP_SCRIPT; }
std::string_view changes_script() { return CHANGES_SCRIPT; }

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (text.substr(at, 3) == "\u2028" || text.substr(at, 3) == "\u2029") {
      // Line ends to older script engines.
      out += text.substr(at, 3) == "\u2028" ? "\\u2028" : "\\u2029";
      at += 2;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string coverage_views_script() {
  // The row markup comes from the one row builder; the script fills in "@N@" and "@C@".
  auto row = [](std::string_view classes) {
    return js_string(diff_row_html(classes, "@N@", "@N@", "", "@C@"));
  };
  return fmt::format("var ROWS = {{labels: {}, gap: {}, c: {}, u: {}, f: {}, \"-\": {}}};\n{}",
                     js_string(diff_row_html("column-labels", "old", "new", "\u00b1", "code")),
                     js_string(diff_row_html("ellipsis", "", "", "", "\u2026")), row("ctx covered"),
                     row("ctx uncovered"), row("ctx uncovered fail-line"), row("ctx"),
                     COVERAGE_VIEWS_SCRIPT);
}

}  // namespace tolvex::common
