#pragma once

#include "flasher/job/errors.h"

class Burnlet;
class MAIXLoader;

// A read, erase, verify or info job asked of a stub that does not serve it: one given with
// -l/--bootloader, or one whose greeting does not announce reads and erases. The command line
// ends with status 2 on it.
class NeedsBuiltinStubError : public FlasherError {
  public:
    explicit NeedsBuiltinStubError(const QString& message) : FlasherError(message) {}
};

// Refuses, before any port is opened, what the job's tool options cannot do: a stub file given
// with -l (NeedsBuiltinStubError), a region not on 4 KiB boundaries, a file to verify that does
// not exist, and a file to verify that a write would refuse.
void check_tool_job(Burnlet& job);

// True when `path` names something that exists but is neither a regular file (nor a link to
// one) nor a folder: a device node, a FIFO. A read writes such a target directly.
bool read_target_is_special(const QString& path);
// Refuses (RefusedError) a --read target that cannot be written: an empty name, a folder, a
// file or node that is not writable, a file whose folder is missing or not writable.
void check_read_target(Burnlet& job, const QString& path);

// Runs the job's tool option on the initialised flash, through the built-in stub's extensions;
// fails with NeedsBuiltinStubError when the stub did not announce them. Verify fails (status
// 1) naming the first 64 KiB block that differs.
void run_tool_job(Burnlet& job, MAIXLoader& loader);
