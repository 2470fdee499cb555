# Accept free-threaded (python3.13t, python3.14t) and debug interpreters as well: CMake's default on
# POSIX leaves free-threaded ones out. The ABI is the one of the interpreter passed in.
set(Python_FIND_ABI "ANY;ANY;ANY;ANY")
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
file(GLOB_RECURSE ext_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
Python_add_library(_kestrun MODULE WITH_SOABI ${ext_sources})
target_include_directories(_kestrun PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
# The engine components the bindings use so far.
target_link_libraries(_kestrun PRIVATE kestrun_engine_http kestrun_engine_http1 kestrun_engine_http2 kestrun_engine_proxy
                      kestrun_engine_ws)
target_compile_options(_kestrun PRIVATE ${KESTRUN_WARNINGS} -fvisibility=hidden)
# The version lives in pyproject.toml only; the module's __version__ is compiled from it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pyproject.toml)
file(STRINGS ${PROJECT_SOURCE_DIR}/pyproject.toml version_line REGEX "^version = \"[^\"]+\"$" LIMIT_COUNT 1)
string(REGEX REPLACE "^version = \"([^\"]+)\"$" "\\1" KESTRUN_VERSION "${version_line}")
if(NOT KESTRUN_VERSION)
  message(FATAL_ERROR "no `version = \"...\"` line in pyproject.toml")
endif()
target_compile_definitions(_kestrun PRIVATE KESTRUN_VERSION="${KESTRUN_VERSION}")
# Only PyInit__kestrun leaves the module.
set_target_properties(_kestrun PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
if(SKBUILD)
  install(TARGETS _kestrun LIBRARY DESTINATION kestrun)
endif()
