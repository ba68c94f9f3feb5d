(function () {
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
