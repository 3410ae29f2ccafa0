# The scratch base that every case makes its folder in: `-D ACTION=make` before the suite and
# `-D ACTION=remove` after it. A base that the suite made is removed again once it is empty; one
# that was there before is left as it was. A base that still holds something after the suite is
# left for a look at what a case left behind.
if(DEFINED ENV{REFITTER_TEST_SCRATCH} AND NOT "$ENV{REFITTER_TEST_SCRATCH}" STREQUAL "")
  set(base "$ENV{REFITTER_TEST_SCRATCH}")
else()
  set(base /var/tmp/refitter-tests)
endif()
set(marker "${MARKER_DIR}/scratch-base-made")
# The state directory that root's runs keep their journals and locks in: made by the suite's runs
# where it was not there, and then removed after it with its lock file, once no journal is left.
set(state /var/lib/refitter)
set(stateMarker "${MARKER_DIR}/state-dir-made")
# The mount point that each root run lays its case's own policies over, so that none of the
# machine's count: made where it is missing, and removed after the suite (it stays empty).
set(etc /etc/refitter)
set(etcMarker "${MARKER_DIR}/etc-dir-made")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)

# Removes dir, which the suite made, where it is empty now; else leaves it for a look at what a
# case left behind.
function(remove_if_empty dir)
  file(GLOB left "${dir}/*" "${dir}/.*")
  if(left)
    message(WARNING "${dir} still holds: ${left}")
  else()
    file(REMOVE_RECURSE "${dir}")
  endif()
endfunction()

if(ACTION STREQUAL "make")
  if(uid STREQUAL "0" AND NOT IS_DIRECTORY "${state}")
    file(WRITE "${stateMarker}" "${state}")
  endif()
  if(uid STREQUAL "0" AND NOT EXISTS "${etc}")
    file(MAKE_DIRECTORY "${etc}")
    file(CHMOD "${etc}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(WRITE "${etcMarker}" "${etc}")
  endif()
  if(NOT IS_DIRECTORY "${base}")
    file(MAKE_DIRECTORY "${base}")
    file(WRITE "${marker}" "${base}")
  endif()
elseif(ACTION STREQUAL "remove")
  if(EXISTS "${stateMarker}")
    file(REMOVE "${stateMarker}")
    file(REMOVE "${state}/locks")
    remove_if_empty("${state}")
  endif()
  if(EXISTS "${etcMarker}")
    file(REMOVE "${etcMarker}")
    remove_if_empty("${etc}")
  endif()
  if(EXISTS "${marker}")
    file(READ "${marker}" made)
    file(REMOVE "${marker}")
    remove_if_empty("${made}")
  endif()
else()
  message(FATAL_ERROR "ACTION must be make or remove")
endif()
