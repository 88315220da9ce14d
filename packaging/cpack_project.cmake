# Read by cpack before each generator. The packages take their time stamps from
# SOURCE_DATE_EPOCH, so that the same source gives the same bytes; the build fixed
# one unless the caller's environment sets it.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ZEL_SOURCE_DATE_EPOCH}")
endif()
