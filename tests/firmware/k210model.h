#pragma once

#include "sim/k210regs/k210regs.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <functional>

// Runs the flash stub's core and K210 back end (built with the host MMIO seam) against the
// register-level chip model. There is one stub per process, as on the chip.
namespace k210model {

// Thrown out of the stub when it waits for a byte that will never come.
struct Idle {};
// Thrown out of the stub when it halts for good.
struct Halted {};

// A fresh chip with `config` and a stub that has just run its start-up.
k210regs::Chip& boot(const k210regs::Chip::Config& config = {});
k210regs::Chip& chip();
// Where the stub pointed its trap vector.
uintptr_t trapVector();

// Lets the stub serve what the host sent until it waits for more. A stub still running after
// `limitSeconds` of chip time fails the test.
void run(double limitSeconds = 10.0);
// Sends one SLIP-framed request at the host's rate and runs the stub.
void send(const QByteArray& packet, double limitSeconds = 10.0);
// Lets `seconds` of chip time pass with nothing to receive, the stub looping as its main loop
// does while no byte waits (where it takes the way back after a rate change).
void idle(double seconds);
// The SLIP frames the host has received and not yet taken, decoded.
QList<QByteArray> takeReplies();
// Chip time in seconds.
double seconds();
// Interrupts the stub has taken since boot.
uint64_t interrupts();
// Seconds of the stub's computing (charged through compute()) during which a flash was busy
// programming or erasing, since boot.
double computedWhileFlashBusy();
// Lets `instructions` of the stub's computing pass at the model's cycles per instruction,
// while bytes keep arriving and the receive interrupt is taken whenever it is due.
void compute(uint64_t instructions);
// Calls `callback` whenever more bytes have reached the host (until the next boot), so that a
// test can answer as a host would, while the stub runs.
void setHost(std::function<void()> callback);

}  // namespace k210model
