#pragma once

#include <QString>
#include <QtGlobal>

// What the stub's refusal codes mean, in words, for messages that name a refusal.

// The meaning of reason `reason` (0xE1 "the address or the length is outside the flash, or the
// request is malformed", ...); a code the table does not list is said to be unknown.
QString refusal_meaning(quint8 reason);

// "E1" for 0xE1: the code as the stub's table writes it.
QString refusal_code(quint8 reason);

// "the stub refused to <what> : <meaning> (E1)", as the log joins the pieces of a line.
QString refusal_text(const QString& what, quint8 reason);
