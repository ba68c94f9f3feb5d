function tolvexMarkWindows(value) {
  var states = "cu-", digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return value.split(";").map(function (span) {
    var colon = span.indexOf(":");
    var letters = "";
    for (var at = colon + 1; at < span.length; at++) {
      var digit = digits.indexOf(span.charAt(at));
      for (var shift = 4; shift >= 0; shift -= 2) letters += states.charAt((digit >> shift) & 3);
    }
    return {first: parseInt(span.slice(0, colon), 10), states: letters};
  });
}
