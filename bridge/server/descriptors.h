#pragma once

// The process's table of open descriptors, which every accepted connection takes one of.
namespace descriptors {

// True when the process cannot open one more descriptor (its table is at its limit), so that
// accepting another connection would fail. False where the system has no such table limit.
bool tableFull();

}  // namespace descriptors
