# Empty compiler generated dependencies file for zel_tests.
# This may be replaced when dependencies are built.
