# Build helpers shared by every target: the compiler cache, the warning flags, extension modules and
# numeric cores.

# corvane_use_ccache(): compile through ccache when it is installed (CCACHE_PROGRAM), with
# CCACHE_BASEDIR at the repository's root, so that a build in another folder (a clean clone, the
# native core tests' temporary build) hits the cache. Call it before the targets are made.
function(corvane_use_ccache)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    get_filename_component(root "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
    set(ENV{CCACHE_BASEDIR} "${root}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND};-E;env;CCACHE_BASEDIR=${root};${CCACHE_PROGRAM}" PARENT_SCOPE)
  endif()
endfunction()

# corvane_set_warnings(<target>): the one place warning flags are set. CORVANE_WERROR (CI) turns
# every warning into an error.
function(corvane_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${CORVANE_WERROR}>:-Werror>)
endfunction()

# corvane_require_listed(<target>): sources are listed by name, so a .cpp file added to the target's
# folder but left out of its list would only show as an undefined symbol when the module is imported.
# Configuring fails instead.
function(corvane_require_listed target)
  get_target_property(listed ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(listed_paths "")
  foreach(source IN LISTS listed)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${folder}")
    list(APPEND listed_paths "${path}")
  endforeach()
  file(GLOB present "${folder}/*.cpp")
  foreach(path IN LISTS present)
    if(NOT path IN_LIST listed_paths)
      message(FATAL_ERROR "${path} is not in the source list of ${target} (${folder}/CMakeLists.txt)")
    endif()
  endforeach()
endfunction()

# corvane_add_module(<dotted.name> SOURCES ... [LINK ...] [DOMAIN name])
#
# The one place where extension-module flags are set. Every module links nanobind statically into
# a shared domain, so host types bound in one module are known to the others. SOURCES are relative
# to the calling folder, each listed by name.
function(corvane_add_module dotted)
  cmake_parse_arguments(ARG "" "DOMAIN" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_DOMAIN)
    set(ARG_DOMAIN corvane)
  endif()
  string(REPLACE "." ";" parts "${dotted}")
  list(GET parts -1 leaf)
  list(REMOVE_AT parts -1)
  string(REPLACE ";" "/" package_dir "${parts}")
  string(REPLACE "." "_" target "${dotted}")
  set(target "mod_${target}")

  nanobind_add_module(${target} NB_STATIC NB_DOMAIN ${ARG_DOMAIN} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_compile_features(${target} PRIVATE cxx_std_17)
  corvane_set_warnings(${target})
  corvane_require_listed(${target})
  if(ARG_LINK)
    target_link_libraries(${target} PRIVATE ${ARG_LINK})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${package_dir}")
endfunction()

# corvane_add_numeric_core(<target> SOURCES ... [INCLUDE dir]): a static -O3 library with no Python
# headers, position independent so extension modules can link it.
function(corvane_add_numeric_core target)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_compile_options(${target} PRIVATE -O3)
  corvane_set_warnings(${target})
  if(ARG_INCLUDE)
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE})
  endif()
endfunction()
