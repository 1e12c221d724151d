# The dependency check finds every kind of break in broken_tree/, and nothing else there.
#   cmake -DCHECK=<check_dependencies.cmake> -DTREE=<broken_tree> -P check_broken_tree.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${TREE} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks the rule:\n${out}${err}")
endif()
set(expected
  "core/os/src/later_core.cpp: core.os includes vl/store/store.hpp of core.store, which comes after it in core"
  "core/json/src/framework_from_core.cpp: core.json includes vl/fw/app.hpp of framework, which lies above it"
  "framework/src/tools_from_product.cpp: includes vl/assetgen/generator.hpp from tools/, which the product never uses"
  "src/engine/src/shell_and_sibling.cpp: engine includes vl/shell/run_app.hpp of shell, which lies above it"
  "src/engine/src/shell_and_sibling.cpp: engine includes vl/whatsapp/state.hpp of whatsapp (subsystems meet only through the shell)"
  "src/host/src/unknown_and_relative.cpp: includes vl/hots/state.hpp of a module the dependency rule does not know"
  "src/host/src/unknown_and_relative.cpp: includes ../../engine/include/vl/engine/state.hpp, climbing out of its folder"
  "plugins/roomplan/src/sibling.cpp: roomplan includes vl/spatial/records.hpp of spatial (subsystems meet only through the shell)"
  # A library built apart inside a module that reaches back into its parent: its parent's
  # sources and include folder, and its parent's target.
  "framework/ipc/CMakeLists.txt: names ../src/tools_from_product.cpp, a path out of its own folder"
  "framework/ipc/CMakeLists.txt: names \${CMAKE_CURRENT_SOURCE_DIR}/../include, a path out of its own folder"
  "framework/ipc/CMakeLists.txt: names \${CMAKE_SOURCE_DIR}/framework/src, a path from the top of the tree"
  "framework/ipc/CMakeLists.txt: target_sources of vl_fw, a target it did not make"
  # Its includes lead back to the part that includes it.
  "framework/include/vl/fw/app.hpp: framework includes vl/fw/ipc/acl.hpp of framework/ipc, which leads back to framework (the includes between parts point one way)"
  "framework/ipc/src/acl.cpp: framework/ipc includes vl/fw/invoke.hpp of framework, which leads back to framework/ipc (the includes between parts point one way)"
  # A module's face holds what others use, and nothing reaches into another module's inside.
  "src/whatsapp/include/vl/whatsapp/only_mine.hpp: no other part includes it, so it belongs beside the code in src/"
  "src/host/src/reaches_inside.cpp: includes frames.hpp from src/whatsapp/src/, the inside of another part"
  "src/host/CMakeLists.txt: links vl_whatsapp_internals, another part's inside (internals are for a module's own tests)")
foreach(line IN LISTS expected)
  string(FIND "${err}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report: ${line}\n${err}")
  endif()
endforeach()
# The allowed includes (migration on the spatial repository, the shell on everything, a module's
# own inside) pass, and so does a module that links the library built apart inside it.
foreach(file IN ITEMS allowed.cpp wiring.cpp frames.cpp)
  string(FIND "${err}" "/${file}:" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the check refused an allowed include in ${file}:\n${err}")
  endif()
endforeach()
if(err MATCHES "(^|\n)framework/CMakeLists.txt:")
  message(FATAL_ERROR "the check refused the framework's own CMakeLists.txt:\n${err}")
endif()
