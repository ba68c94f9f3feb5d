(function () {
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
