# Builds zandel_embedded: the files the server carries inside its executable.
#
# What goes in, under the path it is looked up by:
#   web/templates/<rel>          as templates/<rel>
#   web/static/<rel>             as static/<rel>
#   browser libraries from npm   as static/js/... and static/lib/... (list below)
#   gzip form of text files      as gzip/static/<rel> (served with Content-Encoding: gzip)
# Names starting with a dot (editor leftovers, .gitkeep) are left out.
#
# The libraries are staged from node_modules at build time by scripts/build-web-libs.mjs, which
# minifies what the packages ship unminified. A build step then hashes every file and writes an
# assembler file that pulls the contents in with .incbin (assembling that takes no time, unlike
# compiling byte arrays) and a C++ table of paths, sizes and ETags. Nothing is downloaded here:
# without node_modules the build stops and says to run scripts/install-deps.
#
# Works both from the top-level CMakeLists.txt and from a scratch project that includes this file,
# because the repository root is found from this file's own place.
include_guard(GLOBAL)

enable_language(ASM)

get_filename_component(ZANDEL_EMBED_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(ZANDEL_NODE_MODULES "${ZANDEL_EMBED_ROOT}/node_modules"
    CACHE PATH "node_modules holding the browser libraries (filled by npm ci)")
find_program(ZANDEL_NODE NAMES node nodejs DOC "Node.js, runs scripts/build-web-libs.mjs")

set(_embed_dir "${CMAKE_CURRENT_BINARY_DIR}/zandel_embedded")
set(_embed_stage "${_embed_dir}/stage/static")

# ACTION:SOURCE:TARGET, SOURCE relative to node_modules, TARGET relative to static/.
# ACTION: copy (already minified), js (terser), css (comments and layout whitespace removed).
set(_embed_web_libs
  copy:jszip/dist/jszip.min.js:js/jszip.min.js
  copy:pdfjs-dist/build/pdf.min.js:lib/pdfjs/pdf.min.js
  copy:pdfjs-dist/build/pdf.worker.min.js:lib/pdfjs/pdf.worker.min.js
  js:codemirror/lib/codemirror.js:lib/codemirror/codemirror.min.js
  css:codemirror/lib/codemirror.css:lib/codemirror/codemirror.min.css
  js:codemirror/addon/edit/matchbrackets.js:lib/codemirror/addon/edit/matchbrackets.js
  js:codemirror/addon/edit/matchtags.js:lib/codemirror/addon/edit/matchtags.js
  js:codemirror/addon/mode/multiplex.js:lib/codemirror/addon/mode/multiplex.js
  # matchtags finds the partner tag through the XML folding helpers.
  js:codemirror/addon/fold/xml-fold.js:lib/codemirror/addon/fold/xml-fold.js
)
foreach(_mode IN ITEMS clike css go htmlmixed javascript markdown php python shell sql xml)
  list(APPEND _embed_web_libs
    js:codemirror/mode/${_mode}/${_mode}.js:lib/codemirror/mode/${_mode}/${_mode}.js)
endforeach()

# The sanitizer of note HTML, loaded by the notes panel when it first opens.
list(APPEND _embed_web_libs copy:dompurify/dist/purify.min.js:lib/dompurify/purify.min.js)

# --- Stage the browser libraries -------------------------------------------------------------

set(_embed_lib_outputs "")
set(_embed_lib_paths "")
foreach(_job IN LISTS _embed_web_libs)
  string(REGEX REPLACE "^[^:]+:[^:]+:" "" _target "${_job}")
  list(APPEND _embed_lib_outputs "${_embed_stage}/${_target}")
  list(APPEND _embed_lib_paths "static/${_target}")
endforeach()

set(_embed_lib_stamp "${_embed_dir}/web-libs.stamp")
if(ZANDEL_NODE)
  add_custom_command(
    OUTPUT "${_embed_lib_stamp}" ${_embed_lib_outputs}
    COMMAND "${ZANDEL_NODE}" "${ZANDEL_EMBED_ROOT}/scripts/build-web-libs.mjs"
            --root "${ZANDEL_EMBED_ROOT}"
            --node-modules "${ZANDEL_NODE_MODULES}"
            --out "${_embed_stage}"
            --stamp "${_embed_lib_stamp}"
            --depfile "${_embed_dir}/web-libs.d"
            ${_embed_web_libs}
    DEPENDS "${ZANDEL_EMBED_ROOT}/scripts/build-web-libs.mjs"
            "${ZANDEL_EMBED_ROOT}/package.json"
            "${ZANDEL_EMBED_ROOT}/package-lock.json"
    DEPFILE "${_embed_dir}/web-libs.d"
    COMMENT "Staging browser libraries from node_modules"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT "${_embed_lib_stamp}" ${_embed_lib_outputs}
    COMMAND "${CMAKE_COMMAND}" -E echo
            "Node.js was not found; it stages the browser libraries. Run scripts/install-deps, then configure again."
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
endif()

# --- List what is embedded --------------------------------------------------------------------

# Appends "<embedded path>\t<source file>" lines for every file below `directory`.
function(_zandel_embed_glob directory prefix out_var)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false
       RELATIVE "${directory}" "${directory}/*")
  list(FILTER _files EXCLUDE REGEX "(^|/)\\.")
  set(_entries "${${out_var}}")
  foreach(_file IN LISTS _files)
    list(APPEND _entries "${prefix}/${_file}\t${directory}/${_file}")
  endforeach()
  set(${out_var} "${_entries}" PARENT_SCOPE)
endfunction()

set(_embed_entries "")
_zandel_embed_glob("${ZANDEL_EMBED_ROOT}/web/templates" templates _embed_entries)
_zandel_embed_glob("${ZANDEL_EMBED_ROOT}/web/static" static _embed_entries)
foreach(_path _output IN ZIP_LISTS _embed_lib_paths _embed_lib_outputs)
  list(APPEND _embed_entries "${_path}\t${_output}")
endforeach()

# --- The agent executables of the kit ----------------------------------------------------------

# Embedded as agent/zda.exe (Windows) and agent/zda (Linux), the names the server looks up. The
# agent's own build sets these to its outputs; left empty, a text file that says it is a
# placeholder takes each place, so the kit and its download work end to end without the agent.
set(ZANDEL_KIT_AGENT_WINDOWS "" CACHE FILEPATH "Windows agent executable embedded in the kit")
set(ZANDEL_KIT_AGENT_LINUX "" CACHE FILEPATH "Linux agent executable embedded in the kit")
foreach(_kit IN ITEMS "WINDOWS:zda.exe" "LINUX:zda")
  string(REGEX MATCH "^[^:]+" _system "${_kit}")
  string(REGEX REPLACE "^[^:]+:" "" _name "${_kit}")
  set(_source "${ZANDEL_KIT_AGENT_${_system}}")
  if(_source STREQUAL "")
    set(_source "${_embed_dir}/placeholder/${_name}")
    set(_text "PLACEHOLDER: not an agent program. This build of the server embeds no ${_system} agent executable; set ZANDEL_KIT_AGENT_${_system} when configuring to embed the real one.\n")
    file(WRITE "${_source}.tmp" "${_text}")
    file(COPY_FILE "${_source}.tmp" "${_source}" ONLY_IF_DIFFERENT)
    file(REMOVE "${_source}.tmp")
  endif()
  list(APPEND _embed_entries "agent/${_name}\t${_source}")
endforeach()
# --- Precompress the text files of the static tree ---------------------------------------------

# The gzip forms live beside the tree under "gzip/", outside "static/", so they are neither
# listed nor reachable by their own address; the static file handler picks them by request.
set(_embed_gzip_list_text "")
set(_embed_gzip_outputs "")
set(_embed_gzip_sources "")
set(_embed_gzip_entries "")
foreach(_entry IN LISTS _embed_entries)
  string(REGEX MATCH "^[^\t]*" _path "${_entry}")
  string(REGEX REPLACE "^[^\t]*\t" "" _source "${_entry}")
  if(_path MATCHES "^static/.*\\.(js|mjs|css|html|svg|json|map|txt)$")
    set(_output "${_embed_dir}/gzip/${_path}")
    string(APPEND _embed_gzip_list_text "${_source}\t${_output}\n")
    list(APPEND _embed_gzip_outputs "${_output}")
    list(APPEND _embed_gzip_sources "${_source}")
    list(APPEND _embed_gzip_entries "gzip/${_path}\t${_output}")
  endif()
endforeach()
list(APPEND _embed_entries ${_embed_gzip_entries})
set(_embed_gzip_list "${_embed_dir}/gzip-list.txt")
file(WRITE "${_embed_gzip_list}.tmp" "${_embed_gzip_list_text}")
file(COPY_FILE "${_embed_gzip_list}.tmp" "${_embed_gzip_list}" ONLY_IF_DIFFERENT)
file(REMOVE "${_embed_gzip_list}.tmp")
add_custom_command(
  OUTPUT ${_embed_gzip_outputs}
  COMMAND "${ZANDEL_NODE}" "${ZANDEL_EMBED_ROOT}/scripts/precompress.mjs" "${_embed_gzip_list}"
  DEPENDS "${ZANDEL_EMBED_ROOT}/scripts/precompress.mjs" "${_embed_gzip_list}"
          "${_embed_lib_stamp}" ${_embed_gzip_sources}
  COMMENT "Compressing static files"
  VERBATIM)

# Byte order, the order findEmbeddedFile() searches in; "\t" sorts before any path character, so
# the source column never decides.
list(SORT _embed_entries COMPARE STRING)

set(_embed_sources "")
set(_embed_manifest_text "")
set(_embed_previous "")
foreach(_entry IN LISTS _embed_entries)
  string(REGEX MATCH "^[^\t]*" _path "${_entry}")
  string(REGEX REPLACE "^[^\t]*\t" "" _source "${_entry}")
  # Paths are looked up from URLs and written into generated sources: keep them plain.
  if(NOT _path MATCHES "^[A-Za-z0-9._/+@-]+$")
    message(FATAL_ERROR "Embedded file name \"${_path}\" has a character other than "
                        "letters, digits and ._/+@- ; rename it.")
  endif()
  if(_path STREQUAL _embed_previous)
    message(FATAL_ERROR "Two files would be embedded as \"${_path}\": web/ must not hold a file "
                        "that the browser libraries are staged to.")
  endif()
  set(_embed_previous "${_path}")
  list(APPEND _embed_sources "${_source}")
  string(APPEND _embed_manifest_text "${_entry}\n")
endforeach()

# Rewritten only when the list changes, so a reconfigure alone re-embeds nothing.
set(_embed_manifest "${_embed_dir}/manifest.txt")
file(WRITE "${_embed_manifest}.tmp" "${_embed_manifest_text}")
file(COPY_FILE "${_embed_manifest}.tmp" "${_embed_manifest}" ONLY_IF_DIFFERENT)
file(REMOVE "${_embed_manifest}.tmp")

# --- Generate the blob and its index ----------------------------------------------------------

set(_embed_asm "${_embed_dir}/embedded_data.s")
set(_embed_index "${_embed_dir}/embedded_index.cpp")
add_custom_command(
  OUTPUT "${_embed_asm}" "${_embed_index}"
  COMMAND "${CMAKE_COMMAND}"
          "-DMANIFEST=${_embed_manifest}"
          "-DOUTPUT_ASM=${_embed_asm}"
          "-DOUTPUT_INDEX=${_embed_index}"
          -P "${CMAKE_CURRENT_LIST_DIR}/embed-generate.cmake"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/embed-generate.cmake" "${_embed_manifest}"
          "${_embed_lib_stamp}" ${_embed_sources}
  COMMENT "Indexing embedded files"
  VERBATIM)

# The assembler file names its inputs only inside .incbin, which no dependency scanner reads.
set_source_files_properties("${_embed_asm}" PROPERTIES OBJECT_DEPENDS "${_embed_sources}")

add_library(zandel_embedded STATIC
  "${_embed_asm}"
  "${_embed_index}"
  "${ZANDEL_EMBED_ROOT}/src/base/embedded.cpp"
)
target_include_directories(zandel_embedded PUBLIC "${ZANDEL_EMBED_ROOT}/src")
target_compile_features(zandel_embedded PUBLIC cxx_std_20)
