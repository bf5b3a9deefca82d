// The latest modification time a file system keeps. Each file system stores
// times in a range of its own (ext4 up to 2446-05-10, ext3, ext4 with small
// inodes and XFS without bigtime up to 2038-01-19, tmpfs and btrfs beyond any
// kit's), and the kernel keeps a time past the range as its latest, without
// an error. Learned from the file system itself, not from a table of names:
// its format options (ext4's inode size) and the kernel decide, and a table
// would be wrong for whatever it does not list.
#pragma once

#include <cstdint>
#include <string>

// Every Linux file system keeps the times up to 2038-01-19 03:14:07 UTC as
// they are given: no file system's latest time lies before it.
const int64_t kTimeEveryFileSystemKeeps = 0x7FFFFFFF;

// The latest modification time (whole seconds since 1970) that the file
// system holding the directory `dir` keeps, on the device `device`: what it
// stored when a file without a name (O_TMPFILE in `dir`: never linked, gone
// at its close, nothing in the directory changes) was given the latest time
// a kit can name. INT64_MAX when it cannot be learned: no such file can be
// made there (no write permission, a file system without O_TMPFILE, a
// read-only one), or `dir` is not on `device`. A learned answer is kept per
// device for the rest of the process, for a fixed number of devices.
int64_t latest_stored_time(const std::string& dir, uint64_t device);
