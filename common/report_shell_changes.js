(function () {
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
