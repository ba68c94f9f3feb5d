# Fails when a Rust source of the demo holds a tab.
if grep -rn "$(printf '\t')" ../../greeter/src; then
  echo "tabs found" >&2
  exit 1
fi
echo "no tabs"
