# Empty dependencies file for zel_core.
# This may be replaced when dependencies are built.
