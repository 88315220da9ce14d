file(REMOVE_RECURSE
  "CMakeFiles/zel.dir/cli/main.cpp.o"
  "CMakeFiles/zel.dir/cli/main.cpp.o.d"
  "zel"
  "zel.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zel.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
