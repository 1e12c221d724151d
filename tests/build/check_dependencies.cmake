# The dependency rule of the tree, checked on the include lines of every product source:
#
#   shell -> subsystems (spatial, migration, engine, whatsapp, host, roomplan, assets)
#         -> framework -> core (base, memory, os, sync, json, crypto, store, each using only those before it)
#
# No module includes one above it; subsystems reach each other only where a pair is allowed below
# (the shell wires everything else); the product includes nothing from tools/; an include never
# climbs out of its folder by a relative path; a vl/ header of a module this script does not know
# must be classified here first.
#
# Within the tree, every folder with a CMakeLists.txt is a part (a module, or a library built apart
# inside one, such as framework/ipc), and the parts point one way too:
#   - a part's CMakeLists.txt names no path out of its own folder (its parent's include folder or
#     sources) and none from the top of the tree, and it adds sources, include folders, links and
#     properties only to the targets it makes itself;
#   - the includes between parts form no cycle (framework includes framework/ipc, so nothing of
#     framework/ipc may lead back to framework).
#
# And each part shows other parts only its face: its include/ folder holds only headers that
# another part includes (or that such a header includes in turn), the rest sits beside its code in
# src/; no product file includes a header from another part's src/, and no part's CMakeLists.txt
# links another part's internals target (those are for a module's own tests and benchmarks).
#
#   cmake -DROOT=<tree> -P check_dependencies.cmake
# Every violation is printed; the script fails if there is any.

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "ROOT is required")
endif()

set(CORE_ORDER base memory os sync json crypto store)
set(SUBSYSTEMS spatial migration engine whatsapp host roomplan assets)
# Subsystem pairs allowed to meet directly: includer>included.
set(ALLOWED_PAIRS "migration>spatial")

# The module a product file belongs to, by its folder.
function(module_of_file rel out)
  if(rel MATCHES "^core/([a-z_]+)/")
    set(m "core.${CMAKE_MATCH_1}")
  elseif(rel MATCHES "^framework/")
    set(m framework)
  elseif(rel MATCHES "^src/zizav_ivevi/migration/")
    set(m migration)
  elseif(rel MATCHES "^src/zizav_ivevi/")
    set(m spatial)
  elseif(rel MATCHES "^src/(engine|whatsapp|host|assets|shell)/")
    set(m "${CMAKE_MATCH_1}")
  elseif(rel MATCHES "^plugins/([a-z_]+)/")
    set(m "${CMAKE_MATCH_1}")
  else()
    set(m unknown)
  endif()
  set(${out} "${m}" PARENT_SCOPE)
endfunction()

# The module a vl/ header belongs to, by its include path.
function(module_of_header path out)
  if(path MATCHES "^vl/(base|memory|os|sync|json|crypto|store)/")
    set(m "core.${CMAKE_MATCH_1}")
  elseif(path MATCHES "^vl/fw/")
    set(m framework)
  elseif(path MATCHES "^vl/spatial/")
    set(m spatial)
  elseif(path MATCHES "^vl/(migration|engine|whatsapp|host|roomplan|assets|shell)/")
    set(m "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^vl/(assetgen|harness)/")
    set(m tools)
  else()
    set(m unknown)
  endif()
  set(${out} "${m}" PARENT_SCOPE)
endfunction()

function(rank_of module out)
  if(module MATCHES "^core\\.")
    set(r 0)
  elseif(module STREQUAL "framework")
    set(r 1)
  elseif(module IN_LIST SUBSYSTEMS)
    set(r 2)
  elseif(module STREQUAL "shell")
    set(r 3)
  else()
    set(r -1)
  endif()
  set(${out} ${r} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${ROOT} LIST_DIRECTORIES false
  ${ROOT}/core/*.cpp ${ROOT}/core/*.hpp ${ROOT}/core/*.h ${ROOT}/core/*.in
  ${ROOT}/framework/*.cpp ${ROOT}/framework/*.hpp ${ROOT}/framework/*.h ${ROOT}/framework/*.in
  ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/src/*.h ${ROOT}/src/*.in
  ${ROOT}/plugins/*.cpp ${ROOT}/plugins/*.hpp ${ROOT}/plugins/*.h ${ROOT}/plugins/*.in)
list(SORT files)
# The tools build on the product's faces too (vl-harness runs the application).
file(GLOB_RECURSE tool_files RELATIVE ${ROOT} LIST_DIRECTORIES false
  ${ROOT}/tools/*.cpp ${ROOT}/tools/*.hpp ${ROOT}/tools/*.h ${ROOT}/tools/*.in)
list(SORT tool_files)

# ---- parts: the folders that hold a CMakeLists.txt

file(GLOB_RECURSE part_lists RELATIVE ${ROOT} LIST_DIRECTORIES false
  ${ROOT}/core/CMakeLists.txt ${ROOT}/framework/CMakeLists.txt ${ROOT}/src/CMakeLists.txt
  ${ROOT}/plugins/CMakeLists.txt ${ROOT}/tools/CMakeLists.txt)
list(SORT part_lists)
set(parts "")
foreach(list_file IN LISTS part_lists)
  get_filename_component(folder "${list_file}" DIRECTORY)
  list(APPEND parts "${folder}")
endforeach()

# The part a file belongs to: the nearest folder above it with a CMakeLists.txt ("" for none).
function(part_of rel out)
  get_filename_component(folder "${rel}" DIRECTORY)
  while(folder AND NOT folder IN_LIST parts)
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# The part of each public header, by its include path.
foreach(rel IN LISTS files)
  if(rel MATCHES "/include/(vl/.*)$")
    part_of("${rel}" owner)
    set("header_part_${CMAKE_MATCH_1}" "${owner}")
  endif()
endforeach()

set(violations "")

# ---- each part's CMakeLists.txt builds its own folder into its own targets

set(TARGET_COMMANDS "target_[a-z_]+|set_target_properties|add_dependencies")
set(MAKE_COMMANDS "vl_add_library|vl_add_executable|add_library|add_executable|add_custom_target")
foreach(list_file IN LISTS part_lists)
  file(READ ${ROOT}/${list_file} text)
  # Comments say nothing: whole comment lines, and a comment after a command.
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
  string(REGEX REPLACE "[ \t]+#[^\n\"]*" "" text "${text}")
  string(REGEX MATCHALL "[^ \t\r\n\"();]+" tokens "${text}")
  foreach(token IN LISTS tokens)
    if(token MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND violations "${list_file}: names ${token}, a path out of its own folder")
    elseif(token MATCHES "\\$\\{(CMAKE_SOURCE_DIR|PROJECT_SOURCE_DIR|CMAKE_HOME_DIRECTORY|[a-z_]+_SOURCE_DIR)\\}")
      list(APPEND violations "${list_file}: names ${token}, a path from the top of the tree")
    endif()
  endforeach()
  set(made "")
  string(REGEX MATCHALL "(${MAKE_COMMANDS})[ \t]*\\([ \t\r\n]*[^ \t\r\n)]+" calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^[^(]*\\([ \t\r\n]*" "" target "${call}")
    list(APPEND made "${target}")
  endforeach()
  foreach(token IN LISTS tokens)
    if(token MATCHES "^[A-Za-z0-9_]+_internals$" AND NOT token IN_LIST made)
      list(APPEND violations "${list_file}: links ${token}, another part's inside (internals are for a module's own tests)")
    endif()
  endforeach()
  string(REGEX MATCHALL "(${TARGET_COMMANDS})[ \t]*\\([ \t\r\n]*[^ \t\r\n)]+" calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "[ \t]*\\(.*" "" command "${call}")
    string(REGEX REPLACE "^[^(]*\\([ \t\r\n]*" "" target "${call}")
    if(NOT target IN_LIST made)
      list(APPEND violations "${list_file}: ${command} of ${target}, a target it did not make")
    endif()
  endforeach()
endforeach()

# ---- includes

set(checked 0)
set(part_edges "")
foreach(rel IN LISTS files)
  module_of_file("${rel}" from)
  if(from STREQUAL "unknown")
    list(APPEND violations "${rel}: not in any module this check knows")
    continue()
  endif()
  rank_of(${from} from_rank)
  part_of("${rel}" from_part)
  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(path "${CMAKE_MATCH_1}")
    set(to_part "${header_part_${path}}")
    math(EXPR checked "${checked} + 1")
    if(path MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND violations "${rel}: includes ${path}, climbing out of its folder")
      continue()
    endif()
    if(NOT path MATCHES "^vl/")
      # A file of its own folder or of its part's src/, or a system, third-party or generated header;
      # never a header beside another part's code.
      get_filename_component(from_dir "${rel}" DIRECTORY)
      if(line MATCHES "\"" AND NOT EXISTS "${ROOT}/${from_dir}/${path}" AND NOT EXISTS "${ROOT}/${from_part}/src/${path}")
        foreach(other IN LISTS parts)
          if(NOT other STREQUAL from_part AND EXISTS "${ROOT}/${other}/src/${path}")
            list(APPEND violations "${rel}: includes ${path} from ${other}/src/, the inside of another part")
            break()
          endif()
        endforeach()
      endif()
      continue()
    endif()
    if(NOT to_part STREQUAL "" AND NOT to_part STREQUAL from_part)
      set("reached_${path}" TRUE)
    endif()
    # The first include that goes from one part to another stands for that edge.
    if(from_part AND to_part AND NOT to_part STREQUAL from_part AND NOT DEFINED "edge_${from_part}>${to_part}")
      set("edge_${from_part}>${to_part}" "${rel}: ${from_part} includes ${path} of ${to_part}")
      list(APPEND part_edges "${from_part}>${to_part}")
      list(APPEND "next_${from_part}" "${to_part}")
    endif()
    module_of_header("${path}" to)
    if(to STREQUAL "unknown")
      list(APPEND violations "${rel}: includes ${path} of a module the dependency rule does not know")
      continue()
    endif()
    if(to STREQUAL "tools")
      list(APPEND violations "${rel}: includes ${path} from tools/, which the product never uses")
      continue()
    endif()
    if(to STREQUAL from)
      continue()
    endif()
    rank_of(${to} to_rank)
    if(to_rank GREATER from_rank)
      list(APPEND violations "${rel}: ${from} includes ${path} of ${to}, which lies above it")
    elseif(from MATCHES "^core\\.(.*)" )
      string(REGEX REPLACE "^core\\." "" from_core "${from}")
      string(REGEX REPLACE "^core\\." "" to_core "${to}")
      list(FIND CORE_ORDER ${from_core} from_at)
      list(FIND CORE_ORDER ${to_core} to_at)
      if(to_at GREATER from_at)
        list(APPEND violations "${rel}: ${from} includes ${path} of ${to}, which comes after it in core")
      endif()
    elseif(from_rank EQUAL 2 AND to_rank EQUAL 2 AND NOT "${from}>${to}" IN_LIST ALLOWED_PAIRS)
      list(APPEND violations "${rel}: ${from} includes ${path} of ${to} (subsystems meet only through the shell)")
    endif()
  endforeach()
endforeach()

# ---- faces: a header in a part's include/ is reached from another part, directly or through
# another header of that include/ folder; the tools' includes count as well.

foreach(rel IN LISTS tool_files)
  part_of("${rel}" from_part)
  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"vl/")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"(vl/[^\"]+)\"")
      set(to_part "${header_part_${CMAKE_MATCH_1}}")
      if(NOT to_part STREQUAL "" AND NOT to_part STREQUAL from_part)
        set("reached_${CMAKE_MATCH_1}" TRUE)
      endif()
    endif()
  endforeach()
endforeach()
set(public_headers "")
set(face_queue "")
foreach(rel IN LISTS files)
  if(rel MATCHES "/include/(vl/.*)$")
    set(path "${CMAKE_MATCH_1}")
    list(APPEND public_headers "${path}")
    set("public_file_${path}" "${rel}")
    if(reached_${path})
      list(APPEND face_queue "${path}")
    endif()
  endif()
endforeach()
while(face_queue)
  list(POP_FRONT face_queue path)
  file(STRINGS ${ROOT}/${public_file_${path}} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"vl/")
  foreach(line IN LISTS lines)
    # (One test per if(): a variable in an if() is read before its test runs.)
    if(line MATCHES "#[ \t]*include[ \t]*\"(vl/[^\"]+)\"")
      set(included "${CMAKE_MATCH_1}")
      if(DEFINED "public_file_${included}" AND NOT reached_${included})
        set("reached_${included}" TRUE)
        list(APPEND face_queue "${included}")
      endif()
    endif()
  endforeach()
endwhile()
foreach(path IN LISTS public_headers)
  if(NOT reached_${path})
    list(APPEND violations "${public_file_${path}}: no other part includes it, so it belongs beside the code in src/")
  endif()
endforeach()

# Whether `target` is reached from `from` by following includes between parts.
function(part_reaches from target out)
  set(seen "")
  set(queue ${next_${from}})
  while(queue)
    list(POP_FRONT queue part)
    if(part STREQUAL target)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT part IN_LIST seen)
      list(APPEND seen "${part}")
      list(APPEND queue ${next_${part}})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

foreach(edge IN LISTS part_edges)
  string(REPLACE ">" ";" ends "${edge}")
  list(GET ends 0 from_part)
  list(GET ends 1 to_part)
  part_reaches("${to_part}" "${from_part}" back)
  if(back)
    list(APPEND violations "${edge_${edge}}, which leads back to ${from_part} (the includes between parts point one way)")
  endif()
endforeach()

list(LENGTH files file_count)
if(violations)
  foreach(v IN LISTS violations)
    message("${v}")
  endforeach()
  list(LENGTH violations count)
  message(FATAL_ERROR "dependency rule broken ${count} times")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "no include line found under ${ROOT}")
endif()
message(STATUS "dependency rule holds: ${checked} include lines in ${file_count} files")
