# vl_check_modules(<root> <module>...)
# Every listed module has its folder with a CMakeLists.txt, and every module folder (a folder of
# core/, src/, plugins/ or tools/ holding a CMakeLists.txt) is listed: a misspelt name, in the list
# or on disk, fails the configure instead of leaving a module out of the build.
function(vl_check_modules root)
  foreach(module IN LISTS ARGN)
    if(NOT EXISTS ${root}/${module}/CMakeLists.txt)
      message(FATAL_ERROR "module ${module} of the module list has no ${module}/CMakeLists.txt")
    endif()
  endforeach()
  file(GLOB found RELATIVE ${root}
    ${root}/core/*/CMakeLists.txt ${root}/src/*/CMakeLists.txt
    ${root}/plugins/*/CMakeLists.txt ${root}/tools/*/CMakeLists.txt)
  foreach(file IN LISTS found)
    get_filename_component(folder ${file} DIRECTORY)
    if(NOT folder IN_LIST ARGN)
      message(FATAL_ERROR "module folder ${folder} is not in the module list")
    endif()
  endforeach()
endfunction()
