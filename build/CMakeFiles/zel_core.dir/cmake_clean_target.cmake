file(REMOVE_RECURSE
  "libzel_core.a"
)
