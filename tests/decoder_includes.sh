#!/bin/sh
# The decoder's folders include nothing of the encoder, the C API or the
# programs: lumo_decoder is built from them alone.
# Usage: decoder_includes.sh SOURCE_DIR FOLDER...
src=$1
shift
status=0
for dir in "$@"; do
  for f in "$src/src/$dir"/*.h "$src/src/$dir"/*.cpp; do
    [ -e "$f" ] || continue
    if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](encoder|api|lumotopnm|pnmtolumo|programs|lumo)/' "$f"; then
      echo "$f: includes a header outside the decoder (above)"
      status=1
    fi
  done
done
exit $status
