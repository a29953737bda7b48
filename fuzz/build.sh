#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (not part of the main build).
#   fuzz/build.sh [out-dir]      then e.g.  out/zip_reader_fuzz -max_total_time=600 corpus/
# One "build" line per target below; every executable it leaves in out-dir is a target, which is
# how fuzz/smoke.sh (run by scripts/test) finds them.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz}
mkdir -p "$out"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/src -I$root/tests"
base="$root/src/base/error.cpp $root/src/archive/formats/io.cpp $root/src/archive/formats/errors.cpp"
libs="-lcrypto -lz"

# Every target compiles in the background; the script waits for all of them and fails when any
# did.
pids=
build() {
  clang++ $flags "$@" &
  pids="$pids $!"
}

build -o "$out/zip_reader_fuzz" "$here/zip_reader_fuzz.cpp" $base \
  "$root/src/archive/formats/zip_reader.cpp" "$root/src/archive/formats/zip_crypto.cpp" $libs
build -o "$out/rar_reader_fuzz" "$here/rar_reader_fuzz.cpp" $base \
  "$root/src/archive/formats/rar_reader.cpp" "$root/src/archive/formats/rar_key.cpp" \
  "$root/src/archive/formats/bytes.cpp" "$root/src/base/time_format.cpp" $libs
build -o "$out/sevenzip_reader_fuzz" "$here/sevenzip_reader_fuzz.cpp" $base \
  "$root/src/archive/formats/sevenzip_reader.cpp" "$root/src/archive/formats/sevenzip_coders.cpp" \
  "$root/src/archive/formats/bcj2.cpp" "$root/src/archive/formats/bytes.cpp" $libs -llzma -lbz2
build -o "$out/path_fuzz" "$here/path_fuzz.cpp" "$root/tests/support/link_farm.cpp" \
  "$root/src/base/error.cpp" "$root/src/base/strings.cpp" "$root/src/http/request.cpp" \
  "$root/src/storage/paths.cpp" "$root/src/storage/containment.cpp" "$root/src/platform/beneath.cpp" \
  "$root/src/platform/path_clean.cpp" "$root/src/platform/tree_walk.cpp"
build -o "$out/multipart_fuzz" "$here/multipart_fuzz.cpp" "$root/src/http/multipart.cpp" \
  "$root/src/http/request.cpp" "$root/src/base/strings.cpp" "$root/src/base/error.cpp"
build -o "$out/http_head_fuzz" "$here/http_head_fuzz.cpp" "$root/src/base/error.cpp" \
  "$root/src/base/strings.cpp" "$root/src/http/request_head.cpp" "$root/src/http/request_parser.cpp" \
  "$root/src/http/request.cpp" "$root/src/http/router.cpp" "$root/src/http/response.cpp" \
  "$root/src/http/mime_sniff.cpp" "$root/src/http/security_headers.cpp"

status=0
for pid in $pids; do
  wait "$pid" || status=1
done
exit $status
