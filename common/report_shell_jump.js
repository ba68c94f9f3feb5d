(function () {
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
