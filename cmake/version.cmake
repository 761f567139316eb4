# The version the programs carry (dralvex-batch --version, its markers, the Windows programs'
# version resources), decided here alone:
#   - DRALVEX_VERSION_STRING when it is given: scripts/release and scripts/package pass the
#     release's, as their source tree (a git archive) has no history;
#   - in a clone, scripts/version's for the commit checked out, so that a build from source and
#     the release of one commit carry the same; CMake configures again when the commit changes;
#   - else (a tree without its history) the project's version followed by "~unknown": below the
#     release of that version, and no claim to be any commit.
# Also run as a script, to show what a tree gives:
#   cmake -DSOURCE_DIR=DIR [-DPROJECT_VERSION=V] [-DDRALVEX_VERSION_STRING=S] -P version.cmake
function(dralvex_version source_dir project_version given out)
  if(NOT given STREQUAL "")
    set(${out} "${given}" PARENT_SCOPE)
    return()
  endif()
  set(version "${project_version}~unknown")
  if(EXISTS "${source_dir}/.git")
    find_program(DRALVEX_BASH bash)
    execute_process(COMMAND "${DRALVEX_BASH}" "${source_dir}/scripts/version"
                    WORKING_DIRECTORY "${source_dir}"
                    RESULT_VARIABLE status
                    OUTPUT_VARIABLE from_history
                    ERROR_VARIABLE why
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND from_history MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
      set(version "${from_history}")
    else()
      message(STATUS "No version from the history (${why}); the programs carry ${version}")
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# The files whose change means another commit is checked out, or a tag was made.
function(dralvex_version_inputs source_dir out)
  set(inputs)
  set(git "${source_dir}/.git")
  if(IS_DIRECTORY "${git}")
    list(APPEND inputs "${git}/HEAD")
    file(READ "${git}/HEAD" head)
    if(head MATCHES "^ref: ([^\n]+)")
      list(APPEND inputs "${git}/${CMAKE_MATCH_1}")
    endif()
    foreach(name packed-refs refs/tags)
      if(EXISTS "${git}/${name}")
        list(APPEND inputs "${git}/${name}")
      endif()
    endforeach()
  endif()
  set(${out} "${inputs}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED PROJECT_VERSION)
    file(STRINGS "${SOURCE_DIR}/CMakeLists.txt" line REGEX "^project\\(dralvex VERSION ")
    string(REGEX REPLACE "^project\\(dralvex VERSION ([0-9.]+).*" "\\1" PROJECT_VERSION "${line}")
  endif()
  dralvex_version("${SOURCE_DIR}" "${PROJECT_VERSION}" "${DRALVEX_VERSION_STRING}" version)
  # Standard output, not message(), whose lines go to standard error.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${version}")
endif()
