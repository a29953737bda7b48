#!/bin/sh
# Builds the fuzz targets (the archive readers, the request-head parser) with clang and libFuzzer
# (not part of the main build).
#   fuzz/build.sh [out-dir]      then e.g.  out/zip_reader_fuzz -max_total_time=600 corpus/
# One line per target below.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz}
mkdir -p "$out"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/src"
base="$root/src/base/error.cpp $root/src/archive/formats/io.cpp $root/src/archive/formats/errors.cpp"
libs="-lcrypto -lz"

clang++ $flags -o "$out/zip_reader_fuzz" "$here/zip_reader_fuzz.cpp" $base \
  "$root/src/archive/formats/zip_reader.cpp" "$root/src/archive/formats/zip_crypto.cpp" $libs
clang++ $flags -o "$out/rar_reader_fuzz" "$here/rar_reader_fuzz.cpp" $base \
  "$root/src/archive/formats/rar_reader.cpp" $libs
clang++ $flags -o "$out/sevenzip_reader_fuzz" "$here/sevenzip_reader_fuzz.cpp" $base \
  "$root/src/archive/formats/sevenzip_reader.cpp" "$root/src/archive/formats/sevenzip_coders.cpp" \
  "$root/src/archive/formats/bcj2.cpp" $libs -llzma -lbz2
clang++ $flags -o "$out/http_head_fuzz" "$here/http_head_fuzz.cpp" "$root/src/base/error.cpp" \
  "$root/src/base/strings.cpp" "$root/src/http/request_head.cpp" "$root/src/http/request_parser.cpp" \
  "$root/src/http/request.cpp" "$root/src/http/router.cpp" "$root/src/http/response.cpp" \
  "$root/src/http/mime_sniff.cpp" "$root/src/http/security_headers.cpp"
