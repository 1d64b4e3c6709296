# The internals are layered, and the build holds the layers apart. Every
# folder of src/ compiles as an object library of its own that sees only its
# own headers and those of the folders it may use. Includes are written
# "folder/File.h"; a folder's include directory is its view, a directory in
# the build tree that holds one symbolic link per folder it may use and
# nothing else, so an include against the direction does not compile.

set(QELTBLE_LAYER_VIEWS ${PROJECT_BINARY_DIR}/layers)
set_property(GLOBAL PROPERTY QELTBLE_LAYERS "")

# Gives `target` the include directories of code in folder `layer`.
function(qeltble_use_layer_view target layer)
  target_include_directories(${target} PRIVATE
    ${QELTBLE_LAYER_VIEWS}/${layer}
    ${PROJECT_SOURCE_DIR}/include)
endfunction()

# qeltble_layer(<folder> [USES <folder>...])
#
# Declares the object library qeltble_<folder> for src/<folder>, which may
# include its own headers and those of the folders listed. Layers are
# declared bottom up: every folder used is declared before, and whatever it
# uses must be listed too, since its headers are included along with it.
function(qeltble_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
  foreach(used IN LISTS arg_USES)
    if(NOT TARGET qeltble_${used})
      message(FATAL_ERROR "Layer ${name} uses ${used}, which is not declared before it")
    endif()
    get_property(below TARGET qeltble_${used} PROPERTY QELTBLE_USES)
    foreach(indirect IN LISTS below)
      if(NOT indirect IN_LIST arg_USES)
        message(FATAL_ERROR "Layer ${name} uses ${used}, so it must also list ${indirect}")
      endif()
    endforeach()
  endforeach()

  # The view is made afresh at every configure: a folder no longer allowed
  # loses its link.
  set(view ${QELTBLE_LAYER_VIEWS}/${name})
  file(MAKE_DIRECTORY ${view})
  file(GLOB stale LIST_DIRECTORIES true ${view}/*)
  if(stale)
    file(REMOVE ${stale})
  endif()
  foreach(folder IN ITEMS ${name} ${arg_USES})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
  endforeach()

  add_library(qeltble_${name} OBJECT)
  set_property(TARGET qeltble_${name} PROPERTY QELTBLE_USES ${arg_USES})
  qeltble_use_layer_view(qeltble_${name} ${name})
  target_link_libraries(qeltble_${name}
    PUBLIC PkgConfig::SYSTEMD Threads::Threads
    PRIVATE qeltble_warnings)
  set_property(GLOBAL APPEND PROPERTY QELTBLE_LAYERS ${name})
endfunction()

# The objects of every layer declared so far, for the libraries built from
# all of them.
function(qeltble_layer_objects out)
  get_property(layers GLOBAL PROPERTY QELTBLE_LAYERS)
  set(objects "")
  foreach(layer IN LISTS layers)
    list(APPEND objects $<TARGET_OBJECTS:qeltble_${layer}>)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
