(function () {
  // A module's changed files stand in deferred blocks of pieces, in pairs of lists: a file's
  // element up to its end, then the rows it shows. A block is brought in as the module's end
  // comes near the view; a file's rows are made when the reader opens it.
  var rows = new WeakMap();
  function bringIn(block) {
    var lists = window.tolvexExpandPieces(block.textContent);
    var files = [];
    for (var i = 0; i < lists.length; i += 2) files.push(lists[i] + "</details>");
    block.insertAdjacentHTML("beforebegin", files.join(""));
    var file = block.previousElementSibling;
    for (var k = lists.length - 1; k > 0 && file; k -= 2, file = file.previousElementSibling) {
      if (lists[k]) rows.set(file, lists[k]);
    }
    block.remove();
  }
  function showRows(file) {
    var markup = rows.get(file);
    if (markup === undefined) return;
    rows.delete(file);
    file.insertAdjacentHTML("beforeend", markup);
  }
  document.addEventListener("toggle", function (ev) {
    var el = ev.target;
    if (el instanceof Element && el.open && el.matches("#changes details.file")) showRows(el);
  }, true);
  window.tolvexBringInNearView(document.querySelectorAll("#changes details.module"), bringIn);
})();
