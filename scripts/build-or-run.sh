# Sourced by the scripts that build and then run something: an optional first
# argument --build-only (build=1 run=0) or --no-build (build=0 run=1, on the
# last build) is taken off the arguments.
build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --no-build) build=0; shift ;;
esac
