# Empty dependencies file for zel.
# This may be replaced when dependencies are built.
