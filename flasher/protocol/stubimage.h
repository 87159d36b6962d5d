#pragma once

#include <QByteArray>

// The flash-mode stub that a flash job loads into SRAM when no other stub file is given. The
// program carries it as the hexadecimal text of a zlib stream, built from firmware/flash-stub/.

// The K210 stub image, decoded and inflated afresh on every call; throws FlasherError
// when the carried text is missing or corrupt.
QByteArray builtinStubImage();

// Decodes packed text (hexadecimal digits of a zlib stream) into the bytes it stands for;
// throws FlasherError on a character that is not a hexadecimal digit, an odd digit count,
// a damaged or truncated zlib stream, or data after the stream's end.
QByteArray unpackStubText(const QByteArray& hexText);

// The packed text as the build embedded it (hexadecimal digits only, no line breaks).
QByteArray packedStubText();
