function tolvexExpandEntries(text) {
  var out = [];
  text.split("\n").forEach(function (line) {
    if (!line) return;
    var part = line.split(" ");
    var rows = part.length < 3 ? "" : ' data-source="src-' + part[0] + '" data-marks="' +
        part[2] + '"' + (part[3] === "!" ? " data-failed" : "");
    out.push("<details" + rows + "><summary>" + LABELS[part[0] - 1] + ": " + part[1] +
             " covered lines</summary></details>");
  });
  return out.join("");
}
