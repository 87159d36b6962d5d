#pragma once

#include <QString>
#include <QtGlobal>

class Burnlet;
class MAIXLoader;

// Refuses with RefusedError (ERROR tag, port closed) `length` bytes that, written at
// `address` in whole frames with the last one zero-filled, would run past the end of the flash
// the stub reported. `what` names the data in the message. Nothing to write always fits.
void require_flash_room(Burnlet& job, const MAIXLoader& loader, quint64 address, quint64 length,
                        const QString& what);
