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
// not exist.
void check_tool_job(Burnlet& job);

// Runs the job's tool option on the initialised flash, through the built-in stub's extensions;
// fails with NeedsBuiltinStubError when the stub did not announce them. Verify fails (status
// 1) naming the first 64 KiB block that differs.
void run_tool_job(Burnlet& job, MAIXLoader& loader);
