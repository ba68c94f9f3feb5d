function tolvexExpandListing(text, stems) {
  var pre = '<pre class="diff source">';
  var from = text.indexOf(pre) + pre.length;
  var to = text.lastIndexOf("</pre>");
  var out = [text.slice(0, from)];
  var lines = text.slice(from, to).split("\n");
  var n = 0;
  function argument(line, at) {
    var bar = line.indexOf("|", at);
    return [line.slice(at, bar), bar + 1];
  }
  function code(line) {
    var closing = [];
    return line.replace(/<([a-z])|<@([A-Za-z0-9-]*)\||>|&#13;/g, function (all, kind, target) {
      if (all === "&#13;") return "\r";
      if (kind) {
        closing.push("</span>");
        return LISTING.open[kind];
      }
      if (target !== undefined) {
        closing.push("</a>");
        var id = /^[0-9]+$/.test(target) ? stems[0] + "-L" + target : target;
        return LISTING.link.split("@T@").join("#" + id);
      }
      return closing.pop();
    });
  }
  for (var i = 0; i + 1 < lines.length; i++) {
    var line = lines[i];
    var at = 0;
    if (line.startsWith("<~")) {
      var first = argument(line, 2);
      if (i > 0) out.push(LISTING.gap);
      n = parseInt(first[0], 10);
      at = first[1];
    } else {
      n++;
    }
    var anchors = [];
    if (line.startsWith("<*", at)) {
      var list = argument(line, at + 2);
      anchors = list[0].split(",");
      at = list[1];
    }
    var own = anchors.length > 0 && anchors[0] === "0";
    out.push(own ? '<span id="' + stems[0] + "-L" + n + '">' : "<span>", "<b>" + n + "</b>");
    for (var k = own ? 1 : 0; k < anchors.length; k++) {
      out.push('<i id="' + stems[+anchors[k]] + "-L" + n + '"></i>');
    }
    out.push(code(line.slice(at)), "</span>\n");
  }
  out.push(text.slice(to));
  return out.join("");
}
