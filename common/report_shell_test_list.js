(function () {
  // A deferred block of pieces: a JSON array of lists of pieces and, last, the block's texts
  // that recur, which a piece names by number; a piece that is a string stands for itself.
  // Gives the markup of each list.
  window.tolvexExpandPieces = function (text) {
    var block = JSON.parse(text);
    var texts = block.pop();
    return block.map(function (list) {
      var parts = new Array(list.length);
      for (var i = 0; i < list.length; i++) {
        parts[i] = typeof list[i] === "number" ? texts[list[i]] : list[i];
      }
      return parts.join("");
    });
  };
  // Brings in the deferred blocks of each container (its "script.deferred" children) through
  // `bringIn`, one at a time as a marker after what the container shows so far comes near the
  // view, or all at once without an observer. Gives the function that brings in every block
  // left at once.
  window.tolvexBringInNearView = function (containers, bringIn) {
    function nextBlock(container) {
      return container.querySelector(":scope > script.deferred");
    }
    var watcher = null;
    if ("IntersectionObserver" in window) {
      watcher = new IntersectionObserver(function (entries) {
        entries.forEach(function (entry) {
          if (!entry.isIntersecting) return;
          var marker = entry.target;
          var block = nextBlock(marker.parentElement);
          if (block) bringIn(block);
          // Watched afresh, the marker is reported again if the block left it in view.
          watcher.unobserve(marker);
          if (nextBlock(marker.parentElement)) watcher.observe(marker);
          else marker.remove();
        });
      }, { rootMargin: "2000px 0px" });
    }
    containers.forEach(function (container) {
      if (!nextBlock(container)) return;
      if (!watcher) {
        for (var block; (block = nextBlock(container));) bringIn(block);
        return;
      }
      var marker = document.createElement("div");
      marker.className = "block-later";
      container.appendChild(marker);
      watcher.observe(marker);
    });
    return function () {
      containers.forEach(function (container) {
        for (var block; (block = nextBlock(container));) bringIn(block);
        var marker = container.querySelector(":scope > .block-later");
        if (!marker) return;
        watcher.unobserve(marker);
        marker.remove();
      });
    };
  };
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
  // A suite's cases are pieces of markup in deferred blocks, brought in one block at a time
  // as the suite's end comes near the view, and all at once before the cases are filtered,
  // sorted or listed flat.
  var suites = document.querySelectorAll("#test-list-grouped details.test-suite");
  var bringInCases = window.tolvexBringInNearView(suites, function (block) {
    block.insertAdjacentHTML("beforebegin", window.tolvexExpandPieces(block.textContent)[0]);
    block.remove();
  });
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
