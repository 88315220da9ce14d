#pragma once
// libfuse's high-level interface, at the version this room is written against.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <fuse_lowlevel.h>
