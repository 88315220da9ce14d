#pragma once
// What the POSIX backend's files share about syncing a descriptor.
namespace zel {

// `sync` (fsync or fdatasync) on fd, again where a signal cut it short; the sync fault
// seam counts every call. False with errno set on failure.
bool sync_descriptor(int fd, int (*sync)(int));

}  // namespace zel
