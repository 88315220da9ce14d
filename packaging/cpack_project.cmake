# Read by cpack before each generator. The packages take their time stamps from
# SOURCE_DATE_EPOCH, so that the same source gives the same bytes; the build fixed
# one unless the caller's environment sets it.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ZEL_SOURCE_DATE_EPOCH}")
endif()
# A .zip holds its times in local time too, which would make its bytes depend on the
# packing machine's time zone.
set(ENV{TZ} UTC0)

# Each generator takes its own components (packaging/CMakeLists.txt says which).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program deb_program deb_runtime deb_development)
  if(CPACK_ZEL_PYTHON)
    # deb_python: the module in Debian's folder for every Python 3 version, where the
    # plain install (`python`) takes this version's.
    list(APPEND CPACK_COMPONENTS_ALL deb_python)
  endif()
  if(CPACK_ZEL_ZELFS)
    list(APPEND CPACK_COMPONENTS_ALL zelfs deb_zelfs)
  endif()
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  # Each package's description starts with its own synopsis.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL program licence rpm_library)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
else()
  set(CPACK_COMPONENTS_ALL program licence library)
  if(CPACK_ZEL_ZELFS)
    list(APPEND CPACK_COMPONENTS_ALL zelfs)
  endif()
endif()
